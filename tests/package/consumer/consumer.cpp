// Includes the library's C++ headers and names what they declare.
#include <cstdio>

#include "communicate/pool.h"
#include "communicate/status.h"
#include "communicate/vm.h"

int main() {
  communicate::VmRequest request;
  request.exports.push_back("TORVO_OUT");
  const communicate::Status status;
  std::printf("%s %zu\n", std::string(status.name()).c_str(), request.exports.size());
  return status.ok() ? 0 : 1;
}
