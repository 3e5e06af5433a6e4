// Test support: the bundled example input (examples/seq_d.in and
// examples/seq_t.in, 8 individuals), which the end-to-end tests run the
// master on.
#pragma once

#include <string>

namespace test_support {

// The directory of the bundled example input, from the build.
std::string examples_dir();

// Copies the example's seq_d.in and seq_t.in into `dir`, leaving alone a
// file of that name already there (a test that spoils the directory after
// placing the input places it again harmlessly). Throws
// std::filesystem::filesystem_error when a copy fails.
void place_example_input(const std::string& dir);

}  // namespace test_support
