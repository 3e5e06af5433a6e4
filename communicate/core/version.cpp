// The library's version (communicate/version.h), in C and C++: the numbers
// it was compiled with, as one text.
#include "communicate/version.h"

#define COMM_VERSION_TEXT(major, minor, patch) #major "." #minor "." #patch
#define COMM_VERSION_OF(major, minor, patch) COMM_VERSION_TEXT(major, minor, patch)

namespace communicate {

const char* version() noexcept {
  return COMM_VERSION_OF(COMM_VERSION_MAJOR, COMM_VERSION_MINOR, COMM_VERSION_PATCH);
}

}  // namespace communicate

extern "C" const char* comm_version(void) {
  return communicate::version();
}
