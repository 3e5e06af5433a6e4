// Internal: the journal of a pool (PoolSettings::journal): every result kept
// as it arrives, so that a program started again with the same file gets
// those results back and has only the other jobs computed.
//
// The file is text. Its first line is "popmaster journal 1"; then one line
// per result (internal/journal_entry.h), the job named "<job>" in the
// pool's first evaluation and "<evaluation>:<job>" in the later ones
// (evaluations counted from 1), so that the journal of a program that
// evaluates once holds job numbers alone. Each line is
// handed to the operating system in one write(2) as the result arrives, so
// a killed program loses none. Against a crash of the host the journal is
// forced to disk (fsync, and a new journal's directory once) at most once a
// second: with an entry or a tick once a second has passed since the last
// fsync or since the journal was opened, and when a run that did not
// complete ends. A pool that closes normally does not wait for the disk.
//
// Reading (journal_load, when the pool is prepared): a file that does not
// exist, is empty or holds only NUL bytes (a crash before its first fsync)
// is a new journal. Otherwise the first line must be the journal's. A last
// line without its line end is a torn entry (the program was stopped while
// writing it), a whole last line that fails its check a damaged one: either
// is dropped with a warning on standard error that says which, and cut off
// the file before anything is appended. A path that is not a plain file, a
// damaged line before the last, a line longer than any entry, a first line
// that is not the journal's, or two entries of one job of one evaluation
// with different values refuse the journal. Only an index of the entries is kept in memory; an
// evaluation's values are read back when it starts.
//
// Resuming (journal_resume, when an evaluation starts, its inputs in
// r8_frm_p and snd_c set): every entry of that evaluation must be of one of
// its jobs and match that job's input hash, and the evaluation's entries
// must have one count that fits the result buffer; their values go to
// their jobs' slots of r8_frm_c, rcv_c takes the count and the jobs are
// marked in State::filed_before. Anything else refuses the journal with a
// message naming the job and the file ("the journal is of other input").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "communicate/pool.h"

namespace communicate {

// Reads the journal `path`, if it exists (a torn last entry is announced on
// standard error). With `evaluations`, the number of evaluations the run
// makes, a journal larger than such a run can write, or with an entry of a
// later evaluation, is refused before it is read.
PoolStatus journal_load(std::string_view path, std::optional<std::int32_t> evaluations = {});

// True when the journal read holds at least one entry: the run resumes.
bool journal_holds_entries();

// Checks the entries of `evaluation` against its `jobs` jobs (inputs in
// r8_frm_p, snd_c values each) without taking them, and opens the journal
// for appending (its first line written when it is new, a torn last entry
// cut off), so that a journal that cannot be written is refused too.
PoolStatus journal_check(std::int32_t evaluation, std::int32_t jobs);

// Takes the results of `evaluation` for its `jobs` jobs; `taken` gets how
// many jobs they answer. The first call opens the journal for appending.
PoolStatus journal_resume(std::int32_t evaluation, std::int32_t jobs, std::int32_t& taken);

// Appends the result of `job` of `evaluation` (rcv_c values in its slot of
// r8_frm_c, its input in r8_frm_p).
PoolStatus journal_result(std::int32_t evaluation, std::int32_t job);

// Forces written entries to disk when the last fsync is a second old.
PoolStatus journal_tick();

// Forces every written entry to disk now, as a run that did not complete
// ends; a failure is not reported (the program is ending already).
void journal_sync();

// Closes the journal and forgets it.
void journal_close();

}  // namespace communicate
