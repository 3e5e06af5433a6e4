// Fuzz target "records": the record formatter on any items.
//
// The fuzzer's bytes become a list record of up to 64 items (texts of any
// bytes and length, any 32-bit integers, any doubles: every bit pattern,
// NaNs, infinities and subnormals included), every real and integer field
// alone, and one index line. Checked: every field has its width; a real
// field reads back within the rounding to 15 significant digits and is in
// the fixed form exactly when 0.1 <= |x| < 10^15 and the rounding does not
// reach 10^15; an integer
// field reads back exactly; a list record of texts without line feeds
// has lines of at most 80 columns, each starting with a blank.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "records/format.h"
#include "testing/exact_decimal.h"

namespace {

constexpr std::size_t kMaxItems = 64;

// Aborts, saying what failed for which formatted text, when `condition` is false.
void check(bool condition, const char* what = "", std::string_view text = {}) {
  if (condition) return;
  std::fprintf(stderr, "records fuzz: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// |x| (finite, not zero) rounded half up to 15 significant digits, from
// glibc's exact decimal expansion of the double: the reference.
double reference_15(double x) {
  int exponent = 0;
  const std::string digits = test_support::exact_15_digits(x, exponent);
  const std::string number =
      digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
  return std::strtod(number.c_str(), nullptr);
}

void check_real(double x) {
  std::string field;
  records::append_real_field(field, x);
  std::array<char, 40> value{};
  std::snprintf(value.data(), value.size(), "%.17g", x);
  const std::string seen = std::string(value.data()) + " as " + field;
  check(field.size() == static_cast<std::size_t>(records::kRealWidth), "width", seen);
  if (std::isnan(x)) return check(field == std::string(23, '?'), "NaN", seen);
  if (std::isinf(x)) return check(field == std::string(23, x > 0 ? '+' : '-'), "infinity", seen);
  const bool exponent_form = field.find('D') != std::string::npos;
  check(exponent_form || field.ends_with("     "), "fixed form", seen);
  std::string text = field;
  for (char& c : text) {
    if (c == 'D') c = 'E';
  }
  const double back = std::strtod(text.c_str(), nullptr);
  const double a = std::fabs(x);
  // Rounding to 15 digits moves the value by at most 5e-15 of it; reading
  // the text back adds at most half a unit in the last place.
  const double ulp = std::nextafter(a, INFINITY) - a;
  check(std::fabs(back - x) <= 5e-15 * a + ulp, "value", seen);
  check(std::signbit(back) == (x < 0), "sign", seen);
  if (a != 0.0) check(std::fabs(back) == reference_15(x), "rounding", seen);
  const double rounded = std::fabs(back);
  check(exponent_form == !(a >= 0.1 && a < 1e15 && rounded < 1e15), "form", seen);
}

void check_integer(std::int32_t v) {
  std::string field;
  records::append_integer_field(field, v);
  check(field.size() == static_cast<std::size_t>(records::kIntegerWidth));
  const std::string_view digits = std::string_view(field).substr(field.find_first_not_of(' '));
  std::int32_t back = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), back);
  check(ec == std::errc{} && end == digits.data() + digits.size() && back == v);
}

void check_lines(std::string_view record) {
  check(!record.empty() && record.back() == '\n');
  while (!record.empty()) {
    const std::size_t end = record.find('\n');
    check(end <= static_cast<std::size_t>(records::kLineLimit) && end > 0 && record[0] == ' ');
    record.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> texts;
  texts.reserve(kMaxItems);  // the items refer to these strings
  std::vector<records::Item> items;
  bool line_feed_in_text = false;
  while (in.remaining_bytes() > 0 && items.size() < kMaxItems) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        texts.push_back(in.ConsumeRandomLengthString(300));
        line_feed_in_text = line_feed_in_text || texts.back().find('\n') != std::string::npos;
        items.emplace_back(std::string_view(texts.back()));
        break;
      case 1: {
        const auto v = in.ConsumeIntegral<std::int32_t>();
        check_integer(v);
        items.emplace_back(v);
        break;
      }
      default: {
        const double x = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
        check_real(x);
        items.emplace_back(x);
        break;
      }
    }
  }
  std::string record;
  records::append_list_record(record, items);
  if (!line_feed_in_text) check_lines(record);

  std::int32_t index[records::kIndexValues] = {};
  for (std::int32_t& v : index) v = in.ConsumeIntegral<std::int32_t>();
  std::string line;
  records::append_index_line(line, index);
  check(line.size() == 4 * records::kIndexValues + 1);
  return 0;
}
