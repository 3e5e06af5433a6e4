// The journal's value form, in this process: every double, NaNs with their
// payloads included, is written as printf's "%a" writes it and reads back
// to the same bits; the input hash is the FNV-1a of the values' bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "run/journal_entry.h"

namespace {

std::string written(double v) {
  char text[32];
  char* end = communicate::append_journal_value(text, v);
  return std::string(text, end);
}

// What the journal's reader takes the text for.
std::uint64_t read_back(const std::string& text) {
  if (text.starts_with("nan:")) return std::strtoull(text.c_str() + 4, nullptr, 16);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  EXPECT_EQ(end, text.c_str() + text.size()) << text;
  return std::bit_cast<std::uint64_t>(v);
}

TEST(JournalValue, IsPrintfsHexFloatAndReadsBackToTheSameBits) {
  using L = std::numeric_limits<double>;
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.5,
                                0.1,
                                1e300,
                                -2.5e-300,
                                L::max(),
                                L::lowest(),
                                L::min(),
                                L::denorm_min(),
                                -L::denorm_min(),
                                L::infinity(),
                                -L::infinity(),
                                1.0 / 3.0,
                                6.02e23};
  std::mt19937_64 random(12345);
  for (int i = 0; i < 20000; ++i) values.push_back(std::bit_cast<double>(random()));
  for (const double v : values) {
    const std::string text = written(v);
    SCOPED_TRACE(text);
    EXPECT_LE(text.size(), 24u);
    EXPECT_EQ(read_back(text), std::bit_cast<std::uint64_t>(v));
    if (!std::isnan(v)) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%a", v);
      EXPECT_EQ(text, expected);
    } else {
      EXPECT_TRUE(text.starts_with("nan:")) << text;
      EXPECT_EQ(text.size(), 20u);
    }
  }
  EXPECT_EQ(written(std::bit_cast<double>(0xfff8000000000001ULL)), "nan:fff8000000000001");
}

TEST(JournalHash, IsFnv1aOfTheCountAndTheValuesLittleEndian) {
  // FNV-1a 64 of the 4 zero bytes of an empty count.
  std::uint64_t h = 14695981039346656037ULL;
  for (int i = 0; i < 4; ++i) h = (h ^ 0) * 1099511628211ULL;
  EXPECT_EQ(communicate::input_hash({}), h);
  // One value 1.0: count 1, then 0x3ff0000000000000 least significant byte first.
  std::uint64_t g = 14695981039346656037ULL;
  for (const unsigned byte : {1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0xf0u, 0x3fu}) {
    g = (g ^ byte) * 1099511628211ULL;
  }
  const double one = 1.0;
  EXPECT_EQ(communicate::input_hash({&one, 1}), g);
  const std::vector<double> a = {1.0, 2.0};
  const std::vector<double> b = {2.0, 1.0};
  EXPECT_NE(communicate::input_hash(a), communicate::input_hash(b));
  const std::vector<double> zero = {0.0};
  const std::vector<double> negative_zero = {-0.0};
  EXPECT_NE(communicate::input_hash(zero), communicate::input_hash(negative_zero));
}

}  // namespace
