/*
 * Reads a text file line by line through a fixed buffer and parses integers or reals separated by
 * blanks or commas. open sets up the descriptor and buffer. read_integers and read_reals go
 * through read, which takes lines from next_line and turns each word into a value with convert.
 * next_line refills the buffer with fill when no whole line is waiting. The line count and buffer
 * position carry over between reads; open resets both, close only the position. quoted renders
 * value text for problem messages.
 */
#include "driver/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "communicate/communicate.h"
#include "platform/files.h"

namespace driver {
namespace {

constexpr std::size_t kShownCharacters = 40;  // longest value text quoted in a problem
// Bytes asked of the system at a time: the buffer holds a whole line and its
// line end, and is no larger, so that the input costs a few pages only.
constexpr std::size_t kReadSize = 2 * kMaxLineLength;
// The bytes beyond kMaxLineLength leave room for the line end after a line of full length.
static_assert(kReadSize > kMaxLineLength, "a whole line and its line end fit the buffer");

// The problem of a call that failed with `error`; a termination signal that
// ended its wait ends the process here.
std::string failed(const char* what, int error) {
  if (error == EINTR) communicate::end_if_signalled();
  return std::string(what) + std::strerror(error);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}
bool is_separator(char c) {
  return is_blank(c) || c == ',';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_exponent_letter(char c) {
  return c == 'e' || c == 'E' || c == 'd' || c == 'D';
}

// Number of digits at the start of `text`.
std::size_t digits_at(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return n;
}

// Drops one leading sign.
std::string_view unsigned_part(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text;
}

// True for an optional sign followed by decimal digits only.
bool is_integer_text(std::string_view text) {
  const std::string_view digits = unsigned_part(text);
  return !digits.empty() && digits_at(digits) == digits.size();
}

// True for an optional sign, digits with an optional point (at least one
// digit in all) and an optional exponent: E or D, an optional sign, digits.
bool is_real_text(std::string_view text) {
  std::string_view rest = unsigned_part(text);
  const std::size_t whole = digits_at(rest);
  rest.remove_prefix(whole);
  std::size_t fraction = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    fraction = digits_at(rest);
    rest.remove_prefix(fraction);
  }
  // Rejects text with no digit before the exponent, such as "." or "E5". "-.5", "1." and "1.5D3"
  // pass.
  if (whole + fraction == 0) return false;
  if (rest.empty()) return true;
  if (!is_exponent_letter(rest.front())) return false;
  rest = unsigned_part(rest.substr(1));
  return !rest.empty() && digits_at(rest) == rest.size();
}

}  // namespace

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (const char c : text.substr(0, kShownCharacters)) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII other than backslash is kept as it is; every other byte becomes \x and two
    // hex digits, so a tab shows as \x09.
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      q.push_back(c);
    } else {
      q.append("\\x");
      q.push_back(kHex[byte >> 4]);
      q.push_back(kHex[byte & 0xf]);
    }
  }
  // Only the first kShownCharacters bytes are shown, followed by "...".
  if (text.size() > kShownCharacters) q.append("...");
  q.append("\"");
  return q;
}

InputFile::~InputFile() {
  close();
}

std::optional<std::string> InputFile::open(const char* path) {
  close();
  // The line count restarts only here, not in close.
  line_number_ = 0;
  fd_ = platform::FileHandle(platform::open_interruptible(path, O_RDONLY | O_CLOEXEC, 0,
                                                          communicate::termination_pending));
  if (!fd_.valid()) return failed("cannot be opened: ", errno);
  buffer_.resize(kReadSize);
  return std::nullopt;
}

void InputFile::close() {
  fd_.close();
  taken_ = 0;
  filled_ = 0;
  at_end_ = false;
  length_ = 0;
}

ReadResult InputFile::read_integers(std::span<std::int32_t> values, std::span<int> value_lines) {
  return read(Kind::integer, values.size(), values, {}, value_lines);
}

ReadResult InputFile::read_reals(std::span<double> values) {
  return read(Kind::real, values.size(), {}, values, {});
}

bool InputFile::fill(std::string& problem) {
  // The bytes not taken yet go to the front: a line always fits.
  std::memmove(buffer_.data(), buffer_.data() + taken_, filled_ - taken_);
  filled_ -= taken_;
  taken_ = 0;
  const ssize_t n =
      platform::read_interruptible(fd_.get(), buffer_.data() + filled_, buffer_.size() - filled_,
                                   communicate::termination_pending);
  if (n < 0) {
    problem = failed("cannot be read: ", errno);
    return false;
  }
  // A read of zero bytes marks the end, after which next_line accepts a last line without a line
  // end.
  if (n == 0) at_end_ = true;
  filled_ += static_cast<std::size_t>(n);
  return true;
}

bool InputFile::next_line(ReadResult& result) {
  length_ = 0;
  result.line = line_number_ + 1;
  if (!fd_.valid()) {
    result.status = ReadStatus::end_of_file;
    return false;
  }
  for (;;) {
    const char* start = buffer_.data() + taken_;
    const std::size_t waiting = filled_ - taken_;
    const auto* end =
        static_cast<const char*>(std::memchr(start, '\n', std::min(waiting, kMaxLineLength + 1)));
    if (end != nullptr || (at_end_ && waiting > 0 && waiting <= kMaxLineLength)) {
      // The check comes before the line is taken: line kMaxLines is read, and the next one fails.
      if (line_number_ == kMaxLines) {
        result.status = ReadStatus::error;
        result.problem = "more than " + std::to_string(kMaxLines) + " lines";
        return false;
      }
      line_ = start;
      length_ = end != nullptr ? static_cast<std::size_t>(end - start) : waiting;
      // The '\n' is skipped but a '\r' before it stays in the line, where is_blank treats it as a
      // separator.
      taken_ += end != nullptr ? length_ + 1 : length_;
      ++line_number_;
      return true;
    }
    // No line end within the limit, or a last line that is too long at the end of the file.
    if (waiting > kMaxLineLength) {
      result.status = ReadStatus::error;
      result.problem = "longer than " + std::to_string(kMaxLineLength) + " characters";
      return false;
    }
    if (at_end_) {
      result.status = ReadStatus::end_of_file;
      return false;
    }
    if (!fill(result.problem)) {
      result.status = ReadStatus::error;
      return false;
    }
  }
}

bool InputFile::convert(std::string_view text, Kind kind, Value& value, std::string& problem) {
  if (kind == Kind::integer) {
    if (!is_integer_text(text)) {
      // Tells "1.5" (a real where an integer is wanted) apart from "abc".
      problem = quoted(text) + (is_real_text(text) ? " is not an integer" : " is not a number");
      return false;
    }
    // from_chars takes a minus sign but no plus sign.
    const std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value.integer);
    // Values beyond the range of std::int32_t give result_out_of_range.
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
      problem = quoted(text) + " is out of range";
      return false;
    }
    return true;
  }
  if (!is_real_text(text)) {
    problem = quoted(text) + " is not a number";
    return false;
  }
  scratch_.assign(text);
  // A Fortran D exponent becomes e so strtod accepts it: "1.5D3" becomes "1.5e3", which is 1500.
  // scratch_ is reused between calls.
  for (char& c : scratch_) {
    if (c == 'd' || c == 'D') c = 'e';
  }
  value.real = std::strtod(scratch_.c_str(), nullptr);
  // Only overflow to infinity is refused; an underflowing value is kept as whatever strtod
  // returns.
  if (std::isinf(value.real)) {
    problem = quoted(text) + " is out of range";
    return false;
  }
  return true;
}

ReadResult InputFile::read(Kind kind, std::size_t count, std::span<std::int32_t> integers,
                           std::span<double> reals, std::span<int> value_lines) {
  ReadResult result;
  // Each call starts on a fresh line, so words left on the line that ended the previous read are
  // never parsed.
  if (!next_line(result)) return result;
  result.line = line_number_;
  std::size_t pos = 0;
  // The flag survives line breaks, so "1," followed by "2" on the next line is accepted. A leading
  // comma or ",," is refused.
  bool comma_allowed = false;  // a comma may follow a value once
  std::size_t delivered = 0;
  while (delivered < count) {
    while (pos < length_ && is_separator(line_[pos])) {
      if (line_[pos] == ',') {
        if (!comma_allowed) {
          result.status = ReadStatus::error;
          result.line = line_number_;
          result.problem = "empty value before a comma";
          return result;
        }
        comma_allowed = false;
      }
      ++pos;
    }
    if (pos >= length_) {
      // When the file ends first, next_line's end_of_file status is returned with the values
      // stored so far counted in delivered.
      if (!next_line(result)) return result;
      pos = 0;
      continue;
    }
    const std::size_t start = pos;
    while (pos < length_ && !is_separator(line_[pos])) ++pos;
    Value value;
    if (!convert(std::string_view(line_ + start, pos - start), kind, value, result.problem)) {
      result.status = ReadStatus::error;
      result.line = line_number_;
      return result;
    }
    if (kind == Kind::integer) {
      integers[delivered] = value.integer;
    } else {
      reals[delivered] = value.real;
    }
    // An empty value_lines span records no lines.
    if (delivered < value_lines.size()) value_lines[delivered] = line_number_;
    ++delivered;
    // Updated after every value, so a later failure still reports how many values were stored.
    result.delivered = static_cast<int>(delivered);
    result.line = line_number_;
    comma_allowed = true;
  }
  return result;
}

}  // namespace driver
