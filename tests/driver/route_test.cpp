// The master with --route direct on a private virtual machine with real
// torvo workers: the same standard output as the default route, byte for
// byte, every worker takes its stop notice (none ends because its master
// ended first), and no socket file of a link is left in PVM_TMP; stale
// ones (no open socket holds them) are removed, those in use and the
// daemon's own kept.
//
// The race this guards against: on a direct link the stop notice travels
// apart from the daemon's report that the master has ended, so a worker
// busy with its last job could read the report first and end with "parent
// task ended" (about one worker in seven before the worker took a message
// that has arrived first). Many runs of five workers show it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/work_support.h"
#include "testing/example_input.h"

namespace {

using test_support::RunResult;

constexpr int kRuns = 15;  // 75 workers: the race showed in about 1 in 7

struct RouteBed : work_test::WorkerBed {
  explicit RouteBed(work_test::Env extra = {})
      : WorkerBed("route", std::move(extra), {}, test_support::bin_dir(), "TORVO_OUT") {
    test_support::place_example_input(dir.path());
  }
  RunResult master(const std::vector<std::string>& options) const {
    return run_master(std::chrono::seconds(60), options);
  }
  std::map<std::string, std::string> torvo_files() const {
    return work_test::task_files(out, "torvo_std");
  }
};

// The entries of PVM_TMP whose names libpvm3 gives its socket files.
std::set<std::string> link_files(const std::string& pvm_tmp) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(pvm_tmp)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("pvmtmp")) names.insert(name);
  }
  return names;
}

// How many of them are sockets: the daemon's and the links'. (The daemon
// also makes plain files of such names for a moment as tasks connect.)
std::size_t link_sockets(const std::string& pvm_tmp) {
  std::size_t sockets = 0;
  for (const std::string& name : link_files(pvm_tmp)) {
    std::error_code ec;
    if (std::filesystem::symlink_status(pvm_tmp + "/" + name, ec).type() ==
        std::filesystem::file_type::socket) {
      ++sockets;
    }
  }
  return sockets;
}

// Binds a socket to `path`; closed at once it leaves a file, as a process
// that ends without closing its link does; kept open, the file is in use.
int bound_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not the master's
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DirectRoute, SameOutputEveryStopNoticeTakenNoSocketFileLeft) {
  RouteBed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult reference = bed.master({});
  ASSERT_EQ(reference.exit_status, 0) << reference.err;
  const std::string fort1 = bed.fort1();
  ASSERT_TRUE(work_test::wait_for([&] { return bed.torvo_files().size() == 5u; }));
  ASSERT_TRUE(bed.no_task_left("torvo"));
  const std::set<std::string> before = link_files(bed.vm.tmp_dir());

  std::size_t workers = 5;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const RunResult r = bed.master({"--route", "direct"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, reference.out);
    workers += 5;
    // Every worker ends after its stop notice, and says so in its file.
    EXPECT_TRUE(work_test::wait_for([&] { return bed.torvo_files().size() == workers; }));
    EXPECT_TRUE(bed.no_task_left("torvo"));
  }
  for (const auto& [name, text] : bed.torvo_files()) {
    EXPECT_EQ(text.find("parent task ended"), std::string::npos) << name << ":\n" << text;
    EXPECT_NE(text.find("jobs done="), std::string::npos) << name << ":\n" << text;
  }
  // The same placement records as the default route's run.
  EXPECT_EQ(bed.fort1().size(), fort1.size()) << bed.fort1();
  EXPECT_EQ(link_files(bed.vm.tmp_dir()), before);
}

// The most workers of a group, each with its link: the links stand up one
// after the other without a hang (only the master asks for them, so no two
// requests cross), and the run prints what the default route's prints.
TEST(DirectRoute, ThirtyThreeWorkers) {
  RouteBed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult reference = bed.master({"-n", "33"});
  ASSERT_EQ(reference.exit_status, 0) << reference.err;
  ASSERT_TRUE(bed.no_task_left("torvo"));
  const RunResult r = bed.master({"-n", "33", "--route", "direct"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, reference.out);
  EXPECT_TRUE(work_test::wait_for([&] { return bed.torvo_files().size() == 66u; }));
  EXPECT_TRUE(bed.no_task_left("torvo"));
  for (const auto& [name, text] : bed.torvo_files()) {
    EXPECT_NE(text.find("jobs done="), std::string::npos) << name << ":\n" << text;
  }
}

// The links are there indeed: while a run with --route direct goes on,
// the sockets of its links stand in PVM_TMP beside the daemon's; a run on
// the daemons' route makes none. Each run is watched until it ends (its
// workers take 1.5 s a job, the links stand from the first job to the end).
TEST(DirectRoute, LinksStandWhileTheRunGoes) {
  RouteBed bed(work_test::Env{{"TORVO_DELAY_MS", "1500"}});
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const std::size_t daemon = link_sockets(bed.vm.tmp_dir());
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "daemons");
    std::atomic<bool> ended{false};
    RunResult r;
    std::thread run([&] {
      r = bed.master(direct ? std::vector<std::string>{"--route", "direct"}
                            : std::vector<std::string>{});
      ended = true;
    });
    std::size_t most = 0;
    while (!ended) {
      most = std::max(most, link_sockets(bed.vm.tmp_dir()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.join();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (direct) {
      EXPECT_GT(most, daemon) << "no link of the run was seen";
    } else {
      EXPECT_EQ(most, daemon);
    }
    EXPECT_EQ(link_sockets(bed.vm.tmp_dir()), daemon);
  }
}

TEST(DirectRoute, RemovesOnlySocketFilesThatNoOpenSocketHolds) {
  RouteBed bed;
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const std::string tmp = bed.vm.tmp_dir();
  const std::set<std::string> daemon = link_files(tmp);  // the daemon's own socket
  ASSERT_EQ(daemon.size(), 1u);
  // Left by a process that ended: its socket closed, its file stays. The
  // pid in a name says nothing (processes of another pid namespace).
  const std::string stale = "pvmtmp000001.7";
  const int closed = bound_socket(tmp + "/" + stale);
  ASSERT_GE(closed, 0);
  ::close(closed);
  // Held by a process that runs (this one), whatever its name's pid.
  const std::string held = "pvmtmp999999.7";
  const int open = bound_socket(tmp + "/" + held);
  ASSERT_GE(open, 0);
  // A plain file of such a name is no link of libpvm3's.
  const std::string plain = "pvmtmp000002.8";
  test_support::write_file(tmp + "/" + plain, "x");

  const RunResult r = bed.master({"--route", "direct"});
  ::close(open);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::set<std::string> left = link_files(tmp);
  EXPECT_FALSE(left.contains(stale));
  EXPECT_TRUE(left.contains(held));
  EXPECT_TRUE(left.contains(plain));
  EXPECT_TRUE(left.contains(*daemon.begin()));
  // The daemon still answers: a second run needs it.
  EXPECT_EQ(bed.master({"--route", "direct"}).exit_status, 0);
}

}  // namespace
