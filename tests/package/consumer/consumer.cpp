// Includes the library's C++ headers and names what they declare. With the
// argument vm: starts a private virtual machine (communicate/vm.h), spawns
// one torvo by its bare name, prints the path of the program that runs as
// that task on standard output, and ends it.
#include <pvm3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "communicate/pool.h"
#include "communicate/status.h"
#include "communicate/vm.h"

namespace {

// The program that task `tid` runs, once it runs one of its own.
std::string program_of(int tid) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    int ntask = 0;
    pvmtaskinfo* tasks = nullptr;
    if (pvm_tasks(0, &ntask, &tasks) >= 0) {
      for (int i = 0; i < ntask; ++i) {
        if (tasks[i].ti_tid != tid) continue;
        std::array<char, 4096> path{};
        const std::string link = "/proc/" + std::to_string(tasks[i].ti_pid) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), path.data(), path.size() - 1);
        const std::string exe(path.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        if (exe.ends_with("/torvo")) return exe;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "vm") {
    const communicate::Status status;
    communicate::VmRequest request;
    request.exports.push_back("TORVO_OUT");
    std::printf("%s %zu\n", std::string(status.name()).c_str(), request.exports.size());
    return status.ok() ? 0 : 1;
  }
  communicate::VmRequest request;
  request.private_vm = true;
  std::string program = "torvo";
  const communicate::Status status = communicate::prepare_vm(request, program);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    return 1;
  }
  int tid = 0;
  if (pvm_spawn(program.data(), nullptr, PvmTaskDefault, nullptr, 1, &tid) != 1) {
    std::fprintf(stderr, "torvo did not start (%d)\n", tid);
    communicate::release_vm();
    return 1;
  }
  std::printf("%s\n", program_of(tid).c_str());
  pvm_kill(tid);
  communicate::release_vm();
  return 0;
}
