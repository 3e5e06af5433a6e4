#include "driver/long_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "driver/driver.h"

namespace driver {

void begin_run(const Options& options) {
  if (options.directory && ::chdir(options.directory->c_str()) != 0) {
    refuse({"-C " + *options.directory + ": cannot change into it: " + std::strerror(errno)});
  }
}

void end_run() {}

}  // namespace driver
