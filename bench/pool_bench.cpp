// pool_bench: the pool of workers (communicate/pool.h) timed from inside,
// on the public interface alone, with the benchmark population (100 jobs of
// 20 values) and 5 workers of the program "torvo" (the benchmark worker on
// the benchmark virtual machine's ep=).
//
//   pool_bench warm N         opens the pool, evaluates once to have every
//                             worker up, then N times more, each timed;
//                             stderr: "pool open=<us> first=<us>
//                             warm=<median us> warm_min=<us> close=<us>"
//   pool_bench generations N  opens the pool, evaluates N times, closes:
//                             what an optimiser's run of N generations
//                             costs; stderr: "generations open=<us>
//                             evals=<us> close=<us> total=<us>"
//
// BENCH_ROUTE=direct opens the pool with the direct route (route setting),
// BENCH_PROGRAM=<name> with another worker program than "torvo",
// BENCH_CHUNK=<n> with up to n jobs a message (chunk setting; workers on the
// serve loop, such as "serve_torvo", take them), BENCH_STATUS=<HOST:PORT>
// with a status page there, which a client in this process asks for
// /api/status once a second while the pool runs (a page open in a browser
// polls as often).
//
// Every evaluation's results are checked against its jobs (the benchmark
// worker answers with the job's own values). Exit status 0; 1 when the pool
// fails, with its message; 2 when a result is wrong.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "communicate/pool.h"
#include "population.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kValues = bench::kPopulation * bench::kValuesPerJob;

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

std::vector<double> inputs(kValues);
std::vector<double> results(kValues);

communicate::Pool pool;

void check(const communicate::Status& status) {
  if (status) return;
  std::fprintf(stderr, "pool_bench: %s\n", status.message().c_str());
  std::exit(1);
}

// Asks the status page at `url` (http://127.0.0.1:PORT/?token=T) for
// /api/status once a second until `stop`, reading each answer whole.
void poll_status(const std::string& url, const std::atomic<bool>& stop) {
  const std::size_t colon = url.find(':', 7);
  const int port = std::atoi(url.c_str() + colon + 1);
  const std::string request = "GET /api/status?token=" + url.substr(url.find("token=") + 6) +
                              " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  while (!stop) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char buffer[65536];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    ::close(fd);
    for (int i = 0; i < 100 && !stop; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void evaluate() {
  std::int32_t m = 0;
  check(pool.evaluate(inputs, bench::kPopulation, bench::kValuesPerJob, results, 0, m));
  if (m != bench::kValuesPerJob || results != inputs) {
    std::fprintf(stderr, "pool_bench: results differ from the jobs\n");
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 ||
      (std::strcmp(argv[1], "warm") != 0 && std::strcmp(argv[1], "generations") != 0)) {
    std::fprintf(stderr, "usage: pool_bench warm|generations N\n");
    return 64;
  }
  const bool warm = std::strcmp(argv[1], "warm") == 0;
  const int n = std::max(1, std::atoi(argv[2]));
  for (int k = 1; k <= kValues; ++k)
    inputs[static_cast<std::size_t>(k - 1)] = bench::plistin_value(k);
  communicate::PoolSettings settings;
  settings.workers = bench::kWorkers;
  const char* route = std::getenv("BENCH_ROUTE");
  if (route != nullptr && std::strcmp(route, "direct") == 0) {
    settings.route = communicate::PoolRoute::direct;
  }
  if (const char* program = std::getenv("BENCH_PROGRAM")) settings.program = program;
  if (const char* chunk = std::getenv("BENCH_CHUNK")) settings.chunk = std::atoi(chunk);
  if (const char* status = std::getenv("BENCH_STATUS")) settings.status = status;

  const auto t0 = Clock::now();
  check(pool.open(settings));
  const auto t1 = Clock::now();
  if (!warm) {
    for (int i = 0; i < n; ++i) evaluate();
    const auto t2 = Clock::now();
    check(pool.close());
    const auto t3 = Clock::now();
    std::fprintf(stderr, "generations open=%.1f evals=%.1f close=%.1f total=%.1f\n", micros(t0, t1),
                 micros(t1, t2), micros(t2, t3), micros(t0, t3));
    return 0;
  }
  std::atomic<bool> stop{false};
  std::thread poller;
  if (settings.status) poller = std::thread(poll_status, pool.status_url(), std::cref(stop));
  evaluate();
  const auto t2 = Clock::now();
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto a = Clock::now();
    evaluate();
    times.push_back(micros(a, Clock::now()));
  }
  const auto t3 = Clock::now();
  stop = true;
  if (poller.joinable()) poller.join();
  check(pool.close());
  const auto t4 = Clock::now();
  std::sort(times.begin(), times.end());
  std::fprintf(stderr, "pool open=%.1f first=%.1f warm=%.1f warm_min=%.1f close=%.1f\n",
               micros(t0, t1), micros(t1, t2), times[times.size() / 2], times.front(),
               micros(t3, t4));
  return 0;
}
