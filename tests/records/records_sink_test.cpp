// The printing sink: records held for standard output and when they reach
// the operating system, the place of C stdio text among them, files that
// are rewritten from their start, and channel failures (a full device, a
// file size limit, a fort.<n> that cannot be created). Every case that
// changes the process-wide sink runs in a child process of its own (a death
// test), so the cases do not see each other's failures.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/channels.h"
#include "testing/capture.h"
#include "testing/private_vm.h"
#include "testing/record_text.h"

namespace {

using test_support::read_file;
using test_support::record;
using test_support::TempDir;

constexpr records::Channel kFileChannel{42};

// The "plistout(" record of position k.
std::string plistout(std::int32_t k) {
  return record("plistout(", k, ")=", 1.0 / k);
}

void print_plistout(std::int32_t k) {
  records::print(records::kStdout, "plistout(", k, ")=", 1.0 / k);
}

using test_support::with_stdout_on;

TEST(StandardOutput, HoldsRecordsUntilAFlushAndKeepsStdioTextInItsPlace) {
  TempDir dir("sink");
  const std::string path = dir.file("out");
  std::string seen_before_flush;
  std::string seen_after_third;
  with_stdout_on(path, [&] {
    print_plistout(1);
    print_plistout(2);
    seen_before_flush = read_file(path).value_or("?");
    std::printf("stdio text\n");  // shares standard output through C stdio
    print_plistout(3);            // the text before it goes out first
    seen_after_third = read_file(path).value_or("?");
    std::printf("stdio at the end\n");
  });
  EXPECT_EQ(seen_before_flush, "");
  EXPECT_EQ(seen_after_third, plistout(1) + plistout(2) + "stdio text\n");
  EXPECT_EQ(read_file(path).value_or("?"),
            plistout(1) + plistout(2) + "stdio text\n" + plistout(3) + "stdio at the end\n");
}

TEST(StandardOutput, HandsAFullBufferToTheSystemInWholeRecords) {
  TempDir dir("sink");
  const std::string path = dir.file("out");
  std::string expected;
  std::string seen_before_flush;
  with_stdout_on(path, [&] {
    for (std::int32_t k = 1; expected.size() <= records::kStandardOutputBuffer; ++k) {
      print_plistout(k);
      expected += plistout(k);
    }
    seen_before_flush = read_file(path).value_or("?");
  });
  EXPECT_FALSE(seen_before_flush.empty());
  EXPECT_LE(seen_before_flush.size(), records::kStandardOutputBuffer);
  EXPECT_TRUE(seen_before_flush.ends_with('\n'));
  EXPECT_TRUE(expected.starts_with(seen_before_flush));
  EXPECT_EQ(read_file(path).value_or("?"), expected);
}

// A record longer than the whole buffer (a list of 10000 values, as a
// result list can be) goes to the system at once, after the records held
// before it, and the buffer takes the records after it again.
TEST(StandardOutput, WritesARecordLongerThanTheBufferAfterTheRecordsHeld) {
  TempDir dir("sink");
  const std::string path = dir.file("out");
  const std::vector<double> values(10000, 1.0 / 3.0);
  std::vector<records::Item> items{records::Item("r8_frm_c=")};
  for (const double v : values) items.emplace_back(v);
  const std::string long_record = test_support::record_of("r8_frm_c=", values);
  ASSERT_GT(long_record.size(), records::kStandardOutputBuffer);
  std::string seen_after_long;
  with_stdout_on(path, [&] {
    print_plistout(1);
    print_plistout(2);
    records::write_list(records::kStdout, items);
    seen_after_long = read_file(path).value_or("?");
    print_plistout(3);
  });
  EXPECT_EQ(seen_after_long, plistout(1) + plistout(2) + long_record);
  EXPECT_EQ(read_file(path).value_or("?"), plistout(1) + plistout(2) + long_record + plistout(3));
}

// Before the process blocks in a receive, flush_before_wait hands over what
// is held for standard output, records and C stdio text in the order they
// were printed, and C stdio text held for standard error, so that all of
// it is out while the process waits.
struct WaitFlushCase {
  const char* what;
  std::function<void()> print;
  std::string stdout_text;  // in the file right after flush_before_wait
  std::string stderr_text;
};

TEST(StandardOutput, IsHandedOverBeforeAWait) {
  const std::vector<WaitFlushCase> cases = {
      {"nothing held", [] {}, "", ""},
      {"records only",
       [] {
         print_plistout(1);
         print_plistout(2);
       },
       plistout(1) + plistout(2), ""},
      {"C stdio text only, without a line end", [] { std::printf("partial"); }, "partial", ""},
      {"records, then C stdio text",
       [] {
         print_plistout(1);
         std::printf("stdio\n");
       },
       plistout(1) + "stdio\n", ""},
      {"C stdio text, then records",
       [] {
         std::printf("stdio\n");
         print_plistout(1);
       },
       "stdio\n" + plistout(1), ""},
      {"fully buffered standard error",
       [] {
         print_plistout(3);
         std::fprintf(stderr, "buffered error text");
       },
       plistout(3), "buffered error text"},
  };
  static std::array<char, 256> error_buffer{};
  for (const WaitFlushCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("sinkwait");
    const std::string out_path = dir.file("out");
    const std::string err_path = dir.file("err");
    std::string out_at_wait;
    std::string err_at_wait;
    std::fflush(stderr);
    const int saved_err = ::dup(STDERR_FILENO);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err_fd, STDERR_FILENO);
    ::close(err_fd);
    std::setvbuf(stderr, error_buffer.data(), _IOFBF, error_buffer.size());
    with_stdout_on(out_path, [&] {
      c.print();
      records::flush_before_wait();
      out_at_wait = read_file(out_path).value_or("?");
      err_at_wait = read_file(err_path).value_or("?");
    });
    std::fflush(stderr);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_err);
    EXPECT_EQ(out_at_wait, c.stdout_text);
    EXPECT_EQ(err_at_wait, c.stderr_text);
  }
}

TEST(StandardOutputDeathTest, ReachesTheSystemWhenTheProcessExits) {
  TempDir dir("sink");
  const std::string path = dir.file("out");
  EXPECT_EXIT(
      {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        print_plistout(1);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(path).value_or("?"), plistout(1));
}

// An existing file longer than the new records keeps nothing of its old text.
TEST(Channels, RewriteAnExistingFileFromItsStart) {
  TempDir dir("sink");
  const std::string stale(500, 'x');
  test_support::write_file(dir.file("fort.7"), stale + "\n");
  test_support::write_file(dir.file("named.txt"), stale + "\n");
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  records::print(records::Channel{7}, "new");
  ASSERT_EQ(records::open_channel(records::Channel{8}, "named.txt"), 0);
  records::print(records::Channel{8}, "new");
  records::close_channel(records::Channel{7});
  records::close_channel(records::Channel{8});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(read_file(dir.file("fort.7")).value_or("missing"), " new\n");
  EXPECT_EQ(read_file(dir.file("named.txt")).value_or("missing"), " new\n");
}

// A fort.<n> that is a symbolic link is written through it, one with a
// second name is cut in place (both names show the new records), and a
// plain file that is put anew keeps its permissions.
TEST(Channels, RewriteLinksInPlaceAndKeepPermissions) {
  TempDir dir("sinklinks");
  const std::string stale(500, 'x');
  test_support::write_file(dir.file("target.txt"), stale + "\n");
  ::symlink("target.txt", dir.file("fort.7").c_str());
  test_support::write_file(dir.file("fort.8"), stale + "\n");
  ::link(dir.file("fort.8").c_str(), dir.file("other-name").c_str());
  test_support::write_file(dir.file("fort.9"), stale + "\n");
  ::chmod(dir.file("fort.9").c_str(), 0640);
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const int n : {7, 8, 9}) {
    records::print(records::Channel{n}, "new");
    records::close_channel(records::Channel{n});
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("fort.7")));
  EXPECT_EQ(read_file(dir.file("target.txt")).value_or("missing"), " new\n");
  EXPECT_EQ(read_file(dir.file("other-name")).value_or("missing"), " new\n");
  EXPECT_EQ(read_file(dir.file("fort.8")).value_or("missing"), " new\n");
  EXPECT_EQ(read_file(dir.file("fort.9")).value_or("missing"), " new\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("fort.9").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// ---- Channel failures ----

// Exit status of a child whose failure action ran.
constexpr int kActionRan = 3;

// The failure action of the cases: says what it was given on standard
// error and ends the child.
void report_and_exit(const records::ChannelFailure& failure) {
  std::fprintf(stderr, "action: %s\n", records::describe(failure).c_str());
  std::_Exit(kActionRan);
}

struct FailureCase {
  const char* what;
  std::function<void()> fault;  // makes the failure happen
  std::string message;          // what the action is given (a regular expression)
};

TEST(ChannelFailureDeathTest, GoesToTheActionNamingFileChannelAndReason) {
  TempDir dir("sinkfail");
  ::mkdir(dir.file("fort.7").c_str(), 0755);  // a directory where fort.7 would go
  const std::vector<FailureCase> cases = {
      {"standard output on a full device",
       [] {
         ASSERT_EQ(records::open_channel(records::kStdout, "/dev/full"), 0);
         print_plistout(1);
         records::flush_all();
       },
       "action: cannot write /dev/full \\(channel 6\\): No space left on device"},
      {"standard output as inherited, on a full device",
       [] {
         const int fd = ::open("/dev/full", O_WRONLY);
         ::dup2(fd, STDOUT_FILENO);
         print_plistout(1);
         records::close_all();
       },
       "action: cannot write standard output \\(channel 6\\): No space left on device"},
      {"a file channel on a full device, at the record",
       [] {
         ASSERT_EQ(records::open_channel(kFileChannel, "/dev/full"), 0);
         records::print(kFileChannel, "a record");
       },
       "action: cannot write /dev/full \\(channel 42\\): No space left on device"},
      {"fort.7 cannot be created",
       [&dir] {
         std::filesystem::current_path(dir.path());
         records::print(records::Channel{7}, "a record");
       },
       "action: cannot create fort.7 \\(channel 7\\): Is a directory"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          records::on_channel_failure(report_and_exit);
          c.fault();
          std::_Exit(0);  // no failure seen
        },
        testing::ExitedWithCode(kActionRan), c.message);
  }
}

TEST(ChannelFailureDeathTest, IsActedOnOnceAndTheFailedChannelTakesNoMoreRecords) {
  TempDir dir("sinkonce");
  ::mkdir(dir.file("fort.7").c_str(), 0755);
  EXPECT_EXIT(
      {
        static int calls = 0;
        records::on_channel_failure([](const records::ChannelFailure&) { ++calls; });
        std::filesystem::current_path(dir.path());
        for (int i = 0; i < 3; ++i) records::print(records::Channel{7}, "a record");
        ASSERT_EQ(records::open_channel(kFileChannel, "/dev/full"), 0);
        records::print(kFileChannel, "another");  // a second failure: not acted on
        const auto first = records::first_failure();
        std::fprintf(stderr, "calls=%d first=%s\n", calls,
                     first ? records::describe(*first).c_str() : "none");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "calls=1 first=cannot create fort.7 \\(channel 7\\): Is a directory");
}

TEST(ChannelFailureDeathTest, WithoutAnActionSaysSoAndExitsWithStatus1) {
  EXPECT_EXIT(
      {
        ASSERT_EQ(records::open_channel(kFileChannel, "/dev/full"), 0);
        records::print(kFileChannel, "a record");
        std::_Exit(0);
      },
      testing::ExitedWithCode(1),
      "records_sink_test: cannot write /dev/full \\(channel 42\\): No space left on device");
}

// Prints 30 "plistout(" records on `channel`, opened on `path`, with a file
// size limit of `limit` bytes, and closes every channel.
void print_under_a_size_limit(records::Channel channel, const std::string& path, rlim_t limit) {
  ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  const rlimit size_limit{limit, limit};
  ::setrlimit(RLIMIT_FSIZE, &size_limit);
  records::on_channel_failure(report_and_exit);
  ASSERT_EQ(records::open_channel(channel, path.c_str()), 0);
  for (std::int32_t k = 1; k <= 30; ++k) records::print(channel, "plistout(", k, ")=", 1.0 / k);
  records::close_all();
}

// A file size limit makes a write stop part of the way through a record, as
// a disk that fills up does: the file keeps its whole records only.
TEST(ChannelFailureDeathTest, CutsAFileBackToItsLastWholeRecord) {
  TempDir dir("sinktorn");
  constexpr rlim_t kLimit = 1020;  // 20 records of 50 bytes and part of the 21st
  struct Case {
    const char* what;
    records::Channel channel;
  };
  for (const Case& c : {Case{"standard output, held", records::kStdout},
                        Case{"a file channel, record by record", kFileChannel}}) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(std::to_string(c.channel.number));
    EXPECT_EXIT(
        {
          print_under_a_size_limit(c.channel, path, kLimit);
          std::_Exit(0);
        },
        testing::ExitedWithCode(kActionRan), "File too large");
    std::string whole;
    for (std::int32_t k = 1; whole.size() + plistout(k).size() <= kLimit; ++k) whole += plistout(k);
    EXPECT_EQ(read_file(path).value_or("?"), whole);
  }
}

}  // namespace
