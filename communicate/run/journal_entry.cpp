// The journal's lines (run/journal_entry.h).
#include "run/journal_entry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace communicate {
namespace {

// Folds `bytes` into `hash` with 64-bit FNV-1a: each byte is XORed in and then multiplied by the
// FNV prime. Passing a running hash back in lets a caller hash several pieces as if they were one
// string, as input_hash() does.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}
// The 64-bit FNV offset basis, where every hash in this file starts.
constexpr std::uint64_t kFnvBasis = 14695981039346656037ULL;

// The bytes of `value`, least significant first.
template <class T>
std::array<char, sizeof(T)> little_endian(T value) {
  std::array<char, sizeof(T)> bytes{};
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Shifts by whole bytes, so the byte order is the same whatever the machine's own order.
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return bytes;
}

// Splits off the next blank-separated word of `rest`.
std::string_view next_word(std::string_view& rest) {
  const std::size_t blank = rest.find(' ');
  const std::string_view word = rest.substr(0, blank);
  // With no blank left, the whole of `rest` is the word and `rest` becomes empty;
  // read_entry_line() uses an empty `rest` to tell that the fields ran out.
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  return word;
}

bool read_hex64(std::string_view word, std::uint64_t& value) {
  // Exactly 16 lower-case hex digits.
  if (word.size() != 16 || word.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return false;
  }
  // The digit check above already rules out a sign, "0x" and upper case, so only the digits the
  // writer produces are accepted; for example "00000000000000ff" reads as 255.
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
  return error == std::errc() && end == word.data() + word.size();
}

template <class Int>
bool read_decimal(std::string_view word, std::int64_t least, std::int64_t most, Int& value) {
  // Digits only: no sign, no blank.
  if (word.empty() || word.size() > 19 ||
      word.find_first_not_of("0123456789") != std::string_view::npos) {
    // More than 19 digits cannot fit an int64; a 19-digit value above INT64_MAX still fails in
    // from_chars with an out-of-range error.
    return false;
  }
  std::int64_t v = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (error != std::errc() || end != word.data() + word.size() || v < least || v > most) {
    return false;
  }
  // The cast only narrows after the range check, so `least`..`most` must fit in `Int`.
  value = static_cast<Int>(v);
  return true;
}

// A value as append_journal_value() writes it: "nan:" and 16 hex digits, or
// an optional "-" and "inf" or "0x" and a hexadecimal float.
bool read_value(std::string_view word, double& value) {
  std::uint64_t bits = 0;
  if (word.starts_with("nan:")) {
    // The bits must be exactly 16 lower-case hex digits and must encode a NaN, or the word is
    // refused.
    if (!read_hex64(word.substr(4), bits)) return false;
    value = std::bit_cast<double>(bits);
    return std::isnan(value);
  }
  const bool negative = word.starts_with('-');
  if (negative) word.remove_prefix(1);
  if (word.starts_with("0x")) {
    word.remove_prefix(2);
  } else if (word != "inf") {
    return false;
  }
  // from_chars would take its own leading '-', so a second sign such as "--0x1p+0" or "-0x-1p+0"
  // is refused here; an empty magnitude is refused too.
  if (word.empty() || word.starts_with('-') || word.starts_with('+')) return false;
  double magnitude = 0.0;
  const auto [end, error] =
      std::from_chars(word.data(), word.data() + word.size(), magnitude, std::chars_format::hex);
  // A "nan" spelled as a float is refused: NaNs are only read in their "nan:" form, which keeps
  // their bits.
  if (error != std::errc() || end != word.data() + word.size() || std::isnan(magnitude)) {
    return false;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

// The job field: "<job>" (evaluation 1), "<evaluation>:<job>" (2 on) or
// "0:<id>" (a job submitted on its own).
bool read_job_field(std::string_view word, std::int32_t& evaluation, std::int64_t& job) {
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) {
    // Evaluation 1 is written without a prefix, so "1:5" is refused below: each job has one
    // spelling, and the check hash stays meaningful.
    evaluation = 1;
    return read_decimal(word, 1, INT32_MAX, job);
  }
  const std::string_view first = word.substr(0, colon);
  if (first == "0") {
    evaluation = 0;
    // A submitted job's id may take the whole int64 range above 0, where evaluation jobs stop at
    // INT32_MAX.
    return read_decimal(word.substr(colon + 1), 1, INT64_MAX, job);
  }
  return read_decimal(first, 2, INT32_MAX, evaluation) &&
         read_decimal(word.substr(colon + 1), 1, INT32_MAX, job);
}

}  // namespace

bool read_entry_line(std::string_view line, JournalEntry& e, std::span<double> values) {
  // The check is the last word, and it covers every byte before the blank that precedes it.
  const std::size_t last_blank = line.rfind(' ');
  if (last_blank == std::string_view::npos) return false;
  std::uint64_t check = 0;
  const std::string_view body = line.substr(0, last_blank);
  if (!read_hex64(line.substr(last_blank + 1), check) || fnv1a(kFnvBasis, body) != check) {
    return false;
  }
  std::string_view rest = body;
  if (!read_job_field(next_word(rest), e.evaluation, e.job)) return false;
  if (!read_hex64(next_word(rest), e.hash)) return false;
  if (!read_decimal(next_word(rest), 0, kBufferValues, e.count)) return false;
  // `rest` now holds just the values' text, so two lines whose values are written alike get equal
  // values_hash.
  e.values_hash = fnv1a(kFnvBasis, rest);
  // With too small a `values` the line is still checked and read through, but its values are not
  // stored.
  const bool keep = values.size() >= static_cast<std::size_t>(e.count);
  for (std::int32_t k = 0; k < e.count; ++k) {
    double value = 0.0;
    if (rest.empty() || !read_value(next_word(rest), value)) return false;
    if (keep) values[static_cast<std::size_t>(k)] = value;
  }
  // A word after the `count` values makes the line invalid.
  return rest.empty();
}

// printf's "%a" is to_chars' hexadecimal form after a sign and "0x"; a
// NaN keeps its bits.
char* append_journal_value(char* at, double value) {
  // The NaN's raw bits, payload and sign included, are written out so that read_value() gives back
  // the very same NaN.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (std::isnan(value)) {
    at = std::copy_n("nan:", 4, at);
    char digits[16];
    const char* const end = std::to_chars(digits, digits + 16, bits, 16).ptr;
    const auto count = static_cast<std::size_t>(end - digits);
    // to_chars writes no leading zeros, so the digits are padded to the fixed 16 that read_hex64()
    // demands.
    at = std::fill_n(at, 16 - count, '0');
    return std::copy(static_cast<const char*>(digits), end, at);
  }
  // signbit() also catches -0.0, which then becomes "-0x0p+0" and reads back as negative zero.
  if (std::signbit(value)) *at++ = '-';
  const double magnitude = std::fabs(value);
  // Infinity is left as plain "inf" (or "-inf"), the form read_value() expects.
  if (!std::isinf(magnitude)) at = std::copy_n("0x", 2, at);
  return std::to_chars(at, at + 24, magnitude, std::chars_format::hex).ptr;
}

std::uint64_t input_hash(std::span<const double> values) {
  // The count is hashed as exactly 4 bytes whatever the size of size_t, so the hash is the same on
  // every machine.
  const auto count = little_endian(static_cast<std::uint32_t>(values.size()));
  std::uint64_t hash = fnv1a(kFnvBasis, std::string_view(count.data(), count.size()));
  for (const double v : values) {
    const auto bytes = little_endian(std::bit_cast<std::uint64_t>(v));
    hash = fnv1a(hash, std::string_view(bytes.data(), bytes.size()));
  }
  return hash;
}

std::size_t write_entry_line(std::span<char> line, std::int32_t evaluation, std::int64_t job,
                             std::span<const double> input, std::span<const double> values) {
  char* const start = line.data();
  char* const limit = start + line.size();
  char* at = start;
  // Evaluation 1 gets no prefix; evaluation 0 is written as "0:<id>", as read_job_field() expects.
  if (evaluation != 1) {
    at += std::snprintf(at, static_cast<std::size_t>(limit - at), "%d:", evaluation);
  }
  at += std::snprintf(at, static_cast<std::size_t>(limit - at), "%" PRId64 " %016" PRIx64 " %zu",
                      job, input_hash(input), values.size());
  for (const double value : values) {
    *at++ = ' ';
    at = append_journal_value(at, value);
  }
  // The check is taken over the line as written so far, before its own blank, just as
  // read_entry_line() splits it off at the last blank.
  const std::uint64_t check =
      fnv1a(kFnvBasis, std::string_view(start, static_cast<std::size_t>(at - start)));
  at += std::snprintf(at, static_cast<std::size_t>(limit - at), " %016" PRIx64 "\n", check);
  // The length includes the "\n"; it is not part of the checked text.
  return static_cast<std::size_t>(at - start);
}

}  // namespace communicate
