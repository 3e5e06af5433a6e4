#include "records/format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace records {
namespace {

constexpr int kDigits = 15;        // significant digits of a real field
constexpr int kFixedColumns = 18;  // fixed form: sign and digits right-aligned here
constexpr int kExponentDigits = 3;

// Fifteen significant digits of a positive finite value, rounded half up,
// and the decimal exponent of the first digit.
struct Decimal {
  std::array<char, kDigits> digits;
  int exponent;
};

// The digits of `a` (positive, finite) in scientific notation, as
// std::to_chars writes them with `precision` digits after the point (or the
// shortest that reads back as `a` when there is none), into `digits` (at
// most `capacity`); returns their number and sets `exponent`, the decimal
// exponent of the first digit.
int scientific_digits(double a, std::optional<int> precision, char* digits, int capacity,
                      int& exponent) {
  std::array<char, 64> text{};
  char* const end = text.data() + text.size();
  const auto res =
      precision ? std::to_chars(text.data(), end, a, std::chars_format::scientific, *precision)
                : std::to_chars(text.data(), end, a, std::chars_format::scientific);
  // text: d[.ddd]e[+-]xx
  const char* p = text.data();
  int n = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.' && n < capacity) digits[n++] = *p;
  }
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
  return n;
}

// The exact decimal expansion of `a` (positive, finite). glibc's printf
// writes the exact digits of a double when asked for as many as it has:
// with a = M * 2^(e2-53) for an integer M (frexp's e2), they run from
// 10^floor(log10 a) <= 10^floor(e2 * log10 2) down to 10^-(53-e2) at most,
// and a double has 767 of them at most.
int exact_scientific_digits(double a, char* digits, int capacity, int& exponent) {
  int e2 = 0;
  std::frexp(a, &e2);
  const int before = static_cast<int>(std::floor(e2 * 0.30102999566398120));
  const int precision = std::min(before + std::max(0, 53 - e2) + 1, 780);
  std::array<char, 800> text{};
  std::snprintf(text.data(), text.size(), "%.*e", precision, a);
  const char* p = text.data();
  int n = 0;
  for (; *p != '\0' && *p != 'e'; ++p) {
    if (*p != '.' && n < capacity) digits[n++] = *p;
  }
  exponent = std::atoi(p + 1);
  return n;
}

__extension__ typedef unsigned __int128 Wide;  // exact products of a double's digits

constexpr int kMostFivePower = 32;  // 5^32 < 2^75: times a 53-bit significand < 2^128
constexpr int kMostTenPower = 38;   // 10^38 < 2^127

constexpr std::array<Wide, kMostFivePower + 1> kFivePowers = [] {
  std::array<Wide, kMostFivePower + 1> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 5;
  return p;
}();
constexpr std::array<Wide, kMostTenPower + 1> kTenPowers = [] {
  std::array<Wide, kMostTenPower + 1> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();
constexpr std::uint64_t kLeast15 = 100000000000000ULL;  // 10^14: the least 15-digit number

// The two digits of 0..99, for writing a number two digits at a time.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (std::size_t i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// floor(a * 10^k) for a = m * 2^q and whether the rest is half a unit or
// more, in exact integer arithmetic; nothing when the numbers do not fit
// 128 bits (a below about 10^-18 or above about 10^38, subnormals).
struct Scaled {
  std::uint64_t whole;
  bool half_or_more;
};
std::optional<Scaled> scale_exactly(std::uint64_t m, int q, int k) {
  Wide value = 0;
  Wide rest = 0;
  Wide half = 0;  // rest >= half: half a unit or more
  if (k >= 0) {
    if (k > kMostFivePower) return std::nullopt;
    // a * 10^k = m * 5^k * 2^(q+k)
    const Wide p = Wide{m} * kFivePowers[static_cast<std::size_t>(k)];
    // Below 0: k >= 0 only for a < 2^50, where q <= -3. Above -128: k <= 32.
    const int shift = q + k;
    if (shift >= 0 || shift <= -128) return std::nullopt;
    value = p >> -shift;
    rest = p & ((Wide{1} << -shift) - 1);
    half = Wide{1} << (-shift - 1);
  } else {
    if (-k > kMostTenPower) return std::nullopt;
    // a * 10^k = m * 2^q / 10^-k
    Wide divisor = kTenPowers[static_cast<std::size_t>(-k)];
    Wide dividend = m;
    if (q >= 0) {
      if (q > 74) return std::nullopt;
      dividend <<= q;
    } else {
      if (-q > 64 || (divisor >> (127 + q)) != 0) return std::nullopt;
      divisor <<= -q;
    }
    value = dividend / divisor;
    rest = (dividend % divisor) * 2;  // below 2^128: the divisor is below 2^127
    half = divisor;
  }
  if (value >= Wide{10} * kLeast15) return Scaled{~std::uint64_t{0}, false};  // k too large
  return Scaled{static_cast<std::uint64_t>(value), rest >= half};
}

// Fifteen digits of a normal `a` rounded half up on its exact value, in
// integer arithmetic: a = m * 2^q exactly, and a * 10^(14 - e) for the
// decimal exponent e of its first digit is a 15-digit number and a rest
// compared with one half. Nothing when a lies outside what 128 bits hold.
std::optional<Decimal> round_to_15_exactly(double a) {
  const auto bits = std::bit_cast<std::uint64_t>(a);
  const auto biased = static_cast<int>(bits >> 52);
  if (biased == 0) return std::nullopt;  // subnormal
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int q = biased - 1075;
  // 2^(biased-1023) <= a: floor(log10) of that power, from below or one less.
  int e = ((biased - 1023) * 78913) >> 18;
  std::optional<Scaled> n;
  for (int tries = 0; tries < 3; ++tries) {
    n = scale_exactly(m, q, kDigits - 1 - e);
    if (!n) return std::nullopt;
    if (n->whole >= 10 * kLeast15) {
      ++e;
    } else if (n->whole < kLeast15) {
      --e;
    } else {
      break;
    }
  }
  if (n->whole < kLeast15 || n->whole >= 10 * kLeast15) return std::nullopt;
  std::uint64_t whole = n->whole + (n->half_or_more ? 1 : 0);
  if (whole == 10 * kLeast15) {  // carried into a new leading digit
    whole = kLeast15;
    ++e;
  }
  Decimal r{};
  r.exponent = e;
  // 15 digits: one, then seven pairs.
  int at = kDigits;
  while (at > 1) {
    const std::size_t pair = static_cast<std::size_t>(whole % 100) * 2;
    whole /= 100;
    r.digits[static_cast<std::size_t>(--at)] = kDigitPairs[pair + 1];
    r.digits[static_cast<std::size_t>(--at)] = kDigitPairs[pair];
  }
  r.digits[0] = static_cast<char>('0' + whole);
  return r;
}

// Fifteen digits of `a` rounded half up on its exact value. For a normal
// double the shortest digits that read back as `a` settle it in nearly
// every case: with 15 or fewer of them they are the rounding itself (`a`
// lies within half a unit in its last place of them, far less than half a
// unit of the 15th digit); with 16 or 17 no 15-digit half-way point lies
// between them and `a` (it would have 16 digits, and the shortest digits are
// the closest of their length), so their 16th digit decides, unless they
// end in that half-way point itself ("...5" as 16th and last digit). Then,
// and for subnormals, the 17-digit rounding decides (it lies on the same
// side of every half-way point as `a`) unless it reads "...50", and only
// then the exact expansion.
Decimal round_to_15(double a) {
  if (const std::optional<Decimal> exact = round_to_15_exactly(a)) return *exact;
  std::array<char, 40> d{};
  d.fill('0');
  int exponent = 0;
  const bool normal = a >= std::numeric_limits<double>::min();
  const int n = normal ? scientific_digits(a, std::nullopt, d.data(), 17, exponent) : 0;
  if (!normal || (n == 16 && d[15] == '5')) {
    scientific_digits(a, 16, d.data(), 17, exponent);  // 17 significant digits
    if (d[15] == '5' && d[16] == '0') exact_scientific_digits(a, d.data(), 17, exponent);
  }
  Decimal r{};
  for (int i = 0; i < kDigits; ++i)
    r.digits[static_cast<std::size_t>(i)] = d[static_cast<std::size_t>(i)];
  r.exponent = exponent;
  if (d[15] >= '5') {  // half up
    int i = kDigits - 1;
    while (i >= 0 && r.digits[static_cast<std::size_t>(i)] == '9') {
      r.digits[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    if (i >= 0) {
      ++r.digits[static_cast<std::size_t>(i)];
    } else {  // carried into a new leading digit
      r.digits[0] = '1';
      ++r.exponent;
    }
  }
  return r;
}

void append_right_aligned(std::string& out, const char* text, int length, int width) {
  if (length < width) out.append(static_cast<std::size_t>(width - length), ' ');
  out.append(text, static_cast<std::size_t>(length));
}

}  // namespace

void append_real_field(std::string& out, double x) {
  if (std::isnan(x)) {
    out.append(static_cast<std::size_t>(kRealWidth), '?');
    return;
  }
  if (std::isinf(x)) {
    out.append(static_cast<std::size_t>(kRealWidth), x > 0 ? '+' : '-');
    return;
  }
  std::array<char, 32> text{};
  int n = 0;
  if (x < 0) text[static_cast<std::size_t>(n++)] = '-';
  const double a = std::fabs(x);
  auto put = [&](char c) { text[static_cast<std::size_t>(n++)] = c; };

  if (a == 0.0) {
    for (char c : std::string_view("0.00000000000000D+000")) put(c);
    append_right_aligned(out, text.data(), n, kRealWidth);
    return;
  }
  const Decimal d = round_to_15(a);
  const bool fixed = a >= 0.1 && a < 1e15 && d.exponent < kDigits;
  if (fixed) {
    if (d.exponent < 0) {  // 0.1 <= a < 1 and no carry: "0." and 15 digits
      put('0');
      put('.');
      for (char c : d.digits) put(c);
    } else {
      const int integer_digits = d.exponent + 1;
      for (int i = 0; i < kDigits; ++i) {
        if (i == integer_digits) put('.');
        put(d.digits[static_cast<std::size_t>(i)]);
      }
      if (integer_digits == kDigits) put('.');
    }
    append_right_aligned(out, text.data(), n, kFixedColumns);
    out.append(static_cast<std::size_t>(kRealWidth - kFixedColumns), ' ');
    return;
  }
  put(d.digits[0]);
  put('.');
  for (int i = 1; i < kDigits; ++i) put(d.digits[static_cast<std::size_t>(i)]);
  put('D');
  put(d.exponent < 0 ? '-' : '+');
  int e = d.exponent < 0 ? -d.exponent : d.exponent;
  std::array<char, kExponentDigits> exp_digits{};
  for (int i = kExponentDigits - 1; i >= 0; --i) {
    exp_digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + e % 10);
    e /= 10;
  }
  for (char c : exp_digits) put(c);
  append_right_aligned(out, text.data(), n, kRealWidth);
}

void append_integer_field(std::string& out, std::int32_t value) {
  std::array<char, 16> text{};
  auto res = std::to_chars(text.data(), text.data() + text.size(), value);
  append_right_aligned(out, text.data(), static_cast<int>(res.ptr - text.data()), kIntegerWidth);
}

void append_list_record(std::string& out, std::span<const Item> items) {
  int column = 0;  // columns used on the current line
  bool previous_was_text = false;
  bool first = true;
  auto end_line = [&] {
    out.push_back('\n');
    column = 0;
  };
  for (const Item& item : items) {
    if (item.kind() == Item::Kind::text) {
      const bool blank = first || !previous_was_text;
      if (blank) {
        if (column + 2 > kLineLimit) end_line();
        out.push_back(' ');
        ++column;
      }
      // The text goes on after a line end and a blank where it reaches
      // the line limit; the part that fits goes in one piece.
      std::string_view text = item.text();
      for (;;) {
        const auto room = static_cast<std::size_t>(kLineLimit - column);
        const std::size_t part = std::min(room, text.size());
        out.append(text.substr(0, part));
        column += static_cast<int>(part);
        text.remove_prefix(part);
        if (text.empty()) break;
        end_line();
        out.push_back(' ');
        ++column;
      }
      previous_was_text = true;
    } else {
      const int width = item.kind() == Item::Kind::integer ? kIntegerWidth : kRealWidth;
      if (column + 1 + width > kLineLimit) end_line();
      out.push_back(' ');
      if (item.kind() == Item::Kind::integer) {
        append_integer_field(out, item.integer());
      } else {
        append_real_field(out, item.real());
      }
      column += 1 + width;
      previous_was_text = false;
    }
    first = false;
  }
  if (items.empty()) out.push_back(' ');
  out.push_back('\n');
}

void append_index_line(std::string& out, std::span<const std::int32_t, kIndexValues> values) {
  for (std::int32_t v : values) {
    out.push_back(' ');
    if (v < -99 || v > 999) {
      out.append(static_cast<std::size_t>(kIndexWidth), '*');
    } else {
      std::array<char, 8> text{};
      auto res = std::to_chars(text.data(), text.data() + text.size(), v);
      append_right_aligned(out, text.data(), static_cast<int>(res.ptr - text.data()), kIndexWidth);
    }
  }
  out.push_back('\n');
}

}  // namespace records
