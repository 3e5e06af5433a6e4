// The loss watch against a real PVM daemon, white-box: which watched tasks a
// report marks as lost, and which reports count at all. The daemon answers a
// request for the report of a host or a task that is not in the virtual
// machine at once, so each kind of report can be had on its own: a host's
// deletion without the exit reports of its tasks, which would otherwise
// arrive beside it and hide a host report handled wrongly.
#include <gtest/gtest.h>
#include <pvm3.h>

#include <cstdint>
#include <string>

#include "communicate/communicate.h"
#include "communicate_support.h"
#include "core/receive.h"

namespace {

using namespace communicate;
using commtest_support::record;
using commtest_support::WorkDir;

// PVM 3.4 addresses of tasks and hosts that are not in a one-host virtual
// machine: hosts 3 and 4 and tasks on them.
constexpr TaskId kHost3 = 0x000c0000;
constexpr TaskId kHost4 = 0x00100000;
constexpr TaskId kTaskA = kHost3 + 1;  // on host 3
constexpr TaskId kTaskB = kHost3 + 2;  // on host 3
constexpr TaskId kTaskC = kHost4 + 1;  // on host 4

const Waiter kWaiter{"watch_test"};

// Puts tasks A, B (host 3) and C (host 4) into the watch table without
// asking for any report.
void watch_by_hand() {
  for (const TaskId tid : {kTaskA, kTaskB, kTaskC}) watch_without_asking(tid);
}

struct Lost {
  bool a, b, c;
  friend bool operator==(const Lost&, const Lost&) = default;
};

Lost lost_now() {
  return {task_lost(kTaskA), task_lost(kTaskB), task_lost(kTaskC)};
}

class LossReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vm.ok()) << vm.error();
    ASSERT_GT(pvm_mytid(), 0);
    watch_by_hand();
  }
  void TearDown() override { pvm_exit(); }

  // Asks the daemon for one report of `what` about `id` and takes it.
  Received report(int what, TaskId id) {
    EXPECT_GE(pvm_notify(what, kLossTag, 1, &id), 0);
    return await(kWaiter, -1, 7, 5000);
  }

  WorkDir dir;
  test_support::PrivateVm vm;
};

TEST_F(LossReport, HostDeletionMarksEveryWatchedTaskOfThatHostAndNoOther) {
  EXPECT_EQ(report(PvmHostDelete, kHost3).kind, Arrival::loss);
  EXPECT_EQ(lost_now(), (Lost{true, true, false}));
  EXPECT_EQ(report(PvmHostDelete, kHost4).kind, Arrival::loss);
  EXPECT_EQ(lost_now(), (Lost{true, true, true}));
  EXPECT_EQ(dir.fort1(), "");
}

TEST_F(LossReport, TaskExitMarksThatTaskAlone) {
  EXPECT_EQ(report(PvmTaskExit, kTaskB).kind, Arrival::loss);
  EXPECT_EQ(lost_now(), (Lost{false, true, false}));
}

// A daemon's report about a task or host nobody watches, and a report that a
// task sends, change nothing and leave a record.
TEST_F(LossReport, ReportsThatNameNoWatchedTaskOrComeFromATaskAreIgnored) {
  const TaskId unwatched = kHost4 + 7;
  EXPECT_EQ(report(PvmTaskExit, unwatched).kind, Arrival::none);
  EXPECT_EQ(report(PvmHostDelete, kHost4 + 0x40000).kind, Arrival::none);
  TaskId about = kTaskA;
  const TaskId me = pvm_mytid();
  pvm_initsend(PvmDataDefault);
  pvm_pkint(&about, 1, 1);
  ASSERT_GE(pvm_send(me, kLossTag), 0);
  EXPECT_EQ(await(kWaiter, -1, 7, 5000).kind, Arrival::none);
  EXPECT_EQ(lost_now(), (Lost{false, false, false}));
  EXPECT_EQ(dir.fort1(),
            record("IGNORED loss report from task", static_cast<std::int32_t>(0x80000000u),
                   " about", unwatched) +
                record("IGNORED loss report from task", static_cast<std::int32_t>(0x80000000u),
                       " about", kHost4 + 0x40000) +
                record("IGNORED loss report from task", me, " about", kTaskA));
}

}  // namespace
