// The status page (communicate/run/status_server.h, status_board.h): its
// address, who may look, what it answers to bad and hostile clients, and
// that it ends with the run; then the master with --status on a private
// virtual machine: the same output as without, a refused port before
// anything starts, and a run watched while it goes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "communicate/pool.h"
#include "run/status_board.h"
#include "run/status_server.h"
#include "run/watch.h"
#include "support/work_support.h"
#include "testing/example_input.h"

namespace {

using communicate::StatusBoard;
using communicate::StatusCode;
using communicate::StatusServer;
using Clock = std::chrono::steady_clock;

// A port of the loopback address that a listener of the test's holds until
// it is released (or goes out of scope); port 0 when none could be taken.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* const at = reinterpret_cast<sockaddr*>(&address);
    if (fd_ >= 0 && ::bind(fd_, at, sizeof address) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, at, &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort() { release(); }
  std::int32_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::int32_t port_ = 0;
};

// Threads of this process now.
std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int connect_to(std::int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends what it can of `bytes` (a server may close before it took them all).
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the peer sends until it closes (or `limit` passes: a safety
// net, no test depends on it).
std::string read_to_end(int fd, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  char buffer[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// One exchange on a connection of its own: the raw answer ("" when the
// server closed without one).
std::string ask(std::int32_t port, std::string_view request) {
  const int fd = connect_to(port);
  if (fd < 0) return "no connection";
  send_all(fd, request);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// The status code of an HTTP answer, 0 for none.
int code_of(const std::string& answer) {
  static const std::regex status_line("^HTTP/1\\.[01] ([0-9]{3}) ");
  std::smatch m;
  return std::regex_search(answer, m, status_line) ? std::stoi(m[1]) : 0;
}

std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers +
         "\r\n";
}

// A board with a run on it (three workers, one busy, one job done) and a
// server showing it.
struct Page {
  communicate::RunWatch watch;
  StatusBoard board;
  StatusServer server;
  std::string token;

  Page() {
    board.open("secret_program", 1);
    const std::vector<communicate::TaskId> tids = {0x40001, 0x40002, 0x40003};
    board.start(tids);
    board.begun(1, 10);
    board.started(0, 0x40001, 1, 1);
    board.started(1, 0x40002, 1, 2);
    board.ended(0, 1, 1, communicate::JobOutcome::done, 0.0, "here");
    board.tick(watch, true);
  }
  bool open(const std::string& address = "127.0.0.1:0") {
    const communicate::Status status = server.open(address, board);
    if (!status) {
      ADD_FAILURE() << status.message();
      return false;
    }
    const std::string& url = server.url();
    token = url.substr(url.find("token=") + 6);
    return true;
  }
};

// ---- The address ----

TEST(StatusAddress, HostAndPortOrARefusal) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::int32_t port;
  };
  const Case cases[] = {
      {"8080", true, "127.0.0.1", 8080},
      {":0", true, "127.0.0.1", 0},
      {"0.0.0.0:1", true, "0.0.0.0", 1},
      {"[::1]:80", true, "::1", 80},
      {"node7:65535", true, "node7", 65535},
      {"", false, "", 0},
      {"x", false, "", 0},
      {":", false, "", 0},
      {"1.2.3.4:", false, "", 0},
      {"host:65536", false, "", 0},
      {"::1:80", false, "", 0},
      {"a b:1", false, "", 0},
      {"h:-1", false, "", 0},
      {"h:123456", false, "", 0},
      {"h/x:1", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    std::int32_t port = -1;
    const communicate::Status status = communicate::parse_status_address(c.text, host, port);
    EXPECT_EQ(status.ok(), c.ok) << status.message();
    if (!c.ok) {
      EXPECT_EQ(status.code(), StatusCode::bad_settings);
      continue;
    }
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(StatusAddress, APortInUseIsRefusedWithItsStatus) {
  TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  const std::int32_t port = taken.port();
  const std::size_t before = threads();
  Page page;
  const communicate::Status status =
      page.server.open("127.0.0.1:" + std::to_string(port), page.board);
  EXPECT_EQ(status.code(), StatusCode::status_page_refused);
  EXPECT_NE(status.message().find("in use"), std::string::npos) << status.message();
  EXPECT_FALSE(page.server.is_open());
  EXPECT_EQ(threads(), before);
  taken.release();
  // Nor can a second page take the port of a first one.
  Page first;
  ASSERT_TRUE(first.open());
  Page second;
  EXPECT_EQ(
      second.server.open("127.0.0.1:" + std::to_string(first.server.port()), second.board).code(),
      StatusCode::status_page_refused);
}

TEST(StatusAddress, TheListeningSocketIsNotInheritedByPrograms) {
  Page page;
  ASSERT_TRUE(page.open());
  // A child that keeps only what survives exec: the port is not among its
  // descriptors.
  const test_support::RunResult r = test_support::run_program(
      {"/bin/sh", "-c", "ls -l /proc/self/fd | grep -c socket || true"}, ".");
  EXPECT_EQ(r.out, "0\n") << r.out;
}

// ---- Who may look, and bad requests ----

TEST(StatusServer, AnswersOnlyWithTheTokenAndSurvivesBadRequests) {
  Page page;
  ASSERT_TRUE(page.open());
  const std::string& t = page.token;
  ASSERT_EQ(t.size(), 32u);  // 128 bits in hex
  EXPECT_TRUE(page.server.url().starts_with("http://127.0.0.1:")) << page.server.url();
  std::string wrong = t;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string big(1 << 20, 'a');
  struct Case {
    std::string name;
    std::string request;
    int code;  // 0: no answer, or any code but 200
  };
  const std::vector<Case> cases = {
      {"no token", get("/api/status"), 403},
      {"no token, the page", get("/"), 403},
      {"a wrong token of the same length", get("/api/status?token=" + wrong), 403},
      {"the token and more", get("/api/status?token=" + t + "0"), 403},
      {"an empty token", get("/api/status?token="), 403},
      {"a wrong bearer", get("/api/status", "Authorization: Bearer " + wrong + "\r\n"), 403},
      {"the token but not as a bearer", get("/api/status", "Authorization: Basic " + t + "\r\n"),
       403},
      {"an unknown path without the token", get("/etc/passwd"), 403},
      {"an unknown path with the token", get("/etc/passwd?token=" + t), 404},
      {"a path around the root", get("/../api/status?token=" + t), 0},
      {"POST", "POST /api/status?token=" + t + " HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 0},
      {"a header of 1 MB", get("/api/status?token=" + t, "X-Big: " + big + "\r\n"), 0},
      {"headers of 1 MB",
       get("/api/status?token=" + t,
           [&] {
             std::string lines;
             for (int i = 0; i < 16384; ++i)
               lines += "X-" + std::to_string(i) + ": " + big.substr(0, 56) + "\r\n";
             return lines;
           }()),
       0},
      {"a request line of 1 MB", get("/api/status?token=" + t + "&x=" + big), 0},
      {"bytes that are not HTTP",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(4000, '\xff') +
           "\r\n\r\n",
       0},
      {"a body of 1 MB",
       "POST /api/status?token=" + t +
           " HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = ask(page.server.port(), c.request);
    const int code = code_of(answer);
    if (c.code != 0) {
      EXPECT_EQ(code, c.code) << answer.substr(0, 200);
    } else {
      EXPECT_NE(code, 200) << answer.substr(0, 200);
    }
    // Nothing of the run in a refusal.
    for (const char* secret : {"secret_program", "workers", "jobs_done", "task"}) {
      EXPECT_EQ(answer.find(secret), std::string::npos)
          << secret << " in " << answer.substr(0, 300);
    }
    // The server goes on answering.
    EXPECT_EQ(code_of(ask(page.server.port(), get("/api/status?token=" + t))), 200);
  }
}

TEST(StatusServer, TheTokenOpensThePageAndTheApi) {
  Page page;
  ASSERT_TRUE(page.open());
  const std::string& t = page.token;
  const std::string page_html = ask(page.server.port(), get("/?token=" + t));
  EXPECT_EQ(code_of(page_html), 200);
  EXPECT_NE(page_html.find("<canvas id=\"timeline\""), std::string::npos);
  // Nothing fetched from elsewhere.
  EXPECT_EQ(page_html.find("http://"), std::string::npos);
  EXPECT_EQ(page_html.find("https://"), std::string::npos);
  const std::string status =
      ask(page.server.port(), get("/api/status", "Authorization: Bearer " + t + "\r\n"));
  EXPECT_EQ(code_of(status), 200);
  for (const char* part :
       {"\"program\":\"secret_program\"", "\"state\":\"busy\"", "\"state\":\"starting\"",
        "\"jobs_done\":1", "\"waiting\":", "\"running\":1", "\"failed\":0"}) {
    EXPECT_NE(status.find(part), std::string::npos) << part << " in " << status;
  }
  const std::string events = ask(page.server.port(), get("/api/events?since=0&token=" + t));
  EXPECT_NE(events.find("3 workers started"), std::string::npos) << events;
  const std::string later = ask(page.server.port(), get("/api/events?since=1000&token=" + t));
  EXPECT_EQ(later.find("workers started"), std::string::npos) << later;
  const std::string spans = ask(page.server.port(), get("/api/timeline?token=" + t));
  EXPECT_NE(spans.find("\"done\"]"), std::string::npos) << spans;
}

// ---- Hostile clients and the end of the run ----

TEST(StatusServer, SilentConnectionsNeitherPileUpThreadsNorHoldTheEnd) {
  const std::size_t before = threads();
  Page page;
  ASSERT_TRUE(page.open());
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(page.server.port());
    if (fd >= 0) silent.push_back(fd);
  }
  EXPECT_EQ(silent.size(), 200u);
  // The server's threads are bounded whatever the connections.
  EXPECT_LE(threads(), before + 1 + 8);
  const auto start = Clock::now();
  page.server.close();
  // Generous: the end waits for no client.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(threads(), before);
  for (const int fd : silent) {
    EXPECT_EQ(read_to_end(fd, std::chrono::seconds(10)), "");
    ::close(fd);
  }
}

TEST(StatusServer, AClientThatReadsNothingDoesNotKeepOthersOutOrHoldTheEnd) {
  const std::size_t before = threads();
  Page page;
  ASSERT_TRUE(page.open());
  const int greedy = connect_to(page.server.port());
  ASSERT_GE(greedy, 0);
  std::string requests;
  const std::string one = "GET /?token=" + page.token + " HTTP/1.1\r\nHost: x\r\n\r\n";
  while (requests.size() < (4u << 20)) requests += one;
  std::thread sender([&] { send_all(greedy, requests); });
  // Another client is served all the same.
  EXPECT_EQ(code_of(ask(page.server.port(), get("/api/status?token=" + page.token))), 200);
  page.server.close();
  ::shutdown(greedy, SHUT_RDWR);
  sender.join();
  ::close(greedy);
  EXPECT_EQ(threads(), before);
}

TEST(StatusServer, TheRunEndsWhileAClientIsConnected) {
  const std::size_t before = threads();
  Page page;
  ASSERT_TRUE(page.open());
  const int half = connect_to(page.server.port());
  ASSERT_GE(half, 0);
  send_all(half, "GET /api/sta");
  const int idle = connect_to(page.server.port());
  send_all(idle, get("/api/status?token=" + page.token).substr(0, 20));
  page.server.close();
  EXPECT_EQ(threads(), before);
  EXPECT_EQ(read_to_end(half, std::chrono::seconds(10)), "");
  ::close(half);
  ::close(idle);
  // Nothing listens any more.
  EXPECT_EQ(ask(page.server.port(), get("/")), "no connection");
}

// A run directory with the example input on a virtual machine of its own.
struct StatusRun : work_test::WorkerBed {
  StatusRun() : WorkerBed("statusmaster", {}, {}, test_support::bin_dir(), "TORVO_OUT") {
    test_support::place_example_input(dir.path());
  }
};

// ---- A pool with a page ----

TEST(PoolStatus, ThePageEndsWithThePoolAndAPortInUseStartsNothing) {
  StatusRun bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const std::string program = test_support::bin_dir() + "/torvo";
  const std::size_t before = threads();
  std::int32_t port = 0;
  {
    communicate::PoolSettings settings;
    settings.program = program;
    settings.workers = 2;
    settings.status = "127.0.0.1:0";
    communicate::Pool pool;
    ASSERT_TRUE(pool.open(settings));
    const std::string url = pool.status_url();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    port = std::stoi(url.substr(17));
    // A second pool on the same port is refused before it starts a worker.
    communicate::PoolSettings same = settings;
    const std::string taken = "127.0.0.1:" + std::to_string(port);
    same.status = taken;
    communicate::Pool refused;
    EXPECT_EQ(refused.open(same).code(), StatusCode::status_page_refused);
    EXPECT_FALSE(refused.is_open());
    EXPECT_EQ(refused.workers(), 0);

    std::vector<double> inputs;
    for (int i = 0; i < 6 * 10; ++i) inputs.insert(inputs.end(), {1000.0 + i, 1.0});
    std::vector<double> results(6 * 40);
    std::int32_t m = 0;
    ASSERT_TRUE(pool.evaluate(inputs, 6, 20, results, 40, m));
    const std::string json = pool.status_json();
    EXPECT_NE(json.find("\"done\":6"), std::string::npos) << json;
    EXPECT_NE(json.find("\"state\":\"idle\""), std::string::npos) << json;
    EXPECT_EQ(code_of(ask(port, get("/api/status?token=" + url.substr(url.find("token=") + 6)))),
              200);
    // A client connected, silent, as the pool closes.
    const int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(pool.close());
    EXPECT_EQ(read_to_end(silent, std::chrono::seconds(10)), "");
    ::close(silent);
    EXPECT_EQ(pool.status_url(), "");
  }
  EXPECT_EQ(threads(), before);
  EXPECT_EQ(ask(port, get("/")), "no connection");
}

// ---- The master with --status ----

TEST(MasterStatus, OutputAndFort1AreThoseOfARunWithoutThePage) {
  StatusRun plain;
  ASSERT_TRUE(plain.vm.ok()) << plain.vm.error();
  const test_support::RunResult without = plain.run_master(std::chrono::seconds(120));
  StatusRun watched;
  ASSERT_TRUE(watched.vm.ok()) << watched.vm.error();
  const test_support::RunResult with =
      watched.run_master(std::chrono::seconds(120), {"--status", "127.0.0.1:0"});
  EXPECT_EQ(without.exit_status, 0) << without.err;
  EXPECT_EQ(with.exit_status, 0) << with.err;
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(watched.fort1(), plain.fort1());
  EXPECT_TRUE(std::regex_search(
      with.err,
      std::regex("(^|\n)status page: http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]{32}\n")))
      << with.err;
  EXPECT_EQ(without.err.find("status page"), std::string::npos);
}

TEST(MasterStatus, APortInUseRefusesTheRunBeforeAnythingStarts) {
  StatusRun bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  const std::string port = std::to_string(taken.port());
  for (const std::string& option : {"127.0.0.1:" + port, port}) {
    SCOPED_TRACE(option);
    const test_support::RunResult r =
        bed.run_master(std::chrono::seconds(60), {"--status", option});
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("status page: http"), std::string::npos) << r.err;
    // No worker was started.
    EXPECT_TRUE(work_test::task_files(bed.out, "torvo_std").empty());
  }
  taken.release();
  const test_support::RunResult bad = bed.run_master(std::chrono::seconds(60), {"--status", "x"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.out, "");
}

}  // namespace
