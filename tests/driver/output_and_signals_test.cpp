// The master's output when it cannot reach its destination, and its end on
// a termination signal: the real master with real torvo workers on a
// private virtual machine, each fault injected for real (/dev/full, a full
// tmpfs, a read-only tmpfs, a directory in the way, a closed descriptor, a
// signal). A full or read-only disk is a small tmpfs that the test mounts in
// a mount namespace of its own; without root those cases are skipped, and
// say why.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "communicate/communicate.h"
#include "platform/files.h"
#include "support/work_support.h"
#include "testing/example_input.h"
#include "testing/private_vm.h"
#include "testing/small_fs.h"

namespace {

namespace fs = std::filesystem;
using test_support::ChildSetup;
using test_support::read_file;
using test_support::RunResult;
using test_support::SmallFs;
using test_support::TempDir;
using work_test::Env;

constexpr int kWorkers = 5;

// A private virtual machine whose torvo tasks write their task output files
// into `torvo_out` and work in `run_dir` (where their fort.99 goes), with the
// master's run directory `run_dir` holding the example input.
struct Bed {
  std::string run_dir;
  test_support::PrivateVm vm;

  Bed(std::string run, const std::string& torvo_out, Env extra = {})
      : run_dir(std::move(run)), vm(options(run_dir, torvo_out, std::move(extra))) {
    test_support::place_example_input(run_dir);
  }
  static test_support::VmOptions options(const std::string& run, const std::string& torvo_out,
                                         Env extra) {
    extra.emplace_back("TORVO_OUT", torvo_out);
    return {test_support::bin_dir(), run, std::move(extra)};
  }

  RunResult master(const ChildSetup& setup = {},
                   const std::vector<std::string>& options = {}) const {
    std::vector<std::string> argv = {test_support::bin_dir() + "/master"};
    argv.insert(argv.end(), options.begin(), options.end());
    return test_support::run_program(argv, run_dir, {}, std::chrono::seconds(60), setup);
  }
  std::vector<long> tasks(const std::string& program) const {
    return work_test::tasks_of(test_support::bin_dir() + "/" + program, vm.tmp_dir());
  }
  bool no_worker_left() const {
    return work_test::no_task_left(test_support::bin_dir() + "/torvo", vm.tmp_dir());
  }
};

// Workers that would hold their first job for 20 s: a worker that is still
// there after the master ended was not killed.
const Env kStuckWorkers = {{"TORVO_DELAY_MS", "20000"}};

// Standard output of an undisturbed run of the example.
std::string undisturbed_output() {
  TempDir dir("outputok");
  Bed bed(dir.path(), dir.file("out"));
  if (!bed.vm.ok()) return "no virtual machine: " + bed.vm.error();
  const RunResult run = bed.master();
  return run.exit_status == 0 ? run.out : "undisturbed run failed: " + run.err;
}

// What the master prints before it starts its workers: everything before
// the first stop-notice record.
std::string front_end(const std::string& out) {
  return out.substr(0, out.find(" Kill notice"));
}

// The lines of standard error.
std::vector<std::string> lines(const std::string& text) {
  return work_test::lines(text);
}

// The one message of a master whose output failed: what failed, then how
// the run ended.
void expect_one_failure_message(const RunResult& run, const std::string& failure) {
  EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.err;
  const auto err = lines(run.err);
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_TRUE(err[0].starts_with("master: " + failure + "; the run is stopped")) << run.err;
}

// ---- Standard output ----

TEST(FailedOutput, StandardOutputOnAFullDeviceStopsTheRun) {
  TempDir dir("outputfull");
  Bed bed(dir.path(), dir.file("out"));
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master({ChildSetup::Output::file, "/dev/full", {}});
  expect_one_failure_message(run,
                             "cannot write standard output (channel 6): No space left on device");
  EXPECT_TRUE(bed.no_worker_left());
}

// The disk fills up in the middle of the output: the file keeps whole
// records, a beginning of what the run prints, and the run says it failed.
TEST(FailedOutput, StandardOutputOnAFullDiskStopsTheRunAndKeepsWholeRecords) {
  const std::string expected = undisturbed_output();
  ASSERT_NE(expected.find(" plistout("), std::string::npos) << expected;
  SmallFs disk;
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  ASSERT_TRUE(disk.fill(8192));  // two pages left: less than the run prints
  TempDir dir("outputdisk");
  Bed bed(dir.path(), dir.file("out"));
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master({ChildSetup::Output::file, disk.file("out"), {}});
  expect_one_failure_message(run,
                             "cannot write standard output (channel 6): No space left on device");
  const std::string kept = read_file(disk.file("out")).value_or("?");
  EXPECT_FALSE(kept.empty());
  EXPECT_TRUE(kept.ends_with('\n'));
  EXPECT_TRUE(expected.starts_with(kept)) << kept.size() << " bytes kept";
  EXPECT_TRUE(bed.no_worker_left());
}

// Started with standard output closed, the master would hand descriptor 1 to
// fort.1 and write its records there: it refuses to run.
TEST(FailedOutput, ClosedStandardOutputIsRefusedAtStart) {
  TempDir dir("outputclosed");
  Bed bed(dir.path(), dir.file("out"));
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master({ChildSetup::Output::closed, "", {}});
  EXPECT_EQ(run.exit_status, 2) << run.err;
  const auto err = lines(run.err);
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_TRUE(err[0].starts_with("master: standard output is closed; refusing to run")) << run.err;
  EXPECT_FALSE(fs::exists(dir.file("fort.1")));
  EXPECT_TRUE(bed.tasks("torvo").empty());
}

// ---- fort.1 ----

// fort.1 cannot be created: said once with the reason, and everything the
// master printed on standard output before is there.
TEST(FailedOutput, Fort1ThatCannotBeCreatedStopsTheRunWithOneMessage) {
  const std::string expected = undisturbed_output();
  ASSERT_NE(expected.find(" Kill notice"), std::string::npos) << expected;
  TempDir dir("outputfort");
  ASSERT_EQ(::mkdir(dir.file("fort.1").c_str(), 0755), 0);
  Bed bed(dir.path(), dir.file("out"));
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master();
  expect_one_failure_message(run, "cannot create fort.1 (channel 1): Is a directory");
  EXPECT_EQ(run.out, front_end(expected));
  EXPECT_TRUE(bed.no_worker_left());
}

// A run directory on a disk that takes no fort.1: read-only, or full.
struct RunDiskCase {
  const char* what;
  bool (*spoil)(SmallFs& disk);
  std::string failure;
};

TEST(FailedOutput, RunDirectoryOnADiskThatTakesNoFort1StopsTheRun) {
  const std::vector<RunDiskCase> cases = {
      {"read-only", [](SmallFs& disk) { return disk.make_read_only(); },
       "cannot create fort.1 (channel 1): Read-only file system"},
      {"full", [](SmallFs& disk) { return disk.fill(); },
       "cannot write fort.1 (channel 1): No space left on device"},
  };
  for (const RunDiskCase& c : cases) {
    SCOPED_TRACE(c.what);
    SmallFs disk;
    if (!disk.ok()) GTEST_SKIP() << disk.why_not();
    test_support::place_example_input(disk.path());
    ASSERT_TRUE(c.spoil(disk));
    TempDir out("outputrundisk");
    Bed bed(disk.path(), out.file("out"));
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master();
    expect_one_failure_message(run, c.failure);
    EXPECT_TRUE(bed.no_worker_left());
  }
}

// Waits until every worker of the run in `dir` has started and knows its
// member index; `files` then holds their task output files.
bool workers_started(const TempDir& dir, std::map<std::string, std::string>& files) {
  return work_test::wait_for([&] {
    files = work_test::task_files(dir.file("out"), "torvo_std");
    return files.size() == kWorkers && std::all_of(files.begin(), files.end(), [](const auto& f) {
             return f.second.find(" me=") != std::string::npos;
           });
  });
}

// Makes the master of `bed` fail on its next record of fort.1: no byte more
// for fort.1 from now on (the file size limit), and a result forged by a
// rogue task, which the master ignores with a record.
void fill_fort1(const Bed& bed, const TempDir& dir,
                const std::map<std::string, std::string>& files) {
  const auto size = static_cast<rlim_t>(fs::file_size(dir.file("fort.1")));
  const rlimit limit{size, size};
  for (const long pid : bed.tasks("master"))
    ::prlimit(static_cast<pid_t>(pid), RLIMIT_FSIZE, &limit, nullptr);
  const std::string master_tid =
      std::to_string(work_test::value_after(files.begin()->second, "mptid=").value_or(0));
  test_support::run_program({test_support::bin_dir() + "/worktest_rogue", "result", master_tid},
                            dir.path());
}

// fort.1 reaches the file size limit while the workers run: the record that
// does not fit (an IGNORED record for a forged result) stops the run, and
// the workers, each holding a job of 20 s, are killed.
TEST(FailedOutput, Fort1ThatFillsUpWhileTheWorkersRunStopsTheRunAndKillsThem) {
  TempDir dir("outputfsize");
  Bed bed(dir.path(), dir.file("out"), kStuckWorkers);
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  RunResult run;
  std::thread master([&] { run = bed.master(); });
  std::map<std::string, std::string> files;
  const bool started = workers_started(dir, files);
  if (started) fill_fort1(bed, dir, files);
  master.join();
  ASSERT_TRUE(started) << "the workers did not start";
  const auto err = lines(run.err);
  EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.err;
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_EQ(err[0],
            "master: cannot write fort.1 (channel 1): File too large; the run is stopped "
            "and its 5 worker tasks killed");
  EXPECT_TRUE(bed.no_worker_left());
}

// ---- The workers' task output files ----

// Every worker stops on its first record and says so in fort.99 of its
// working directory. Without replacements the master loses them all; with
// the master's defaults each replacement stops on its first record too and
// the run ends on a job lost three times, before every task is known lost.
// Either way the last message says where the workers' records are.
struct FullOutputDirectoryCase {
  const char* label;
  const char* dir;
  std::vector<std::string> options;
  bool replaced;             // fort.1 names replacements
  const char* last_message;  // in the master's last message
};

TEST(FailedOutput, WorkersOutputDirectoryOnAFullDiskEndsTheRunSayingWhereTheirRecordsAre) {
  const std::vector<FullOutputDirectoryCase> cases = {
      {"no replacements", "outputworkers", {"--no-respawn"}, false, "every worker task was lost"},
      {"the master's defaults",
       "outputrespawn",
       {},
       true,
       " lost; a worker's own records are in its task output file or, when it could not write "
       "there, in fort.99 in its working directory"},
  };
  for (const FullOutputDirectoryCase& c : cases) {
    SCOPED_TRACE(c.label);
    SmallFs disk;
    if (!disk.ok()) GTEST_SKIP() << disk.why_not();
    ASSERT_TRUE(disk.fill());
    TempDir dir(c.dir);
    Bed bed(dir.path(), disk.path());
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = bed.master({}, c.options);
    EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.err;
    EXPECT_EQ(run.out.find(" plistout("), std::string::npos);
    const auto err = lines(run.err);
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(err.back().starts_with("master: ")) << run.err;
    EXPECT_NE(run.err.find(c.last_message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("fort.99"), std::string::npos) << run.err;
    const std::string fort1 = read_file(dir.file("fort.1")).value_or("");
    EXPECT_EQ(fort1.find(" REPLACED member") != std::string::npos, c.replaced) << fort1;
    const std::string fort99 = read_file(dir.file("fort.99")).value_or("");
    EXPECT_TRUE(
        fort99.starts_with(" ERROR task output: cannot write " + disk.path() + "/torvo_std"))
        << fort99;
    // The record goes on after column 80 on a line of its own.
    EXPECT_NE(fort99.find(" (channel 1)\n : No space left on device\n"), std::string::npos)
        << fort99;
    EXPECT_TRUE(bed.no_worker_left());
  }
}

// A worker killed while it writes its last record writes the record whole
// before it ends. fort.99 is written anew by every worker that writes
// there: one killed between creating it and writing (a master that ends
// its run kills the replacements still starting) would leave it empty and
// an earlier worker's record gone. bin/libheld_record.so holds the
// worker's write until the test has sent its SIGTERM.
TEST(FailedOutput, AWorkerKilledInTheMiddleOfItsLastRecordWritesItWhole) {
  SmallFs disk;
  if (!disk.ok()) GTEST_SKIP() << disk.why_not();
  ASSERT_TRUE(disk.fill());
  TempDir dir("outputheld");
  TempDir hold("heldrecord");
  Bed bed(dir.path(), disk.path(),
          {{"LD_PRELOAD", test_support::bin_dir() + "/libheld_record.so"},
           {"ASAN_OPTIONS", "verify_asan_link_order=0"},
           {"HELD_RECORD_DIR", hold.path()}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  RunResult run;
  std::thread master([&] { run = bed.master({}, {"--no-respawn", "-n", "1"}); });
  std::optional<std::string> writing;
  test_support::wait_for([&] { return (writing = read_file(hold.file("writing"))).has_value(); },
                         std::chrono::seconds(60));
  if (writing) ::kill(static_cast<pid_t>(std::stol(*writing)), SIGTERM);
  test_support::write_file(hold.file("go"), "");
  master.join();
  ASSERT_TRUE(writing.has_value()) << "the worker never wrote to fort.99: " << run.err;
  EXPECT_EQ(run.exit_status, communicate::kErrorExit) << run.err;
  const std::string fort99 = read_file(dir.file("fort.99")).value_or("");
  EXPECT_TRUE(fort99.starts_with(" ERROR task output: cannot write " + disk.path() + "/torvo_std"))
      << fort99;
  EXPECT_TRUE(fort99.ends_with("\n")) << fort99;
  EXPECT_TRUE(bed.no_worker_left());
}

// ---- Waits ----

// Where `program` is found on PATH, as the virtual machine helper starts it.
std::string on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return program;
}

// A master that waits for its daemon before any worker runs (a daemon that
// is stopped here; a slow or unreachable one does the same) has handed
// everything it printed so far to the system: it is out while it waits.
TEST(Waiting, ForTheDaemonFindsEverythingPrintedBeforeOut) {
  const std::string expected = undisturbed_output();
  ASSERT_NE(expected.find(" Kill notice"), std::string::npos) << expected;
  const std::string front = front_end(expected);
  TempDir dir("outputwait");
  Bed bed(dir.path(), dir.file("out"));
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const std::vector<long> daemons = work_test::tasks_of(on_path("pvmd"), bed.vm.tmp_dir());
  ASSERT_FALSE(daemons.empty());
  for (const long pid : daemons) ::kill(static_cast<pid_t>(pid), SIGSTOP);
  RunResult run;
  std::thread master([&] { run = bed.master({ChildSetup::Output::file, dir.file("stdout"), {}}); });
  const bool out_while_waiting = work_test::wait_for(
      [&] { return read_file(dir.file("stdout")).value_or("").size() >= front.size(); },
      std::chrono::seconds(30));
  const std::string printed = read_file(dir.file("stdout")).value_or("");
  for (const long pid : bed.tasks("master")) ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (const long pid : daemons) ::kill(static_cast<pid_t>(pid), SIGCONT);
  master.join();
  EXPECT_TRUE(out_while_waiting);
  EXPECT_EQ(printed, front);
  EXPECT_EQ(run.exit_status, 128 + SIGKILL) << run.err;
}

// ---- Termination signals ----

// Runs the master of `bed` on a thread, and once its workers are up sends it
// `signal_number`.
RunResult run_and_signal(const Bed& bed, int signal_number, const ChildSetup& setup = {}) {
  RunResult result;
  std::thread master([&] { result = bed.master(setup); });
  const bool started = work_test::wait_for([&] { return bed.tasks("torvo").size() == kWorkers; });
  if (started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const long pid : bed.tasks("master")) ::kill(static_cast<pid_t>(pid), signal_number);
  }
  master.join();
  EXPECT_TRUE(started) << "the workers did not start";
  return result;
}

TEST(Signals, EndTheRunWithTheWorkersKilledAndEverythingPrintedOut) {
  const std::string expected = undisturbed_output();
  ASSERT_NE(expected.find(" Kill notice"), std::string::npos) << expected;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir("outputsignal");
    Bed bed(dir.path(), dir.file("out"), kStuckWorkers);
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const RunResult run = run_and_signal(bed, signal_number);
    EXPECT_EQ(run.exit_status, 128 + signal_number) << run.err;
    EXPECT_EQ(run.out, front_end(expected));
    EXPECT_TRUE(bed.no_worker_left());
  }
}

// A master killed outright while it waits has handed everything it printed
// before the wait to the operating system.
TEST(Signals, KilledWhileWaitingKeepsEverythingPrintedBefore) {
  const std::string expected = undisturbed_output();
  ASSERT_NE(expected.find(" Kill notice"), std::string::npos) << expected;
  TempDir dir("outputkill");
  Bed bed(dir.path(), dir.file("out"), kStuckWorkers);
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = run_and_signal(bed, SIGKILL);
  EXPECT_EQ(run.exit_status, 128 + SIGKILL);
  EXPECT_EQ(run.out, front_end(expected));
}

struct WaitingInputCase {
  const char* what;
  int signal_number;
  bool half_written;  // a writer has sent half of seq_d.in, else none has come
};

// A signal that comes while the master waits for its input (seq_d.in a
// named pipe that no writer has opened, or whose writer has sent half of
// the file and waits) ends it at once, by that signal, before any worker
// starts and before it prints anything: the echo of the input is printed
// only once the whole input is read.
TEST(Signals, EndTheMasterPromptlyWhileItWaitsForItsInput) {
  const std::string seq_d = read_file(test_support::examples_dir() + "/seq_d.in").value_or("");
  ASSERT_GT(seq_d.size(), 2u);
  std::vector<WaitingInputCase> cases;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    cases.push_back({"no writer", signal_number, false});
    cases.push_back({"half written", signal_number, true});
  }
  // A write to the pipe after the master has gone fails instead of ending
  // the test.
  const auto old_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  for (const WaitingInputCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + strsignal(c.signal_number));
    TempDir dir("outputinput");
    Bed bed(dir.path(), dir.file("out"));
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    const std::string pipe_path = dir.file("seq_d.in");
    fs::remove(pipe_path);
    ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0) << std::strerror(errno);
    RunResult run;
    std::atomic<bool> ended = false;
    std::thread master([&] {
      run = bed.master();
      ended = true;
    });
    int writer = -1;
    const std::size_t half = seq_d.size() / 2;
    if (c.half_written) {
      // Opening blocks until the master has opened the pipe to read it.
      writer = ::open(pipe_path.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(writer, 0) << std::strerror(errno);
      EXPECT_EQ(platform::write_all(writer, std::string_view(seq_d).substr(0, half)), 0);
    }
    // Once the master has read what was written and waits for the rest of
    // its input (in ppoll: the wait of open_interruptible and
    // read_interruptible).
    EXPECT_TRUE(work_test::wait_for(
        [&] {
          int unread = 0;
          if (writer >= 0 && (::ioctl(writer, FIONREAD, &unread) != 0 || unread != 0)) return false;
          const std::vector<long> masters = bed.tasks("master");
          return masters.size() == 1 && work_test::system_call_of(masters.front()) == SYS_ppoll;
        },
        std::chrono::seconds(30)));
    for (const long pid : bed.tasks("master")) ::kill(static_cast<pid_t>(pid), c.signal_number);
    // Ended before it is given the rest of its input (a wide net: a master
    // that missed the signal waits for ever).
    const bool prompt = work_test::wait_for([&] { return ended.load(); }, std::chrono::seconds(30));
    if (!prompt) {
      // A master that missed the signal gets its input, and ends.
      if (writer < 0) writer = ::open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      const std::size_t from = c.half_written ? half : 0;
      if (writer >= 0) {
        static_cast<void>(platform::write_all(writer, std::string_view(seq_d).substr(from)));
      }
    }
    if (writer >= 0) ::close(writer);
    master.join();
    EXPECT_TRUE(prompt) << "the master did not end on the signal";
    EXPECT_EQ(run.exit_status, 128 + c.signal_number) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(bed.tasks("torvo").empty());
    EXPECT_EQ(read_file(dir.file("fort.1")).value_or(""), "");  // not even the host list
  }
  std::signal(SIGPIPE, old_sigpipe);
}

// Input files that are named pipes with a writer are read like files: the
// run is an undisturbed one.
TEST(Signals, InputFromNamedPipesWithAWriterIsReadAsFromFiles) {
  const std::string expected = undisturbed_output();
  ASSERT_NE(expected.find(" Kill notice"), std::string::npos) << expected;
  TempDir dir("outputpipes");
  Bed bed(dir.path(), dir.file("out"));
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  std::vector<std::thread> writers;
  for (const char* name : {"seq_d.in", "seq_t.in"}) {
    const std::string text = read_file(test_support::examples_dir() + "/" + name).value_or("");
    const std::string pipe_path = dir.file(name);
    fs::remove(pipe_path);
    ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0) << std::strerror(errno);
    writers.emplace_back([pipe_path, text] {
      std::FILE* pipe = std::fopen(pipe_path.c_str(), "w");
      if (pipe == nullptr) return;
      // In pieces, with pauses, as a program that computes its output would.
      for (std::size_t at = 0; at < text.size(); at += 100) {
        std::fwrite(text.data() + at, 1, std::min<std::size_t>(100, text.size() - at), pipe);
        std::fflush(pipe);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::fclose(pipe);
    });
  }
  const RunResult run = bed.master();
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

struct StoppedWorkerCase {
  const char* what;
  // Ends the run of `bed` in `dir` whose workers wrote `files`.
  void (*end_run)(const Bed& bed, const TempDir& dir,
                  const std::map<std::string, std::string>& files);
  int exit_status;
};

// A worker that is stopped (SIGSTOP, as a terminal stop or a debugger
// stops it) when the master ends its run, on a termination signal or after
// its output failed, is killed with the others: it is continued and takes
// the signal, instead of staying stopped, and listed in the virtual
// machine, until someone continues it.
TEST(Signals, StoppedWorkerIsKilledWhenTheMasterEndsBySignalOrFailedOutput) {
  const std::vector<StoppedWorkerCase> cases = {
      {"SIGTERM",
       [](const Bed& bed, const TempDir&, const std::map<std::string, std::string>&) {
         for (const long pid : bed.tasks("master")) ::kill(static_cast<pid_t>(pid), SIGTERM);
       },
       128 + SIGTERM},
      {"fort.1 full", fill_fort1, communicate::kErrorExit},
  };
  for (const StoppedWorkerCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("outputstopped");
    Bed bed(dir.path(), dir.file("out"), kStuckWorkers);
    ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
    RunResult run;
    std::thread master([&] { run = bed.master(); });
    std::map<std::string, std::string> files;
    const bool started = workers_started(dir, files);
    const std::vector<long> workers = bed.tasks("torvo");
    const bool stopped = started && !workers.empty() && work_test::stop_process(workers.front());
    if (started) c.end_run(bed, dir, files);
    master.join();
    ASSERT_TRUE(started) << "the workers did not start";
    EXPECT_TRUE(stopped);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_TRUE(bed.no_worker_left());
  }
}

// A master started with SIGHUP ignored (nohup) keeps ignoring it.
TEST(Signals, IgnoredAtStartStayIgnored) {
  const std::string expected = undisturbed_output();
  TempDir dir("outputnohup");
  Bed bed(dir.path(), dir.file("out"), {{"TORVO_DELAY_MS", "300"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = run_and_signal(bed, SIGHUP, {ChildSetup::Output::pipe, "", {SIGHUP}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

}  // namespace
