// chunk_farm: a process pool without PVM, the yardstick of the pool's
// chunks: 5 worker processes forked once, each on a socketpair of its own,
// the benchmark population of 100 jobs of 20 values handed out in chunks of
// C jobs (one outstanding chunk per worker, the next chunk to the first
// worker that answers), each worker answering every job with its own
// values, as the benchmark torvo does. What a process pool with chunks on
// this machine costs (the kind of pool that Python's multiprocessing.Pool.map
// with a chunksize is, without Python's own cost per job).
//
//   chunk_farm C N     C jobs a chunk (1 .. 100), N timed passes over the
//                      100 jobs after one untimed pass; stderr:
//                      "chunkfarm chunk=<C> warm=<first us>
//                      warm_median=<us> warm_min=<us>"
//
// Messages: a chunk is int32 n, int32 k, n*k doubles; its results int32 n,
// then per job int32 k and k doubles (the layout of the serve loop's
// chunks). Exit status 0; 2 when a result is wrong; 1 when a system call
// fails.
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "population.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kValues = bench::kPopulation * bench::kValuesPerJob;

std::size_t u(long value) {
  return static_cast<std::size_t>(value);
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0) die("write");
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

// False at the end of the stream before the first byte.
bool read_all(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n == 0) return false;
    if (n < 0) die("read");
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A worker: answers chunks until its socket closes.
[[noreturn]] void work(int fd) {
  std::vector<double> in;
  std::vector<char> out;
  for (;;) {
    std::int32_t head[2];
    if (!read_all(fd, head, sizeof head)) ::_exit(0);
    const std::int32_t n = head[0];
    const std::int32_t k = head[1];
    in.resize(u(n) * u(k));
    if (!read_all(fd, in.data(), in.size() * sizeof(double))) ::_exit(1);
    out.resize(sizeof(std::int32_t) + u(n) * (sizeof(std::int32_t) + u(k) * sizeof(double)));
    char* at = out.data();
    std::memcpy(at, &n, sizeof n);
    at += sizeof n;
    for (std::int32_t j = 0; j < n; ++j) {
      std::memcpy(at, &k, sizeof k);
      at += sizeof k;
      std::memcpy(at, in.data() + u(j) * u(k), u(k) * sizeof(double));
      at += u(k) * sizeof(double);
    }
    write_all(fd, out.data(), out.size());
  }
}

struct Farm {
  std::array<int, bench::kWorkers> fd{};
  std::array<int, bench::kWorkers> first{};  // first job of the chunk a worker holds, -1 none
  std::array<int, bench::kWorkers> count{};
  std::vector<double> jobs = std::vector<double>(kValues);
  std::vector<double> results = std::vector<double>(kValues);
  int chunk = 20;
};

Farm farm;

void send_chunk(int worker, int first, int n) {
  const std::int32_t head[2] = {n, bench::kValuesPerJob};
  write_all(farm.fd[u(worker)], head, sizeof head);
  write_all(farm.fd[u(worker)], farm.jobs.data() + u(first) * u(head[1]),
            u(n) * u(head[1]) * sizeof(double));
  farm.first[u(worker)] = first;
  farm.count[u(worker)] = n;
}

void take_results(int worker) {
  std::int32_t n = 0;
  const int fd = farm.fd[u(worker)];
  if (!read_all(fd, &n, sizeof n) || n != farm.count[u(worker)]) {
    std::fprintf(stderr, "chunk_farm: a worker ended or answered %d jobs\n", n);
    std::exit(2);
  }
  for (int j = 0; j < n; ++j) {
    std::int32_t k = 0;
    read_all(fd, &k, sizeof k);
    if (k != bench::kValuesPerJob) std::exit(2);
    read_all(fd, farm.results.data() + u(farm.first[u(worker)] + j) * u(k), u(k) * sizeof(double));
  }
  farm.first[u(worker)] = -1;
}

// One pass over the 100 jobs.
void run_pass() {
  int next = 0;
  int busy = 0;
  for (int w = 0; w < bench::kWorkers && next < bench::kPopulation; ++w) {
    const int n = std::min(farm.chunk, bench::kPopulation - next);
    send_chunk(w, next, n);
    next += n;
    ++busy;
  }
  while (busy > 0) {
    fd_set ready;
    FD_ZERO(&ready);
    int top = 0;
    for (int w = 0; w < bench::kWorkers; ++w) {
      if (farm.first[u(w)] >= 0) {
        FD_SET(farm.fd[u(w)], &ready);
        top = std::max(top, farm.fd[u(w)] + 1);
      }
    }
    if (::select(top, &ready, nullptr, nullptr, nullptr) < 0) die("select");
    for (int w = 0; w < bench::kWorkers; ++w) {
      if (farm.first[u(w)] < 0 || !FD_ISSET(farm.fd[u(w)], &ready)) continue;
      take_results(w);
      --busy;
      if (next < bench::kPopulation) {
        const int n = std::min(farm.chunk, bench::kPopulation - next);
        send_chunk(w, next, n);
        next += n;
        ++busy;
      }
    }
  }
}

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: chunk_farm C N\n");
    return 64;
  }
  farm.chunk = std::clamp(std::atoi(argv[1]), 1, bench::kPopulation);
  const int passes = std::max(1, std::atoi(argv[2]));
  for (int k = 1; k <= kValues; ++k) farm.jobs[u(k - 1)] = bench::plistin_value(k);
  for (int w = 0; w < bench::kWorkers; ++w) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) die("socketpair");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      for (int v = 0; v < w; ++v) ::close(farm.fd[u(v)]);
      ::close(pair[0]);
      work(pair[1]);
    }
    ::close(pair[1]);
    farm.fd[u(w)] = pair[0];
    farm.first[u(w)] = -1;
  }
  run_pass();
  std::vector<double> times;
  for (int i = 0; i < passes; ++i) {
    std::fill(farm.results.begin(), farm.results.end(), 0.0);
    const auto a = Clock::now();
    run_pass();
    times.push_back(micros(a, Clock::now()));
    if (farm.results != farm.jobs) {
      std::fprintf(stderr, "chunk_farm: results differ from the jobs\n");
      return 2;
    }
  }
  for (int w = 0; w < bench::kWorkers; ++w) ::close(farm.fd[u(w)]);
  while (::wait(nullptr) > 0) {
  }
  const double first = times.front();
  std::sort(times.begin(), times.end());
  std::fprintf(stderr, "chunkfarm chunk=%d warm=%.1f warm_median=%.1f warm_min=%.1f\n", farm.chunk,
               first, times[times.size() / 2], times.front());
  return 0;
}
