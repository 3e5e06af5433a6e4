// Test support: the reference for real fields, from glibc's exact decimal
// expansion of a double (printf writes every digit of it when asked for as
// many as it has), independent of the record layer's own rounding.
#pragma once

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace test_support {

// The first 15 significant digits of |x| (finite, not zero) rounded half up
// on its exact value, and the decimal exponent of the first one.
inline std::string exact_15_digits(double x, int& exponent) {
  std::array<char, 820> text{};
  std::snprintf(text.data(), text.size(), "%.780e", std::fabs(x));
  // text: d.ddd...de[+-]xx; the first digit, 14 after the point, then the 16th.
  std::string digits(1, text[0]);
  digits.append(text.data() + 2, 14);
  exponent = std::atoi(std::strchr(text.data(), 'e') + 1);
  if (text[16] >= '5') {
    int i = 14;
    while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9')
      digits[static_cast<std::size_t>(i--)] = '0';
    if (i >= 0) {
      ++digits[static_cast<std::size_t>(i)];
    } else {  // carried into a new leading digit
      digits[0] = '1';
      ++exponent;
    }
  }
  return digits;
}

}  // namespace test_support
