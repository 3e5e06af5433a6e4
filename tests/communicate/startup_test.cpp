// A worker's start: the output directory and the task output file (dir,
// envarc, openf, through the worktest_startup program; no virtual machine)
// and myinit in a task that PVM did not spawn. One namespace per scenario.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "communicate/communicate.h"
#include "platform/dirs.h"
#include "platform/host.h"
#include "support/work_support.h"

// The output directory and the task output file: dir, envarc and openf
// (through the worktest_startup program, so that stops and channel files
// can be seen). No virtual machine is needed.
namespace files {

namespace {

namespace fs = std::filesystem;
using communicate::EnvField;
using communicate::NameField;
using communicate::PathField;
using test_support::read_file;
using test_support::TempDir;
using work_test::record;

// A directory path of exactly `length` characters inside `base`, ending in "/".
std::string path_of_length(const std::string& base, std::size_t length) {
  const std::size_t fill = length - base.size() - 2;
  return base + "/" + std::string(fill, 'd') + "/";
}

struct DirCase {
  std::string string1;
  std::string string2;
  std::string expected;  // before padding to 100
};

TEST(Dir, JoinsTrimmedDirectoryAndLeftAdjustedName) {
  const std::vector<DirCase> cases = {
      {"/scratch/run1/", std::string(NameField::from("torvo_std262147").view()),
       "/scratch/run1/torvo_std262147"},
      {"  /a/b/   ", "  name   ", "/a/b/name     "},
      {"      ", "  x", "x  "},
      {std::string(80, 'a'), std::string(30, 'b'), std::string(80, 'a') + std::string(20, 'b')},
  };
  for (const DirCase& c : cases) {
    const PathField path = communicate::dir(c.string1, c.string2);
    EXPECT_EQ(std::string(path.view()), std::string(PathField::from(c.expected).view()))
        << c.string1;
  }
}

struct EnvarcCase {
  const char* what;
  std::optional<std::string> value;  // none: variable unset
  std::int32_t stat;
  bool directory_kept;     // dirbuf holds the value
  std::string error_text;  // errbuf, before padding
};

TEST(Envarc, ReportsEveryOutcomeInItsFields) {
  TempDir tmp("envarc");
  const std::string existing = tmp.file("exists");
  fs::create_directory(existing);
  test_support::write_file(tmp.file("plain"), "x");
  const std::string seventy = path_of_length(tmp.path(), 70);
  fs::create_directories(seventy);

  const std::vector<EnvarcCase> cases = {
      {"existing directory", existing, 0, true, ""},
      {"created directory", tmp.file("made"), 0, true, ""},
      {"unset variable", std::nullopt, -2, false, ""},
      {"empty value", std::string(), -4, false, std::strerror(ENOENT)},
      {"regular file", tmp.file("plain"), -3, false, std::strerror(ENOTDIR)},
      {"missing parent", tmp.file("no/such"), -4, false, std::strerror(ENOENT)},
      {"70 characters", seventy, 0, true, ""},
      {"71 characters", seventy + "e", -1, false, ""},
  };
  for (const EnvarcCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value) {
      ::setenv("WORK_ENVARC", c.value->c_str(), 1);
    } else {
      ::unsetenv("WORK_ENVARC");
    }
    EnvField name = EnvField::from("WORK_ENVARC");
    EnvField dirbuf;
    PathField errbuf;
    std::int32_t stat = 12345;
    platform::envarc(name.chars, 11, dirbuf.chars, 70, stat, errbuf.chars, 100);
    EXPECT_EQ(stat, c.stat);
    EXPECT_EQ(name[11], '\0');  // the name is terminated in the caller's field
    const std::string dir_text = c.directory_kept ? *c.value : "";
    EXPECT_EQ(std::string(dirbuf.view()), std::string(EnvField::from(dir_text).view()));
    EXPECT_EQ(std::string(errbuf.view()), std::string(PathField::from(c.error_text).view()));
  }
  struct stat made {};
  ASSERT_EQ(::stat(tmp.file("made").c_str(), &made), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 0077, 0u);  // created for the owner only
  EXPECT_EQ(made.st_mode & 0700, 0700u);
}

TEST(Envarc, StaysInsideFieldsThatAreShorterThanTheLengths) {
  // A name that fills its whole field has no room for the NUL; the lookup
  // still works and nothing is written past any field.
  std::array<char, 12> name{};
  std::memcpy(name.data(), "WORK_ENVARC2", 12);
  ::setenv("WORK_ENVARC2", "/", 1);
  std::array<char, 4> dirbuf{};
  std::array<char, 3> errbuf{};
  std::int32_t stat = 0;
  platform::envarc(name, 12, dirbuf, 70, stat, errbuf, 100);
  EXPECT_EQ(stat, 0);
  EXPECT_EQ(std::string(dirbuf.data(), 4), "/   ");
  EXPECT_EQ(std::string(errbuf.data(), 3), "   ");
  EXPECT_EQ(std::string(name.data(), 12), "WORK_ENVARC2");
}

// openf through the worktest_startup program, in a fresh working directory.
struct OpenfRun {
  TempDir cwd{"openf"};
  test_support::RunResult result;

  void run(const std::vector<std::pair<std::string, std::string>>& env,
           const std::string& name = "torvo_std262147", const std::string& unit = "1") {
    result = test_support::run_program(
        {test_support::bin_dir() + "/worktest_startup", "openf", unit, name, "WORK_OUT"},
        cwd.path(), env, std::chrono::seconds(20));
  }
};

struct OpenfCase {
  const char* what;
  std::string value;    // WORK_OUT; "<unset>" leaves it unset
  std::string dperrno;  // expected C stdio line on stdout, "" when none
  std::string fort99;   // expected channel-99 record, "" when none
};

TEST(Openf, RefusesEveryDirectoryFailureOnChannel99AndStopsNonZero) {
  TempDir tmp("openfdir");
  test_support::write_file(tmp.file("plain"), "x");
  const std::string seventy_one = path_of_length(tmp.path(), 70) + "e";
  const std::vector<OpenfCase> cases = {
      // The record of the fixed layout, then one that names the variable.
      {"unset variable", "<unset>", "",
       record("ERROR - sub. openf: env. var does not exist ", -2) +
           record("ERROR - sub. openf: ", std::string_view("WORK_OUT"),
                  " unset here; the master must export it (--export)")},
      {"empty value", "", "dperrno = 2 \n",
       record("ERROR - sub. openf:Problem mkdir ", PathField::from(std::strerror(ENOENT)), " ",
              -4)},
      {"regular file", tmp.file("plain"), "dperrno = 20 \n",
       record("ERROR - sub. openf: envarc mkdir error  ", PathField::from(std::strerror(ENOTDIR)),
              " ", -3)},
      {"missing parent", tmp.file("no/such"), "dperrno = 2 \n",
       record("ERROR - sub. openf:Problem mkdir ", PathField::from(std::strerror(ENOENT)), " ",
              -4)},
      {"71 characters", seventy_one, "",
       record("ERROR - sub. openf: incompatible string length ", -1)},
  };
  for (const OpenfCase& c : cases) {
    SCOPED_TRACE(c.what);
    OpenfRun run;
    if (c.value == "<unset>") {
      ::unsetenv("WORK_OUT");
      run.run({});
    } else {
      run.run({{"WORK_OUT", c.value}});
    }
    EXPECT_EQ(run.result.exit_status, communicate::kErrorExit);
    EXPECT_EQ(run.result.out, c.dperrno);
    EXPECT_EQ(read_file(run.cwd.file("fort.99")).value_or("<none>"), c.fort99);
    EXPECT_FALSE(fs::exists(run.cwd.file("fort.1")));
  }
}

struct OpenedCase {
  const char* what;
  std::string value;      // WORK_OUT
  std::string directory;  // where the file must be
  std::string dperrno;    // expected stdout before the program's own record
};

TEST(Openf, OpensTheFileInTheDirectoryAndConfirmsOnChannel1) {
  TempDir tmp("openfok");
  fs::create_directory(tmp.file("exists"));
  const std::string seventy = path_of_length(tmp.path(), 70);
  fs::create_directories(seventy);
  const std::vector<OpenedCase> cases = {
      {"existing directory", tmp.file("exists"), tmp.file("exists") + "/", ""},
      {"trailing slash", tmp.file("exists") + "/", tmp.file("exists") + "/", ""},
      {"created directory", tmp.file("made"), tmp.file("made") + "/", "dperrno = 2 \n"},
      {"70 characters ending in a slash", seventy, seventy, ""},
  };
  for (const OpenedCase& c : cases) {
    SCOPED_TRACE(c.what);
    OpenfRun run;
    run.run({{"WORK_OUT", c.value}});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    // The variable's field holds a NUL right after the name WORK_OUT.
    EXPECT_EQ(run.result.out, c.dperrno + record("NUL at=", 9));
    const std::string path = c.directory + "torvo_std262147";
    EXPECT_EQ(read_file(path).value_or("<none>"),
              record("FILE OPENED:", PathField::from(path)) + record("after openf"));
    EXPECT_FALSE(fs::exists(run.cwd.file("fort.99")));
  }
  struct stat made {};
  ASSERT_EQ(::stat(tmp.file("made").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0077, 0u);  // created for the owner only
  EXPECT_EQ(made.st_mode & 0700, 0700u);
}

// An existing task output file longer than the new records keeps nothing
// of its old text.
TEST(Openf, RewritesAnExistingFileFromItsStart) {
  TempDir tmp("openfstale");
  const std::string path = tmp.path() + "/torvo_std262147";
  test_support::write_file(path, std::string(2000, 'x') + "\n");
  OpenfRun run;
  run.run({{"WORK_OUT", tmp.path()}});
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(read_file(path).value_or("<none>"),
            record("FILE OPENED:", PathField::from(path)) + record("after openf"));
}

// A task started with standard output closed refuses to start (the task
// output file would take its descriptor), before it joins the virtual machine.
TEST(Myinit, RefusesToStartWithStandardOutputClosed) {
  TempDir tmp("initclosed");
  const auto run = test_support::run_program(
      {test_support::bin_dir() + "/worktest_startup", "myinit", "worktest_init", "WORK_OUT"},
      tmp.path(), {{"WORK_OUT", tmp.file("out")}}, std::chrono::seconds(20),
      {test_support::ChildSetup::Output::closed, "", {}});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_TRUE(run.err.starts_with("worktest_startup: standard output is closed; refusing to run"))
      << run.err;
  EXPECT_FALSE(fs::exists(tmp.file("out")));
}

TEST(Openf, RefusesAFileThatCannotBeOpenedOnChannel1) {
  TempDir tmp("openfbad");
  // A directory where the file should be: opening it for writing fails.
  fs::create_directories(tmp.file("torvo_std262147"));
  OpenfRun run;
  run.run({{"WORK_OUT", tmp.path()}});
  EXPECT_EQ(run.result.exit_status, communicate::kErrorExit);
  const std::string path = tmp.path() + "/torvo_std262147";
  EXPECT_EQ(read_file(run.cwd.file("fort.1")).value_or("<none>"),
            record("ERROR - sub. openf opening file ", PathField::from(path)));
  EXPECT_EQ(run.result.out, "");
}

TEST(Openf, OpensAnyChannelButConfirmsOnChannel1) {
  TempDir tmp("openfunit");
  OpenfRun run;
  run.run({{"WORK_OUT", tmp.path()}}, "unit7", "7");
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  const std::string path = tmp.path() + "/unit7";
  // Channel 1 is not open: its records go to fort.1 of the working directory.
  EXPECT_EQ(read_file(run.cwd.file("fort.1")).value_or("<none>"),
            record("FILE OPENED:", PathField::from(path)) + record("after openf"));
  EXPECT_EQ(read_file(path).value_or("<none>"), "");
}

}  // namespace

}  // namespace files

// Worker start-up (myinit) in a task that PVM did not spawn: identity, the
// parent registered as a one-member group, the task output file's name and
// its four banner lines. The banner of spawned workers is checked by the
// master's end-to-end tests.
namespace myinit {

namespace {

using test_support::TempDir;
using work_test::record;

struct NameCase {
  const char* what;
  std::string exec;
  // The file name for a task id written in decimal.
  std::string (*file_name)(const std::string& tid);
};

TEST(Myinit, NamesTheFileAfterGroupAndTaskIdAndWritesTheBanner) {
  const std::string exec25(25, 'w');
  const std::string exec27(27, 'w');
  const std::vector<NameCase> cases = {
      {"plain name", "worktest_init",
       [](const std::string& tid) { return "worktest_init_std" + tid; }},
      {"leading blanks", "  lead", [](const std::string& tid) { return "lead_std" + tid; }},
      {"25 characters", exec25,
       [](const std::string& tid) { return std::string(25, 'w') + "_std" + tid.substr(0, 1); }},
      {"27 characters", exec27, [](const std::string&) { return std::string(27, 'w') + "_st"; }},
  };
  records::NameField host;
  platform::getcompname(host.chars, 30);

  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("workinit");
    test_support::PrivateVm vm({test_support::bin_dir(), dir.path(), {}});
    ASSERT_TRUE(vm.ok()) << vm.error();
    const auto run = test_support::run_program(
        {test_support::bin_dir() + "/worktest_startup", "myinit", c.exec, "WORK_OUT"}, dir.path(),
        {{"WORK_OUT", dir.file("out")}}, std::chrono::seconds(20));
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

    const auto tid = work_test::value_after(run.out, "mytid=");
    ASSERT_TRUE(tid && *tid > 0) << run.out;
    const std::string digits = std::to_string(*tid);
    // A task that PVM did not start has no parent: PvmNoParent (-23) stands
    // in the parent group, which is the table's first entry.
    const std::string expected_out =
        "dperrno = 2 \n" + record("mytid=", static_cast<std::int32_t>(*tid)) +
        record("cmytid=", communicate::Field<10>::from(digits)) + record("entry=", 1) +
        record("nproc=", 1) + record("tid0=", -23);
    EXPECT_EQ(run.out, expected_out);

    const auto files = work_test::task_files(dir.file("out"), "");
    ASSERT_EQ(files.size(), 1u);
    const std::string name = c.file_name(digits);
    ASSERT_EQ(files.begin()->first, name);
    const std::string path = dir.file("out") + "/" + name;
    EXPECT_EQ(files.begin()->second, work_test::banner(path, host, -23));
  }
}

}  // namespace

}  // namespace myinit
