/*
 * Gives tests the build-supplied examples directory and copies its two input files into a test
 * directory, keeping any copies already there.
 */
#include "testing/example_input.h"

#include <filesystem>

#ifndef TEST_EXAMPLES_DIR
#error "TEST_EXAMPLES_DIR must name the directory of the bundled example input"
#endif

namespace test_support {

std::string examples_dir() {
  // TEST_EXAMPLES_DIR is expanded here as a string, and the build stops at the #error above when
  // it is not defined.
  return TEST_EXAMPLES_DIR;
}

void place_example_input(const std::string& dir) {
  for (const char* name : {"seq_d.in", "seq_t.in"}) {
    std::filesystem::copy_file(examples_dir() + "/" + name, dir + "/" + name,
                               std::filesystem::copy_options::skip_existing);
  }
}

}  // namespace test_support
