// The journal (--journal FILE): every result kept as it arrives, so that a
// master started again with the same file takes those results and computes
// only the other jobs.
//
// The file is text. Its first line is "popmaster journal 1"; then one line
// per result:
//
//   <job> <input hash> <count> <value 1> ... <value count> <check>
//
// job: the job number (decimal); input hash: 16 hex digits, input_hash() of
// the job's input values; count: the number of values (decimal); each value
// as append_journal_value() writes it; check: 16 hex digits, the FNV-1a
// hash of the line's bytes before the blank that precedes it. Each line is
// handed to the operating system in one write(2) as the result arrives, so a
// killed master loses none. Against a crash of the host the journal is
// forced to disk (fsync, and a new journal's directory once) at most once a
// second: with an entry or a tick once a second has passed since the last
// fsync or since the journal was opened, and when a run that did not
// complete exits. A run that completes does not wait for the disk at its
// end: its results are printed by then, and the journal is no longer needed.
//
// Reading (load_journal, before the input is read): a file that does not
// exist, is empty or holds only NUL bytes (a crash before its first fsync)
// is a new journal. Otherwise the first line must be the
// journal's; a last line without its line end, or one that does not read
// as an entry, is a torn entry (the master was stopped while writing it):
// it is dropped with a warning on standard error and cut off the file
// before anything is appended. A damaged line before the last, a first line
// that is not the journal's, or two entries of one job with different
// values refuse the run.
//
// Resuming (resume_from_journal, once the population is assembled and
// r8_frm_p and snd_c are loaded, before any worker is started): every entry
// must be of a job of this population whose input hash matches, and all
// entries must have one count that fits the result buffer; their values go
// to their jobs' slots of r8_frm_c, rcv_c takes the count and the jobs are
// marked in State::filed_before. Anything else refuses the run with a
// message naming the job and the file.
//
// Every refusal is a message on standard error and exit status 2 with
// nothing started; a line that cannot be written or synced stops the run
// (exit status 1, the workers killed).
#pragma once

#include <cstdint>
#include <span>

namespace driver {

// The hash of a job's input values, the same on every machine: FNV-1a (64
// bits) over the count as 4 bytes and each value's IEEE 754 bits as 8
// bytes, least significant byte first.
std::uint64_t input_hash(std::span<const double> values);

// Appends `value` to `at` in the journal's form, and returns the end: a C
// hexadecimal float as printf's "%a" writes it ("0x1.8p+1", "-0x0p+0",
// "0x0.0000000000001p-1022", "inf"), which strtod reads back to the same
// bits, and a NaN as "nan:" and the 16 hex digits of its bits. At most 24
// characters.
char* append_journal_value(char* at, double value);

// Reads the journal `path`, if it exists.
void load_journal(const char* path);

// True when the journal read holds at least one entry: the run resumes.
bool journal_holds_entries();

// Takes the results of the journal for the population of `jobs` jobs;
// returns how many jobs it answers. Opens the journal for appending.
std::int32_t resume_from_journal(std::int32_t jobs);

// Appends the result of `job` (rcv_c values in its slot of r8_frm_c).
void journal_result(std::int32_t job);

// Forces written entries to disk when the last fsync is a second old.
void journal_tick();

// Forces every written entry to disk now, as the master stops; a failure
// is not reported (the master is stopping already).
void journal_sync();

}  // namespace driver
