// host_capacity: how many tasks one host's pvmd holds before it ends.
//
// Debian's pvmd 3.4.6 waits on its tasks' sockets with select(), and ends
// ("bit out of range 0 - FD_SETSIZE on fd_set") when a descriptor passes
// FD_SETSIZE, taking its virtual machine with it. This program starts a
// private one-host virtual machine (its daemon is sacrificed), spawns the
// benchmark worker (bin/benchworkers/torvo, which waits for its task-id
// list) on the own host in steps of STEP tasks, asks the daemon after each
// step whether it is still there, and prints the last count it held and
// the one at which it ended, with the daemon's last words.
//
//   host_capacity WORKERS_DIR [STEP [MOST]]      (defaults 25, 1200)
#include <pvm3.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/private_vm.h"

namespace {

// The daemon answers while pvm_config does; a dead one makes libpvm3 fail.
bool daemon_answers() {
  int nhost = 0;
  int narch = 0;
  pvmhostinfo* hosts = nullptr;
  return pvm_config(&nhost, &narch, &hosts) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: host_capacity WORKERS_DIR [STEP [MOST]]\n");
    return 64;
  }
  const int step = argc > 2 ? std::max(1, std::atoi(argv[2])) : 25;
  const int most = argc > 3 ? std::atoi(argv[3]) : 1200;
  const test_support::TempDir dir("host_capacity");
  char* workers = ::realpath(argv[1], nullptr);
  if (workers == nullptr) {
    std::fprintf(stderr, "host_capacity: no directory %s\n", argv[1]);
    return 64;
  }
  test_support::PrivateVm vm(
      test_support::VmOptions{workers, dir.path(), {{"TORVO_OUT", dir.file("out")}}});
  std::free(workers);
  if (!vm.ok()) {
    std::fprintf(stderr, "host_capacity: %s\n", vm.error().c_str());
    return 1;
  }
  pvm_setopt(PvmAutoErr, 0);
  if (pvm_mytid() < 0) {
    std::fprintf(stderr, "host_capacity: cannot join the virtual machine\n");
    return 1;
  }
  char task[] = "torvo";
  std::vector<int> tids(static_cast<std::size_t>(step));
  int held = 1;  // this program is a task of the daemon too
  int ended_at = 0;
  while (held < most) {
    const int started = pvm_spawn(task, nullptr, PvmTaskDefault, nullptr, step, tids.data());
    if (started < 0 || (started < step && held == 1)) {
      std::fprintf(stderr, "host_capacity: the first spawn failed (%d, %d)\n", started, tids[0]);
      return 1;
    }
    // Give the new tasks time to connect to the daemon (each one's socket
    // is a descriptor of the daemon's).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (started < step || !daemon_answers()) {
      ended_at = held + step;
      break;
    }
    held += started;
    std::printf("host_capacity: %d tasks held\n", held);
    std::fflush(stdout);
  }
  if (ended_at == 0) {
    std::printf("host_capacity: the daemon held %d tasks (the most asked for)\n", held);
  } else {
    std::printf("host_capacity: the daemon held %d tasks and ended at most %d tasks in\n", held,
                ended_at);
    const std::string log =
        test_support::read_file(vm.tmp_dir() + "/pvml." + std::to_string(::getuid())).value_or("");
    const std::size_t last = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
    std::printf("host_capacity: its log ends: %s",
                log.substr(last == std::string::npos ? 0 : last + 1).c_str());
  }
  return 0;
}
