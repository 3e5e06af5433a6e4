// pool_cpp_master: a master on the pool's C++ interface (communicate/pool.h,
// the class Pool), for the tests of the pool. It takes the steps of
// pool_c_master (tests/programs/pool_c_master.c) and prints the same lines,
// and three more steps:
//   drop    the Pool object goes out of scope without close -> "drop"
//   move    the last Pool object is moved into a new one and back -> "move"
//   version communicate::version() -> "version <text>"
// Every "open" makes a new Pool object; the ones before it live on (a
// second open while one is open is refused: one pool at a time).
#include <pvm3.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "communicate/contract.h"
#include "communicate/pool.h"

namespace {

using communicate::Pool;
using communicate::Status;

std::vector<std::string> split(const std::string& arg) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = arg.find(':', at);
    fields.push_back(arg.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return fields;
    at = end + 1;
  }
}

void report(const char* step, const Status& status) {
  std::printf("%s %d\n", step, static_cast<int>(status.code()));
  if (!status) std::printf("message: %s\n", status.message().c_str());
}

std::list<Pool> pools;  // the pools opened, the last one in use
int evaluations = 0;
std::vector<double> inputs(COMM_MAX_VALUES);
std::vector<double> results(COMM_MAX_VALUES);

void open_pool(const std::vector<std::string>& f) {
  communicate::PoolSettings settings;
  settings.program = f[1];
  settings.workers = std::atoi(f[2].c_str());
  settings.respawn = std::atoi(f[3].c_str()) != 0;
  if (f[4] != "-") settings.journal = f[4];
  if (f[5] != "-") settings.job_log = f[5];
  if (f.size() > 6) settings.job_timeout = std::atof(f[6].c_str());
  const Status status = pools.emplace_back().open(settings);
  if (!status) pools.pop_back();
  report("open", status);
}

void evaluate(const std::vector<std::string>& f) {
  const std::int32_t n = std::atoi(f[1].c_str());
  const std::int32_t k = std::atoi(f[2].c_str());
  const std::int32_t c = std::atoi(f[3].c_str());
  const double delay = std::atof(f[4].c_str());
  const std::int32_t rows = f.size() > 5 ? std::atoi(f[5].c_str()) : c;
  ++evaluations;
  std::fill(inputs.begin(), inputs.end(), 0.0);
  for (std::int32_t p = 0; k >= 5 && p < n && std::int64_t{p + 1} * k <= COMM_MAX_VALUES; ++p) {
    const auto at = static_cast<std::size_t>(p) * static_cast<std::size_t>(k);
    inputs[at] = delay;
    inputs[at + 1] = 1000.0 * evaluations + p + 1;
    inputs[at + 2] = c;
  }
  std::int32_t m = 0;
  const std::int64_t reach = std::int64_t{n} * rows;
  const auto capacity =
      static_cast<std::size_t>(std::clamp<std::int64_t>(reach, 0, COMM_MAX_VALUES));
  const Status status =
      pools.empty() ? Status{communicate::StatusCode::not_open, "no pool"}
                    : pools.back().evaluate(inputs, n, k, {results.data(), capacity}, rows, m);
  bool ok = true;
  for (std::int32_t p = 0; status && p < n; ++p) {
    const double* r = results.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(rows);
    const double id = 1000.0 * evaluations + p + 1;
    if (m >= 1 && r[0] != id) ok = false;
    for (std::int32_t j = 2; j < m; ++j) ok = ok && r[j] == id * 1000.0 + j + 1;
  }
  std::printf("eval %d %d m=%d results=%s\n", evaluations, static_cast<int>(status.code()), m,
              ok ? "ok" : "bad");
  if (!status) std::printf("message: %s\n", status.message().c_str());
}

void kill_worker() {
  pvmtaskinfo* tasks = nullptr;
  int ntask = 0;
  const int me = pvm_mytid();
  int lowest = -1;
  int pid = 0;
  if (pvm_tasks(0, &ntask, &tasks) < 0) {
    std::printf("kill failed\n");
    return;
  }
  for (int i = 0; i < ntask; ++i) {
    if (tasks[i].ti_ptid == me && (lowest < 0 || tasks[i].ti_tid < lowest)) {
      lowest = tasks[i].ti_tid;
      pid = tasks[i].ti_pid;
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  std::printf("kill %d\n", lowest);
}

}  // namespace

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    const std::vector<std::string> f = split(argv[a]);
    if (f[0] == "open" && f.size() >= 6) {
      open_pool(f);
    } else if (f[0] == "eval" && f.size() >= 5) {
      evaluate(f);
    } else if (f[0] == "kill") {
      kill_worker();
    } else if (f[0] == "close") {
      report("close", pools.empty() ? Status{communicate::StatusCode::not_open, "no pool"}
                                    : pools.back().close());
    } else if (f[0] == "move") {
      if (!pools.empty()) {
        Pool moved(std::move(pools.back()));
        pools.back() = std::move(moved);
      }
      std::printf("move\n");
    } else if (f[0] == "version") {
      std::printf("version %s\n", communicate::version());
    } else if (f[0] == "drop") {
      if (!pools.empty()) pools.pop_back();
      std::printf("drop\n");
    } else {
      std::printf("unknown step %s\n", argv[a]);
    }
    std::fflush(stdout);
  }
  return 0;
}
