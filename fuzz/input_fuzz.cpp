// Fuzz target "input": the master's input reader and population assembly on
// any two files.
//
// The fuzzer's bytes are split at the first line "%%" into seq_d.in (before
// it) and seq_t.in (after it); without such a line both files get all the
// bytes. The files are written into a private working directory and read by
// the driver's own assembly, which prints the input echo and the parameter
// list to channel 6, here opened on /dev/null. Whatever the bytes, the
// assembly must end without a fault, hold at most 100 individuals, and a
// refusal must be a single line of printable ASCII (a binary file's bytes
// are quoted escaped).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "driver/population.h"
#include "records/channels.h"

namespace {

constexpr std::string_view kSeparator = "\n%%\n";

void write_file(const char* path, std::string_view bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/fuzz_input.XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) std::abort();
  if (records::open_channel(records::kStdout, "/dev/null") != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = bytes.find(kSeparator);
  const std::string_view density = cut == std::string_view::npos ? bytes : bytes.substr(0, cut + 1);
  const std::string_view temperature =
      cut == std::string_view::npos ? bytes : bytes.substr(cut + kSeparator.size());
  write_file(driver::kDensityFile, density);
  write_file(driver::kTemperatureFile, temperature);

  static const auto d = std::make_unique<driver::DriverState>();
  *d = driver::DriverState{};
  const auto refusal = driver::assemble_population(*d);
  if (d->ipopsize < 0 || d->ipopsize > driver::kMaxIndividuals) std::abort();
  if (refusal) {
    for (const char c : refusal->text) {
      if (c < 0x20 || c > 0x7e) std::abort();
    }
  } else {
    driver::print_echo(*d);
    driver::print_plistin(*d);
  }
  return 0;
}
