// Internal: one line of the journal (run/journal.h), written and read.
//
//   <job> <input hash> <count> <value 1> ... <value count> <check>
//
// job: the job number (decimal) in the first evaluation, "<evaluation>:<job>"
// in the later ones, and "0:<id>" for a job submitted on its own (its id in
// its pool); input hash: 16 hex digits, input_hash() of the job's
// input values; count: the number of values (decimal); each value as
// append_journal_value() writes it; check: 16 hex digits, the FNV-1a hash
// of the line's bytes before the blank that precedes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "communicate/types.h"

namespace communicate {

// The longest line: the job field ("<evaluation>:<job>", at most 10 and 19
// digits), hash, count,
// 10000 values of at most 24 characters ("-0x1.fffffffffffffp+1023", "nan:"
// and 16 digits) and the check, each after a blank, and the line end.
inline constexpr std::size_t kLongestJournalLine = 31 + 2 * 17 + 12 + kBufferValues * 25 + 2;

// What a line says of its job.
struct JournalEntry {
  std::int32_t evaluation = 0;    // 0: a job submitted on its own
  std::int64_t job = 0;           // its number in its evaluation, or its id
  std::uint64_t hash = 0;         // input hash
  std::int32_t count = 0;         // values
  std::uint64_t values_hash = 0;  // FNV-1a of the values' text: equal text, equal values
};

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

// Writes the line of job `job` of `evaluation` (its input `input`, its
// result `values`) into `line`, with its line end; returns its length.
// `line` must hold kLongestJournalLine characters.
std::size_t write_entry_line(std::span<char> line, std::int32_t evaluation, std::int64_t job,
                             std::span<const double> input, std::span<const double> values);

// Reads one line (without its line end) into `e`; with `values` given (at
// least e.count of them), its values go there. False when it is not an
// entry: its check fails, or a field does not read.
bool read_entry_line(std::string_view line, JournalEntry& e, std::span<double> values = {});

}  // namespace communicate
