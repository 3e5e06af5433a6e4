// torvo_bits_master: checks a torvo, bit for bit, against the C++ model.
// It spawns 3 tasks of the worker program (found by the virtual machine
// like the master's), sends them the task ids, and runs 100 jobs of 20
// values through the job queue: temperatures and densities spread over many
// orders of magnitude, from a fixed pseudo-random sequence. Every returned
// value is compared with torvo::evaluate's bit pattern. Standard output: the
// stop-notice records, then "values equal=" and "values differing=", and
// one "differs at" record per differing value (at most 10).
// Exit status 0 when every value is equal, 1 otherwise.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "communicate/communicate.h"
#include "records/channels.h"
#include "torvo_model.h"

namespace {

using namespace communicate;

constexpr std::int32_t kWorkers = 3;
constexpr std::int32_t kJobs = 100;
constexpr std::int32_t kValues = 20;

// A value in [low, high) spread evenly over the orders of magnitude, from a
// 64-bit linear congruential sequence.
double spread(std::uint64_t& seed, double low_exponent, double high_exponent) {
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  const double unit = static_cast<double>(seed >> 11) / 9007199254740992.0;
  const double exponent = low_exponent + unit * (high_exponent - low_exponent);
  double value = 1.0;
  // 10^exponent without pow(), whose last bit is not what matters here.
  double whole = 0.0;
  const double fraction = std::modf(exponent, &whole);
  for (int i = 0; i < static_cast<int>(whole < 0 ? -whole : whole); ++i) {
    value = whole < 0 ? value / 10.0 : value * 10.0;
  }
  return value * (1.0 + 9.0 * (fraction < 0 ? 1.0 + fraction : fraction));
}

}  // namespace

int main() {
  std::uint64_t seed = 12345;
  for (std::int32_t job = 0; job < kJobs; ++job) {
    for (std::int32_t z = 0; z < kValues / 2; ++z) {
      r8_frm_p()[job * kValues + 2 * z + 1] = spread(seed, -1.0, 7.0);  // temperature, K
      r8_frm_p()[job * kValues + 2 * z + 2] = spread(seed, -7.0, 4.0);  // density, g/cm^3
    }
  }
  snd_c() = kValues;
  x_sp_c(kWorkerProgram, kWorkers, 0, 0);
  x_stids(kTidsTag, kWorkerProgram, kWorkerProgram);
  x_cque_c(kJobTag, kWorkerProgram, kJobs);
  x_skflg_c(kJobTag, kWorkerProgram);

  std::int32_t equal = 0;
  std::int32_t differing = 0;
  double expected[kValues];
  for (std::int32_t job = 0; job < kJobs; ++job) {
    const std::int32_t count =
        torvo::evaluate(std::span<const double>(&r8_frm_p()[job * kValues + 1], kValues),
                        std::span<double>(expected, kValues));
    for (std::int32_t k = 0; k < count; ++k) {
      const double got = r8_frm_c()[job * rcv_c() + k + 1];
      if (rcv_c() == count && std::memcmp(&got, &expected[k], sizeof got) == 0) {
        ++equal;
      } else if (++differing <= 10) {
        records::print(records::kStdout, "differs at job=", job + 1, " value=", k + 1, " got=", got,
                       " expected=", expected[k]);
      }
    }
  }
  records::print(records::kStdout, "values equal=", equal);
  records::print(records::kStdout, "values differing=", differing);
  stop(differing == 0 && equal == kJobs * kValues ? 0 : 1);
}
