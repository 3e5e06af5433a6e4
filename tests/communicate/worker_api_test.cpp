// The interfaces for C and Fortran workers: the records a worker writes
// through them, their refusals, and the worker side of the group exchanges
// (data slice, flag, result, roll call, member index) through the Fortran
// module and the FORTRAN 77 subroutines. Each refusal case runs a worker program
// with a bad call: it must write one "ERROR ..." record on channel 1 (fort.1
// of its working directory before the task output file is open) and stop
// with exit status 1, writing nothing outside a buffer and cutting no text.
// A worker that refuses a job runs under the master on a private virtual
// machine: every task writes the refusal into its task output file and the
// master, left without workers, stops with status 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "communicate/communicate_c.h"
#include "support/work_support.h"
#include "testing/example_input.h"

namespace {

using test_support::RunResult;
using test_support::TempDir;
using work_test::record;

const std::string kLongName = "abcdefghijklmnopqrstuvwxyz12345";  // 31 characters

struct RefusalCase {
  std::string program;  // under bin/
  std::string name;     // the case, the program's argument
  std::string record;   // the record expected in fort.1
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.program << " " << c.name;
}

std::string capi() {
  return "capi/torvo";
}  // C, communicate_c.h
std::string fortran() {
  return "fortran_worker";
}  // Fortran, use communicate
std::string f77() {
  return "f77/torvo";
}  // FORTRAN 77, external subroutines

std::vector<RefusalCase> refusal_cases() {
  const std::int32_t too_many = COMM_MAX_VALUES + 1;
  return {
      {capi(), "myinit_exec_long",
       record("ERROR myinit: exec longer than 30 characters, exec=", kLongName)},
      {capi(), "myinit_parent_null", record("ERROR myinit: parent is a null pointer")},
      {capi(), "myinit_env_long",
       record("ERROR myinit: envstring longer than 70 characters, envstring=",
              std::string(71, 'E'))},
      {capi(), "myinit_n_negative", record("ERROR myinit: length below 0, exec_length=", -1)},
      {capi(), "myinit_n_long",
       record("ERROR myinit: exec longer than 30 characters, exec=",
              "abcdefghijklmnopqrstuvwxyz1234   5")},
      {capi(), "rtids_exec_long",
       record("ERROR x_rtids_p: exec longer than 30 characters, exec=", kLongName)},
      {capi(), "rdat_null", record("ERROR x_rdat_p: istat is a null pointer")},
      {capi(), "rflg_null", record("ERROR x_rflg_p: flg is a null pointer")},
      {capi(), "result_count_high",
       record("ERROR set_result_count: count outside 0..10000, snd_p=", too_many)},
      {capi(), "result_count_negative",
       record("ERROR set_result_count: count outside 0..10000, snd_p=", -1)},
      {capi(), "put_result_high",
       record("ERROR put_result: count outside 0..10000, count=", too_many)},
      {capi(), "put_result_null", record("ERROR put_result: values is a null pointer")},
      {capi(), "get_job_null", record("ERROR get_job: values is a null pointer")},
      {capi(), "get_job_capacity_negative",
       record("ERROR get_job: capacity below 0, capacity=", -1)},
      {capi(), "rec_text_null", record("ERROR rec_text: text is a null pointer")},
      {capi(), "rec_items",
       record("ERROR rec: a record holds at most 64 items, items=", COMM_RECORD_ITEMS + 1)},
      {capi(), "rec_text_long",
       record("ERROR rec_text: a record holds at most 4096 characters of text, characters=",
              COMM_RECORD_TEXT + 1)},

      {fortran(), "myinit_exec_long",
       record("ERROR myinit: exec longer than 30 characters, exec=", kLongName)},
      {fortran(), "myinit_padded_long",
       record("ERROR myinit: exec longer than 30 characters, exec=",
              "abcdefghijklmnopqrstuvwxyz1234   5")},
      {fortran(), "myinit_env_long",
       record("ERROR myinit: envstring longer than 70 characters, envstring=",
              std::string(71, 'E'))},
      {fortran(), "rtids_exec_long",
       record("ERROR x_rtids_p: exec longer than 30 characters, exec=", kLongName)},
      {fortran(), "snd_p_high",
       record("ERROR set_result_count: count outside 0..10000, snd_p=", too_many)},
      {fortran(), "snd_p_negative",
       record("ERROR set_result_count: count outside 0..10000, snd_p=", -1)},
      {fortran(), "rec_items",
       record("ERROR rec: a record holds at most 64 items, items=", COMM_RECORD_ITEMS + 1)},
      {fortran(), "rec_text_long",
       record("ERROR rec_text: a record holds at most 4096 characters of text, characters=",
              COMM_RECORD_TEXT + 1)},

      {f77(), "myinit_exec_long",
       record("ERROR myinit: exec longer than 30 characters, exec=", kLongName)},
      {f77(), "put_result_high",
       record("ERROR put_result: count outside 0..10000, count=", too_many)},
  };
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, WritesOneErrorRecordAndStopsWithStatus1) {
  const RefusalCase& c = GetParam();
  TempDir dir("apirefusal");
  const RunResult run =
      test_support::run_program({test_support::bin_dir() + "/" + c.program, c.name}, dir.path());
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_EQ(test_support::read_file(dir.file("fort.1")).value_or("(no fort.1)"), c.record);
  EXPECT_NE(run.err.find("stopped after an error (exit status 1)"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

// A test name: the program's directory and the case.
std::string case_name(const ::testing::TestParamInfo<RefusalCase>& param) {
  return param.param.program.substr(0, param.param.program.find('/')) + "_" + param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, ::testing::ValuesIn(refusal_cases()), case_name);

struct RecordCase {
  std::string program;
  std::string expected;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.program;
}

class Records : public ::testing::TestWithParam<RecordCase> {};

// Items of every kind, an empty record, a text that ends in blanks (a
// Fortran character variable longer than its text keeps them), a text given
// with a length, and a record that the stop ends.
TEST_P(Records, LaidOutAsTheLibraryLaysItsRecordsOut) {
  TempDir dir("apirecords");
  const RunResult run = test_support::run_program(
      {test_support::bin_dir() + "/" + GetParam().program, "records"}, dir.path());
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(test_support::read_file(dir.file("fort.1")).value_or("(no fort.1)"),
            GetParam().expected);
}

std::vector<RecordCase> record_cases() {
  const std::string expected =
      record("text=", -42, 1.5) + record() + record("pad     ", 7) + record("cut", 0.25);
  return {{capi(), expected}, {fortran(), expected}, {f77(), expected}};
}

std::string record_case_name(const ::testing::TestParamInfo<RecordCase>& param) {
  return param.param.program.substr(0, param.param.program.find('/'));
}

INSTANTIATE_TEST_SUITE_P(Programs, Records, ::testing::ValuesIn(record_cases()), record_case_name);

// Every worker takes its first job (20 values) into an array of the case's
// size: one too small refuses it (the refusal lands in the task output
// file), one that holds it takes it and writes the count and the element
// after the array, untouched. Either way the worker stops without a result,
// and the master, whose workers all stopped, stops with status 1.
struct JobCase {
  std::string name;
  std::string program_dir;  // under bin/, holding the worker as torvo
  std::string variable;     // the variable that names the worker's case
  std::string worker_case;  // its value
  std::string last_record;  // what every task output file ends with
};

void PrintTo(const JobCase& c, std::ostream* os) {
  *os << c.name;
}

class JobRefusal : public ::testing::TestWithParam<JobCase> {};

TEST_P(JobRefusal, EveryWorkerTakesAJobOnlyIntoAnArrayThatHoldsIt) {
  work_test::WorkerBed bed("apijob", {{GetParam().variable, GetParam().worker_case}}, {},
                           test_support::bin_dir() + "/" + GetParam().program_dir, "TORVO_OUT");
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  test_support::place_example_input(bed.dir.path());
  // The workers are not replaced: every one that started took a job.
  const RunResult run = bed.run_master(std::chrono::seconds(60), {"--no-respawn"});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  const auto files = work_test::task_files(bed.out, "torvo_std");
  EXPECT_FALSE(files.empty());
  const std::string& last = GetParam().last_record;
  for (const auto& [name, text] : files) {
    EXPECT_TRUE(text.ends_with(last)) << name << ":\n" << text;
  }
  EXPECT_TRUE(bed.no_task_left("torvo"));
}

std::string job_case_name(const ::testing::TestParamInfo<JobCase>& param) {
  return param.param.name;
}

// The refusal of a job of 20 values for an array of `capacity` elements.
std::string job_refusal(std::int32_t capacity) {
  return record("ERROR get_job: the job has more values than the array holds, rcv_p=", 20,
                " capacity=", capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, JobRefusal,
    ::testing::Values(JobCase{"capi", "capi", "CAPI_CASE", "get_job_small", job_refusal(10)},
                      JobCase{"f77", "f77", "F77_CASE", "get_job_small", job_refusal(10)},
                      JobCase{"capi_one_short", "capi", "CAPI_CASE", "get_job_19", job_refusal(19)},
                      JobCase{"capi_exact", "capi", "CAPI_CASE", "get_job_20",
                              record("get_job count=", 20, -1.0)}),
    job_case_name);

// worktest_master's group script with Fortran workers in the place of
// worktest_worker: each takes its data slice and a flag, returns the slice
// times 10, answers the roll call and takes the closing message.
struct GroupCase {
  std::string name;
  std::string program;   // under bin/
  std::string variable;  // the variable that names the worker's case
};

void PrintTo(const GroupCase& c, std::ostream* os) {
  *os << c.name;
}

class FortranGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(FortranGroup, SlicesFlagsResultsAndRollCallByMemberIndex) {
  // The master spawns worktest_worker: a link of that name to the worker.
  TempDir ep("apigroupep");
  ASSERT_EQ(::symlink((test_support::bin_dir() + "/" + GetParam().program).c_str(),
                      ep.file("worktest_worker").c_str()),
            0);
  work_test::WorkerBed bed("apigroup", {{GetParam().variable, "group"}}, {}, ep.path());
  ASSERT_TRUE(bed.vm.ok()) << bed.vm.error();
  const RunResult run = bed.master({"group", "3"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

  std::string expected = record("rcv_c=", 4);
  for (int k = 1; k <= 12; ++k) expected += record("r8_frm_c(", k, ")=", 10.0 * k);
  expected += record("r8_frm_c(", 13, ")=", 0.0);
  EXPECT_EQ(run.out, expected);

  ASSERT_TRUE(test_support::wait_for(
      [&] { return work_test::files_all_contain(bed.workers(), 3, " istat="); }));
  std::set<std::int32_t> members;
  for (const auto& [name, text] : bed.workers()) {
    const std::int32_t me =
        static_cast<std::int32_t>(work_test::value_after(text, "me=").value_or(-1));
    members.insert(me);
    EXPECT_NE(text.find(record("flg=", 5, " me=", me, " istat=", 0)), std::string::npos) << text;
  }
  EXPECT_EQ(members, (std::set<std::int32_t>{0, 1, 2}));
}

std::string group_case_name(const ::testing::TestParamInfo<GroupCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, FortranGroup,
                         ::testing::Values(GroupCase{"fortran", "fortran_worker", "FORTRAN_CASE"},
                                           GroupCase{"f77", "f77/torvo", "F77_CASE"}),
                         group_case_name);

}  // namespace
