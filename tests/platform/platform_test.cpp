// Host name field: blank padding, and "error" when the name does not fit.
// Closed standard descriptors plugged at start. Opens and reads of a FIFO
// that a signal ends although its handler restarts system calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/host.h"
#include "records/field.h"
#include "testing/private_vm.h"

namespace {

std::string host_name() {
  char name[300] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(Getcompname, PadsTheNameOrSaysErrorWhenItDoesNotFit) {
  const std::string name = host_name();
  ASSERT_FALSE(name.empty());
  const auto width = static_cast<std::int32_t>(name.size());
  struct Case {
    std::int32_t complen;
    std::string field;  // the first complen characters afterwards
  };
  const Case cases[] = {
      // Room for the name and its NUL: the name, then blanks.
      {width + 1, name + " "},
      {width + 6, name + "      "},
      // The name fills the field with no room for its NUL: "error".
      {width, std::string("error").substr(0, name.size()) +
                  std::string(name.size() > 5 ? name.size() - 5 : 0, ' ')},
  };
  for (const auto& c : cases) {
    char buffer[400];
    std::memset(buffer, '#', sizeof buffer);
    platform::getcompname(std::span<char>(buffer, sizeof buffer), c.complen);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(c.complen)), c.field)
        << "complen " << c.complen;
    EXPECT_EQ(buffer[c.complen], '#') << "wrote past complen " << c.complen;
  }
}

TEST(Getcompname, NeverWritesPastTheField) {
  records::Field<3> small;
  small.chars.fill('#');
  platform::getcompname(std::span<char>(small.chars), 30);  // complen larger than the field
  for (char ch : small.chars) EXPECT_NE(ch, '\0');
  records::NameField name;
  platform::getcompname(name.chars, 30);
  const std::string expected = host_name().size() < 30 ? host_name() : "error";
  EXPECT_EQ(std::string(name.trimmed()), expected);
}

// Closed standard descriptors are plugged with /dev/null, so that the next
// file opened does not take their place; each case runs in a child.
TEST(StandardDescriptorsDeathTest, ClosedOnesAreReopenedOnDevNull) {
  struct Case {
    const char* what;
    std::vector<int> closed;
    bool output_closed;
  };
  const std::vector<Case> cases = {
      {"standard input and error", {0, 2}, false},
      {"standard output", {1}, true},
      {"all three", {0, 1, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          for (const int fd : c.closed) ::close(fd);
          const platform::ClosedDescriptors found = platform::plug_standard_descriptors();
          bool ok = found.output == c.output_closed &&
                    found.input == (std::count(c.closed.begin(), c.closed.end(), 0) == 1) &&
                    found.error == (std::count(c.closed.begin(), c.closed.end(), 2) == 1);
          for (int fd = 0; fd <= 2; ++fd) {
            char target[64] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            ok = ok && ::readlink(link.c_str(), target, sizeof target - 1) > 0;
            if (std::count(c.closed.begin(), c.closed.end(), fd) == 1) {
              ok = ok && std::string(target) == "/dev/null";
            }
          }
          const int next = ::open("/dev/null", O_RDONLY);
          std::_Exit(ok && next > 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// ---- Waits that a signal ends ----

volatile std::sig_atomic_t noted_signal = 0;  // the last signal the handler noted

extern "C" void note_signal(int signal_number) {
  noted_signal = signal_number;
}

// The caller's question: SIGUSR1 ends a wait, SIGUSR2 does not.
bool stop_on_usr1() {
  return noted_signal == SIGUSR1;
}

// SIGUSR1 and SIGUSR2 noted by a handler installed with SA_RESTART, as the
// master's guard installs its own, while the object lives.
class NotedSignals {
 public:
  NotedSignals() {
    noted_signal = 0;
    struct sigaction action {};
    action.sa_handler = note_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &old_usr1_);
    ::sigaction(SIGUSR2, &action, &old_usr2_);
  }
  ~NotedSignals() {
    ::sigaction(SIGUSR1, &old_usr1_, nullptr);
    ::sigaction(SIGUSR2, &old_usr2_, nullptr);
  }
  NotedSignals(const NotedSignals&) = delete;
  NotedSignals& operator=(const NotedSignals&) = delete;

 private:
  struct sigaction old_usr1_ {};
  struct sigaction old_usr2_ {};
};

// A FIFO in a directory of its own.
struct Fifo {
  test_support::TempDir dir{"platformfifo"};
  std::string path = dir.file("fifo");
  Fifo() { ::mkfifo(path.c_str(), 0600); }
};

// What happens to a wait, from another thread: after 200 ms, `signal_number`
// (0: none) goes to the waiting thread, and 200 ms later the FIFO's other
// end is opened with `other_end`: for writing, the text is written and the
// end closed; for reading, it stays open while the object lives. A wait
// that missed its signal would end there, and the test with it.
class Meanwhile {
 public:
  Meanwhile(const Fifo& fifo, int signal_number, int other_end, std::string text = "")
      : waiter_(::pthread_self()), thread_([this, &fifo, signal_number, other_end, text] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (signal_number != 0) ::pthread_kill(waiter_, signal_number);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          const int fd = ::open(fifo.path.c_str(), other_end | O_CLOEXEC);
          if (fd < 0 || (other_end & O_ACCMODE) == O_RDONLY) {
            reader_ = fd;
            return;
          }
          static_cast<void>(platform::write_all(fd, text));
          platform::FileHandle(fd).close();
        }) {}
  ~Meanwhile() {
    thread_.join();
    if (reader_ >= 0) ::close(reader_);
  }
  Meanwhile(const Meanwhile&) = delete;
  Meanwhile& operator=(const Meanwhile&) = delete;

 private:
  pthread_t waiter_;
  int reader_ = -1;
  std::thread thread_;
};

// Reads `fd` to its end with read_interruptible; the text, or "error <errno>".
std::string read_to_end(int fd) {
  std::string text;
  char buffer[16];
  for (;;) {
    const ssize_t n = platform::read_interruptible(fd, buffer, sizeof buffer, stop_on_usr1);
    if (n < 0) return "error " + std::to_string(errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// A FIFO opened for reading is open at once; the read waits for a writer,
// and a signal the caller stops on ends that wait with EINTR. One it does
// not stop on lets the wait go on to the writer's text and its end.
TEST(InterruptibleWait, ReadOfAFifoEndsOnTheSignalItStopsOnOnly) {
  struct Case {
    const char* what;
    int signal_number;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stopped by SIGUSR1", SIGUSR1, "error " + std::to_string(EINTR)},
      {"SIGUSR2, then a writer", SIGUSR2, "text of the writer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotedSignals noting;
    Fifo fifo;
    const int fd =
        platform::open_interruptible(fifo.path.c_str(), O_RDONLY | O_CLOEXEC, 0, stop_on_usr1);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    std::string got;
    {
      Meanwhile meanwhile(fifo, c.signal_number, O_WRONLY, "text of the writer\n");
      got = read_to_end(fd);
    }
    EXPECT_EQ(got, c.expected);
    ::close(fd);
  }
}

// A FIFO opened for writing waits for a reader; a signal the caller stops
// on ends that wait with EINTR, one it does not stop on lets it go on.
TEST(InterruptibleWait, OpenOfAFifoForWritingEndsOnTheSignalItStopsOnOnly) {
  struct Case {
    const char* what;
    int signal_number;
    bool opened;
  };
  for (const Case& c : {Case{"stopped by SIGUSR1", SIGUSR1, false},
                        Case{"SIGUSR2, then a reader", SIGUSR2, true}}) {
    SCOPED_TRACE(c.what);
    NotedSignals noting;
    Fifo fifo;
    int fd = -1;
    int error = 0;
    {
      Meanwhile meanwhile(fifo, c.signal_number, O_RDONLY | O_NONBLOCK);
      fd = platform::open_interruptible(fifo.path.c_str(), O_WRONLY | O_CLOEXEC, 0, stop_on_usr1);
      error = errno;
    }
    EXPECT_EQ(fd >= 0, c.opened);
    if (!c.opened) {
      EXPECT_EQ(error, EINTR);
    }
    if (fd >= 0) ::close(fd);
  }
}

// A signal noted before the call ends it before it waits or opens anything;
// files that need no wait are read as they are.
TEST(InterruptibleWait, SignalNotedBeforeEndsTheCallAtOnceAndPlainFilesAreRead) {
  NotedSignals noting;
  test_support::TempDir dir("platformfile");
  const std::string path = dir.file("plain");
  test_support::write_file(path, "some text\n");
  const int fd = platform::open_interruptible(path.c_str(), O_RDONLY | O_CLOEXEC, 0, stop_on_usr1);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(read_to_end(fd), "some text\n");
  ::raise(SIGUSR1);
  EXPECT_EQ(read_to_end(fd), "error " + std::to_string(EINTR));
  ::close(fd);
  errno = 0;
  EXPECT_EQ(platform::open_interruptible(path.c_str(), O_RDONLY | O_CLOEXEC, 0, stop_on_usr1), -1);
  EXPECT_EQ(errno, EINTR);
  // Without a question nothing stops the calls.
  const int zero = platform::open_interruptible("/dev/zero", O_RDONLY | O_CLOEXEC, 0, nullptr);
  ASSERT_GE(zero, 0);
  char buffer[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(platform::read_interruptible(zero, buffer, sizeof buffer, nullptr), 8);
  EXPECT_EQ(std::count(buffer, buffer + 8, 0), 8);
  ::close(zero);
}

}  // namespace
