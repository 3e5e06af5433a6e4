// The status page's server (run/status_server.h).
#include "run/status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "run/clock.h"

namespace communicate {
namespace {

using nlohmann::json;

constexpr std::size_t kServerThreads = 8;  // connections served at once
constexpr time_t kReadSeconds = 2;         // a read that waits longer gives up
constexpr time_t kWriteSeconds = 2;        // so does a write
constexpr time_t kKeepAliveSeconds = 1;    // an idle connection is closed then
constexpr std::size_t kRequestsPerConnection = 100;
constexpr std::size_t kMostBody = 1024;  // the page takes no bodies
constexpr std::size_t kTokenBytes = 16;  // 128 bits
constexpr auto kStartWait = std::chrono::seconds(10);

Status refused(std::string message) {
  return {StatusCode::status_page_refused, std::move(message)};
}

// The token: kTokenBytes from the kernel's random source, in hex.
bool draw_token(std::string& token) {
  std::array<unsigned char, kTokenBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  token.clear();
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return true;
}

// Equal texts, in a time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view token) {
  unsigned char differ = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    differ |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return differ == 0;
}

std::int64_t since_of(const httplib::Request& req) {
  if (!req.has_param("since")) return 0;
  const std::string text = req.get_param_value("since");
  char* end = nullptr;
  errno = 0;
  const long long since = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || since < 0) return 0;
  return since;
}

const char* outcome_name(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::done:
      return "done";
    case JobOutcome::lost:
      return "lost";
    case JobOutcome::failed:
      return "failed";
    case JobOutcome::timeout:
      return "timeout";
    case JobOutcome::late:
      return "late";
    case JobOutcome::interrupted:
      return "interrupted";
    case JobOutcome::cancelled:
      return "cancelled";
  }
  return "?";
}

// Rounded to milliseconds: the page needs no more.
double ms(double seconds) {
  return static_cast<double>(static_cast<std::int64_t>(seconds * 1000.0 + 0.5)) / 1000.0;
}

// The host to name in the page's address: a wildcard address names this
// host, an IPv6 address goes in brackets.
std::string url_host(const std::string& host) {
  if (host == "0.0.0.0" || host == "::") {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

// How long one request may take, from the wait for its first byte to the
// last byte of its answer: a client that trickles bytes, or reads its
// answer a byte at a time, is cut off then.
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr std::size_t kMostRequestBytes = 64 * 1024;  // request line and headers
constexpr std::size_t kReadBuffer = 4096;

// A connection as the HTTP library reads and writes it, within bounds: at
// most kMostRequestBytes read per request, nothing after its deadline,
// every wait at most the read or write timeout.
class BoundedStream final : public httplib::Stream {
 public:
  explicit BoundedStream(int fd) : fd_(fd) {}

  // The next request begins: its budget and its deadline.
  void next_request() {
    budget_ = kMostRequestBytes;
    deadline_ = std::chrono::steady_clock::now() + kRequestTime;
  }
  // Whether a byte comes within `seconds` (one already buffered counts).
  bool waits_for_data(time_t seconds) const {
    if (begin_ < end_) return true;
    pollfd p{fd_, POLLIN, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, static_cast<int>(seconds) * 1000);
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

  bool is_readable() const override {
    return begin_ < end_ ||
           (!past_deadline() && ready(POLLIN, static_cast<int>(kReadSeconds) * 1000));
  }
  bool is_writable() const override {
    return !past_deadline() && ready(POLLOUT, static_cast<int>(kWriteSeconds) * 1000);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0 || past_deadline()) return -1;
    if (begin_ == end_) {
      if (!ready(POLLIN, static_cast<int>(kReadSeconds) * 1000)) return -1;
      ssize_t n = 0;
      do {
        n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min({size, end_ - begin_, budget_});
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool past_deadline() const { return std::chrono::steady_clock::now() > deadline_; }
  bool ready(short events, int ms) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline_ - std::chrono::steady_clock::now())
                          .count();
    const int wait = static_cast<int>(std::clamp<long long>(left, 0, ms));
    pollfd p{fd_, events, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, wait);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
  template <class Get>
  void address_of(Get get, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      port = ntohs(in->sin6_port);
    }
    ip = text;
  }

  int fd_;
  std::array<char, kReadBuffer> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t budget_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
};

// The HTTP library's server, its connections served through BoundedStream
// and known, so that close can shut them.
class BoundedServer final : public httplib::Server {
 public:
  // Shuts every connection open now and those still to be served.
  void shut_connections() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) {
        ::close(sock);
        return false;
      }
      open_.push_back(sock);
    }
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    // An answer's head and body go out at once, without waiting for the
    // client's acknowledgement of the head.
    const int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    BoundedStream stream(sock);
    bool served = false;
    for (std::size_t left = kRequestsPerConnection; left > 0 && is_running(); --left) {
      if (!stream.waits_for_data(kKeepAliveSeconds)) break;
      stream.next_request();
      bool closed = false;
      served = process_request(stream, left == 1, closed, [](httplib::Request&) {});
      if (!served || closed) break;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_.erase(std::find(open_.begin(), open_.end(), sock));
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  std::mutex mutex_;
  std::vector<int> open_;  // connections being served
  bool closing_ = false;
};

json events_json(const StatusBoard& board, std::int64_t since) {
  std::vector<BoardEvent> events;
  const std::int64_t last = board.read_events(since, events);
  json list = json::array();
  for (const BoardEvent& e : events) {
    list.push_back({{"seq", e.seq}, {"time", ms(e.unix)}, {"kind", e.kind}, {"text", e.text}});
  }
  return {{"last", last}, {"events", std::move(list)}};
}

// The timeline's answer, written without the JSON library: it holds up to
// kMostSpans arrays of numbers, the largest answer of the page.
std::string timeline_json(const StatusBoard& board, std::int64_t since) {
  std::vector<BoardSpan> spans;
  const std::int64_t last = board.read_spans(since, spans);
  std::string out =
      "{\"fields\":[\"seq\",\"member\",\"evaluation\",\"job\",\"start\",\"end\","
      "\"outcome\"],\"last\":" +
      std::to_string(last) + ",\"spans\":[";
  out.reserve(out.size() + spans.size() * 64 + 2);
  char item[192];
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const BoardSpan& x = spans[i];
    const int n = std::snprintf(item, sizeof item, "%s[%lld,%d,%d,%lld,%.3f,%.3f,\"%s\"]",
                                i == 0 ? "" : ",", static_cast<long long>(x.seq), x.member,
                                x.evaluation, static_cast<long long>(x.job), x.start_unix,
                                x.end_unix, outcome_name(x.outcome));
    if (n > 0) out.append(item, std::min(static_cast<std::size_t>(n), sizeof item - 1));
  }
  out += "]}";
  return out;
}

}  // namespace

Status parse_status_address(std::string_view text, std::string& host, std::int32_t& port) {
  const Status bad{StatusCode::bad_settings,
                   "status address \"" + std::string(text) +
                       "\": give HOST:PORT, [IPv6]:PORT or PORT, PORT from 0 (any free port) to "
                       "65535"};
  std::string_view port_text = text;
  host = "127.0.0.1";
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view h = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
      h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string_view::npos) {
      return bad;  // an IPv6 address without its brackets
    }
    if (!h.empty()) host = std::string(h);
  }
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return bad;
  }
  port = std::stoi(std::string(port_text));
  if (port > 65535) return bad;
  if (host.find_first_of(" \t\r\n/?#@") != std::string::npos) return bad;
  return {};
}

std::string status_json(const StatusBoard& board) {
  BoardSnapshot s;
  board.read_snapshot(s);
  std::vector<BoardFailure> failures;
  board.read_failures(failures);
  const double now = unix_seconds();
  const std::int64_t waiting =
      std::max<std::int64_t>(s.all_jobs - s.from_journal - s.all_done - s.failed - s.running, 0);
  json hosts = json::array();
  for (const BoardHost& h : s.hosts) hosts.push_back({{"name", h.name}, {"workers", h.workers}});
  json workers = json::array();
  for (const BoardWorker& w : s.workers) {
    json entry = {
        {"member", w.member},
        {"task", w.tid},
        {"host", w.host >= 0 && static_cast<std::size_t>(w.host) < s.hosts.size()
                     ? json(s.hosts[static_cast<std::size_t>(w.host)].name)
                     : json(nullptr)},
        {"state", state_name(w.state)},
        {"job", w.job != 0 ? json(w.job) : json(nullptr)},
        {"evaluation", w.job != 0 && w.evaluation > 0 ? json(w.evaluation) : json(nullptr)},
        {"since", ms(w.since_unix)},
        {"for", ms(std::max(now - w.since_unix, 0.0))},
        {"jobs_done", w.jobs_done}};
    if (w.in_hand > 1) entry["chunk"] = w.in_hand;
    workers.push_back(std::move(entry));
  }
  json failed = json::array();
  for (const BoardFailure& f : failures) {
    failed.push_back({{"evaluation", f.evaluation > 0 ? json(f.evaluation) : json(nullptr)},
                      {"job", f.job},
                      {"task", f.tid},
                      {"host", f.host},
                      {"last_words", f.last_words.empty() ? json(nullptr) : json(f.last_words)}});
  }
  const bool ended = s.run_state == "ended" || s.run_state == "stopped";
  const double elapsed = std::max((ended ? s.published_unix : now) - s.started_unix, 0.0);
  json run = {{"program", s.program},
              {"state", s.run_state},
              {"started", ms(s.started_unix)},
              {"elapsed", ms(elapsed)},
              {"updated", ms(s.published_unix)},
              {"now", ms(now)},
              {"hosts", s.hosts.size()},
              {"workers", s.members},
              {"evaluation", s.evaluation},
              {"evaluations", s.evaluations > 0 ? json(s.evaluations) : json(nullptr)},
              {"individuals", {{"done", s.batch_done}, {"total", s.batch_jobs}}},
              {"seconds_left", s.seconds_left >= 0 ? json(ms(s.seconds_left)) : json(nullptr)},
              {"estimated_end",
               s.seconds_left >= 0 ? json(ms(s.published_unix + s.seconds_left)) : json(nullptr)}};
  json jobs = {{"waiting", waiting},       {"running", s.running},
               {"done", s.all_done},       {"failed", s.failed},
               {"lost", s.lost},           {"replaced", s.replaced},
               {"timed_out", s.timed_out}, {"from_journal", s.from_journal},
               {"total", s.all_jobs}};
  json out = {
      {"run", std::move(run)},     {"jobs", std::move(jobs)},       {"rate", ms(s.rate)},
      {"hosts", std::move(hosts)}, {"workers", std::move(workers)}, {"failed", std::move(failed)}};
  return out.dump();
}

struct StatusServer::Impl {
  std::unique_ptr<BoundedServer> server;
  std::thread thread;
  std::atomic<bool> listen_returned{false};
  std::string token;
  std::string url;
  std::int32_t port = 0;
  const StatusBoard* board = nullptr;

  bool authorised(const httplib::Request& req) const {
    if (req.has_param("token")) return same_secret(req.get_param_value("token"), token);
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (header.size() > kBearer.size() && header.compare(0, kBearer.size(), kBearer) == 0) {
      return same_secret(std::string_view(header).substr(kBearer.size()), token);
    }
    return false;
  }

  void routes() {
    httplib::Server& s = *server;
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (authorised(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("forbidden: this page needs the run's token\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(status_page_html()), "text/html; charset=utf-8");
    });
    s.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(status_json(*board), "application/json");
    });
    s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(events_json(*board, since_of(req)).dump(), "application/json");
    });
    s.Get("/api/timeline", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(timeline_json(*board, since_of(req)), "application/json");
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        res.set_content(std::to_string(res.status) + "\n", "text/plain");
      }
    });
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
          res.status = 500;
          res.set_content("500\n", "text/plain");
        });
    s.set_default_headers({{"Cache-Control", "no-store"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"X-Frame-Options", "DENY"},
                           {"Referrer-Policy", "no-referrer"},
                           {"Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; "
                            "style-src 'unsafe-inline'; connect-src 'self'; img-src data:"}});
    s.set_payload_max_length(kMostBody);
    // The listening socket: a port in TIME_WAIT may be taken again, but
    // not a port another server listens on (no SO_REUSEPORT, which the
    // library's default adds: two runs would share one port); and it is
    // not handed to the programs the run starts (a private virtual
    // machine's daemon would keep the port after the run).
    s.set_socket_options([](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    s.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  }
};

StatusServer::StatusServer() = default;
StatusServer::~StatusServer() {
  close();
}

Status StatusServer::open(std::string_view address, const StatusBoard& board) {
  close();
  std::string host;
  std::int32_t port = 0;
  if (Status status = parse_status_address(address, host, port); !status) return status;
  auto impl = std::make_unique<Impl>();
  impl->board = &board;
  if (!draw_token(impl->token)) {
    return refused(std::string("the status page's token cannot be drawn: ") + std::strerror(errno));
  }
  // The HTTP library sets SIGPIPE aside for the whole process when its
  // server is made; the process keeps its own disposition (the server's
  // threads block the signal instead).
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  impl->server = std::make_unique<BoundedServer>();
  ::sigaction(SIGPIPE, &pipe_action, nullptr);
  impl->routes();
  errno = 0;
  const int bound = port == 0 ? impl->server->bind_to_any_port(host)
                              : (impl->server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    const int error = errno;
    return refused("the status page cannot listen on " + std::string(address) + ": " +
                   (error == EADDRINUSE ? std::string("the port is in use")
                    : error != 0        ? std::string(std::strerror(error))
                                        : std::string("the address is not one of this host's "
                                                             "or the port is in use")));
  }
  impl->port = bound;
  impl->url = "http://" + url_host(host) + ":" + std::to_string(bound) + "/?token=" + impl->token;
  Impl* self = impl.get();
  impl->thread = std::thread([self] {
    // Every asynchronous signal goes to the pool's thread; the threads that
    // serve connections start from this one and inherit its mask.
    sigset_t all;
    sigfillset(&all);
    for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
      sigdelset(&all, synchronous);
    }
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    self->server->listen_after_bind();
    self->listen_returned = true;
  });
  // Until it listens, a stop would not reach it.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!impl->server->is_running() && !impl->listen_returned &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl->server->is_running()) {
    impl->server->stop();
    impl->thread.join();
    return refused("the status page's server did not start on " + std::string(address));
  }
  impl_ = std::move(impl);
  return {};
}

bool StatusServer::is_open() const {
  return impl_ != nullptr;
}

const std::string& StatusServer::url() const {
  static const std::string none;
  return impl_ ? impl_->url : none;
}

std::int32_t StatusServer::port() const {
  return impl_ ? impl_->port : 0;
}

void StatusServer::close() {
  if (!impl_) return;
  impl_->server->stop();
  // Connections that a client holds open without a word are shut now:
  // the threads serving them end at once.
  impl_->server->shut_connections();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();
}

}  // namespace communicate
