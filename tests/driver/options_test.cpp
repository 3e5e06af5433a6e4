// The master's command line, read in this process: every accepted form
// gives the options it names, every refusal one line that names the option
// and the values it allows, then the usage line, and exit status 2.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/options.h"

namespace {

using driver::Options;
using driver::ParsedCommandLine;

// Hands the argument list to driver::parse_command_line; the result carries the options on
// acceptance and nothing in them on refusal, help or version, together with the text for standard
// output and standard error and the exit status.
ParsedCommandLine parse(const std::vector<const char*>& args) {
  return driver::parse_command_line(args);
}

// What an accepted command line sets, compared field by field.
struct Accepted {
  // The words after the program name: every case starts at its first option, with no argv[0].
  std::vector<const char*> args;
  // A default Options with only the fields this command line names changed, so the comparison also
  // catches an option that set a field it does not name.
  Options expected;
};

// Builds a default-constructed Options and applies `change` to it, so each case states only what
// differs from the defaults.
Options with(const std::function<void(Options&)>& change) {
  Options o;
  change(o);
  return o;
}

// The cases show the rules the parser keeps. A repeated option takes its last value ("-n 3 -n 4"
// gives 4). Leading zeros are read as decimal ("007" gives 7). Attached forms ("-n12",
// "--workers=7") equal the separate ones. A "--" with nothing after it is accepted.
TEST(CommandLine, AcceptsEveryFormOfEachOption) {
  const std::vector<Accepted> cases = {
      {{}, Options{}},
      {{"-n", "1"}, with([](Options& o) { o.workers = 1; })},
      {{"-n12"}, with([](Options& o) { o.workers = 12; })},
      {{"--workers", "33"}, with([](Options& o) { o.workers = 33; })},
      {{"--workers=7"}, with([](Options& o) { o.workers = 7; })},
      {{"-n", "3", "-n", "4"}, with([](Options& o) { o.workers = 4; })},
      {{"-n", "007"}, with([](Options& o) { o.workers = 7; })},
      {{"-w", "mytorvo"}, with([](Options& o) { o.worker = "mytorvo"; })},
      {{"--worker=/opt/bin/torvo"}, with([](Options& o) { o.worker = "/opt/bin/torvo"; })},
      {{"-C", "run1"}, with([](Options& o) { o.directory = "run1"; })},
      {{"--directory", "a dir"}, with([](Options& o) { o.directory = "a dir"; })},
      {{"--progress"}, with([](Options& o) { o.progress = true; })},
      {{"--no-progress"}, with([](Options& o) { o.progress = false; })},
      {{"--progress", "--no-progress"}, with([](Options& o) { o.progress = false; })},
      {{"--no-progress", "--progress"}, with([](Options& o) { o.progress = true; })},
      {{"--summary"}, with([](Options& o) { o.summary = true; })},
      {{"--joblog", "jobs.tsv"}, with([](Options& o) { o.joblog = "jobs.tsv"; })},
      {{"--journal=run.journal"}, with([](Options& o) { o.journal = "run.journal"; })},
      {{"--joblog", "-"}, with([](Options& o) { o.joblog = "-"; })},
      {{
           "-n",
           "2",
           "--",
       },
       with([](Options& o) { o.workers = 2; })},
      {{"--job-timeout", "30"}, with([](Options& o) { o.job_timeout = 30.0; })},
      {{"--job-timeout=0.5"}, with([](Options& o) { o.job_timeout = 0.5; })},
      {{"--straggler", "5"}, with([](Options& o) { o.straggler = 5.0; })},
      {{"--straggler=1.5"}, with([](Options& o) { o.straggler = 1.5; })},
      // Both bounds of each range are allowed values.
      {{"--job-timeout", "0.001"}, with([](Options& o) { o.job_timeout = 0.001; })},
      {{"--job-timeout", "2000000"}, with([](Options& o) { o.job_timeout = 2000000.0; })},
      {{"--straggler", "1"}, with([](Options& o) { o.straggler = 1.0; })},
      {{"--straggler", "1000"}, with([](Options& o) { o.straggler = 1000.0; })},
      {{"--no-respawn"}, with([](Options& o) { o.respawn = false; })},
      {{"--vm"}, with([](Options& o) { o.vm = true; })},
      {{"--route", "direct"}, with([](Options& o) { o.direct_route = true; })},
      {{"--route=direct", "--route", "daemon"}, with([](Options& o) { o.direct_route = false; })},
      {{"--hostfile", "hosts"}, with([](Options& o) { o.hostfile = "hosts"; })},
      {{"--hostfile=a", "--hostfile=b"}, with([](Options& o) { o.hostfile = "b"; })},
      // --export adds a variable each time it is given.
      {{"--export", "A", "--export=B_2", "--export", "A"}, with([](Options& o) {
         // Unlike every other option, --export keeps each occurrence in order, duplicates
         // included.
         o.exports = {"A", "B_2", "A"};
       })},
      {{"--summary", "-n5", "-w", "t", "-C", "d", "--joblog=j", "--journal", "k", "--progress"},
       with([](Options& o) {
         o.summary = true;
         o.worker = "t";
         o.directory = "d";
         o.joblog = "j";
         o.journal = "k";
         o.progress = true;
       })},
  };
  for (const Accepted& c : cases) {
    std::string line;
    // The trace shows the case as typed, each word followed by a space: {"-n", "1"} gives "master
    // -n 1 ".
    for (const char* a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE("master " + line);
    const ParsedCommandLine r = parse(c.args);
    // ASSERT, not EXPECT, because the dereference below needs a value; a refused line ends the
    // whole test before the later cases are checked.
    ASSERT_TRUE(r.options.has_value()) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const Options& o = *r.options;
    // Each field is compared on its own line, so a failure names the field that differs.
    EXPECT_EQ(o.workers, c.expected.workers);
    EXPECT_EQ(o.worker, c.expected.worker);
    EXPECT_EQ(o.directory, c.expected.directory);
    EXPECT_EQ(o.progress, c.expected.progress);
    EXPECT_EQ(o.summary, c.expected.summary);
    EXPECT_EQ(o.joblog, c.expected.joblog);
    EXPECT_EQ(o.journal, c.expected.journal);
    EXPECT_EQ(o.job_timeout, c.expected.job_timeout);
    EXPECT_EQ(o.straggler, c.expected.straggler);
    EXPECT_EQ(o.respawn, c.expected.respawn);
    EXPECT_EQ(o.vm, c.expected.vm);
    EXPECT_EQ(o.hostfile, c.expected.hostfile);
    EXPECT_EQ(o.exports, c.expected.exports);
    EXPECT_EQ(o.direct_route, c.expected.direct_route);
  }
}

// The exact usage line. It begins the help text, and in every refusal it follows the message and
// comes before the "Try 'master --help'" line. It may pass 79 columns, which the help check allows
// for.
const std::string kUsage =
    "Usage: master [-h] [--version] [-n N] [-w PROGRAM] [-C DIR] [--progress] [--no-progress] "
    "[--summary] [--joblog FILE] [--journal FILE] [--job-timeout SECONDS] [--straggler FACTOR] "
    "[--no-respawn] [--vm] [--hostfile FILE] [--export VAR] [--route ROUTE] "
    "[--status ADDR:PORT]\n";

struct Refused {
  std::vector<const char*> args;
  // Compared after the "master: " prefix that every refusal adds.
  std::string message;  // the first line, without "master: "
};

// Refusals name the long form of the option even when the short one was typed ("-n 0" reports
// --workers). "--work" is unknown, so no abbreviation is accepted. A word that is not an option is
// refused, even after "--".
TEST(CommandLine, RefusesWithTheOptionAndItsAllowedValues) {
  // Appended to every --workers refusal, whatever the fault: out of range, not whole, or missing.
  const std::string workers = " (N is a whole number from 1 to 33)";
  const std::string file = " (FILE is a file name of at most 4095 characters)";
  // One character past the 4095 allowed. The message quotes only its first 40 characters and then
  // "...".
  const std::string long_text(4096, 'x');
  const std::vector<Refused> cases = {
      {{"-n", "0"}, "--workers: \"0\" is out of range" + workers},
      {{"--workers", "34"}, "--workers: \"34\" is out of range" + workers},
      {{"-n", "-5"}, "--workers: \"-5\" is out of range" + workers},
      {{"-n", "99999999999"}, "--workers: \"99999999999\" is out of range" + workers},
      {{"-n", "abc"}, "--workers: \"abc\" is not a whole number" + workers},
      {{"-n", "5x"}, "--workers: \"5x\" is not a whole number" + workers},
      {{"-n", "2.5"}, "--workers: \"2.5\" is not a whole number" + workers},
      {{"-n", " 5"}, "--workers: \" 5\" is not a whole number" + workers},
      {{"-n", "\t5"}, "--workers: \"\\x095\" is not a whole number" + workers},
      {{"--workers="}, "--workers: no value given" + workers},
      {{"-n"}, "--workers: no value given" + workers},
      {{"--joblog"}, "--joblog: no value given" + file},
      {{"-w", ""},
       "--worker: \"\" is empty (PROGRAM is a program name or path of at most 4095 "
       "characters)"},
      {{"-w", long_text.c_str()},
       "--worker: \"" + long_text.substr(0, 40) +
           "...\" is too long (PROGRAM is a program name or path of at most 4095 characters)"},
      {{"--journal", ""}, "--journal: \"\" is empty" + file},
      {{"--job-timeout", "0"},
       "--job-timeout: \"0\" is out of range (SECONDS is a number of seconds from 0.001 to "
       "2000000)"},
      {{"--job-timeout", "ten"},
       "--job-timeout: \"ten\" is not a number (SECONDS is a number of seconds from 0.001 to "
       "2000000)"},
      {{"--job-timeout", "nan"},
       "--job-timeout: \"nan\" is not a number (SECONDS is a number of seconds from 0.001 to "
       "2000000)"},
      {{"--job-timeout", "0.00099"},
       "--job-timeout: \"0.00099\" is out of range (SECONDS is a number of seconds from 0.001 "
       "to 2000000)"},
      {{"--job-timeout", "2000000.001"},
       "--job-timeout: \"2000000.001\" is out of range (SECONDS is a number of seconds from "
       "0.001 to 2000000)"},
      {{"--straggler", "0.5"},
       "--straggler: \"0.5\" is out of range (FACTOR is a number from 1 to 1000)"},
      {{"--straggler", "0.999"},
       "--straggler: \"0.999\" is out of range (FACTOR is a number from 1 to 1000)"},
      {{"--straggler", "1000.001"},
       "--straggler: \"1000.001\" is out of range (FACTOR is a number from 1 to 1000)"},
      {{"--straggler"}, "--straggler: no value given (FACTOR is a number from 1 to 1000)"},
      {{"--no-respawn=1"}, "--no-respawn: takes no value"},
      {{"--summary=yes"}, "--summary: takes no value"},
      {{"--vm=yes"}, "--vm: takes no value"},
      {{"--hostfile"}, "--hostfile: no value given" + file},
      {{"--export"},
       "--export: no value given (VAR is the name of a variable set in the "
       "environment)"},
      {{"--export", ""},
       "--export: \"\" is empty (VAR is the name of a variable set in the "
       "environment)"},
      {{"--progress=1"}, "--progress: takes no value"},
      {{"--route", "sideways"},
       "--route: \"sideways\" is neither daemon nor direct (ROUTE is daemon or direct)"},
      {{"--route"}, "--route: no value given (ROUTE is daemon or direct)"},
      {{"--foo"}, "unknown option \"--foo\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"--work", "3"}, "unknown option \"--work\""},
      {{"seq_d.in"},
       "unexpected argument \"seq_d.in\": the master takes options only (the input files are "
       "read in the run directory, see -C)"},
      {{"--", "extra"},
       "unexpected argument \"extra\": the master takes options only (the input files are read "
       "in the run directory, see -C)"},
  };
  for (const Refused& c : cases) {
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE("master " + line);
    // A tab in the value is shown escaped as \x09 in the message, as the case for "\t5" expects.
    const ParsedCommandLine r = parse(c.args);
    EXPECT_FALSE(r.options.has_value());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    // Standard error holds exactly three lines: the message, the usage line and the hint. Standard
    // output stays empty and the status is 2.
    EXPECT_EQ(r.err, "master: " + c.message + "\n" + kUsage +
                         "Try 'master --help' for more information.\n");
  }
}

TEST(CommandLine, HelpAndVersionPrintOnStandardOutput) {
  for (const char* flag : {"-h", "--help"}) {
    // Options before the help flag are still parsed, but help wins: no options come back and the
    // status is 0.
    const ParsedCommandLine r = parse({"-n", "3", flag});
    EXPECT_FALSE(r.options.has_value());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(kUsage)) << r.out;
    // Every option has its line, no line passes 79 columns.
    for (const char* option :
         {"-h, --help", "--version", "-n, --workers N", "-w, --worker PROGRAM",
          "-C, --directory DIR", "--progress", "--no-progress", "--summary", "--joblog FILE",
          "--journal FILE", "--job-timeout SECONDS", "--straggler FACTOR", "--no-respawn", "--vm",
          "--hostfile FILE", "--export VAR", "--route ROUTE", "--status ADDR:PORT"}) {
      // Each option must open a line indented by two spaces and be followed by a space, so
      // "--progress" cannot be matched inside the "--no-progress" line.
      EXPECT_NE(r.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
    }
    // The first line is skipped because the usage line is exempt from the column limit.
    std::size_t start = r.out.find('\n') + 1;  // the usage line may be longer
    while (start < r.out.size()) {
      const std::size_t end = r.out.find('\n', start);
      // Measures every later line of the help text, newline excluded, against 79 columns.
      EXPECT_LE(end - start, 79u) << r.out.substr(start, end - start);
      start = end + 1;
    }
  }
  // --version alone prints exactly driver::version_text() and exits 0 without options, as help
  // does.
  const ParsedCommandLine v = parse({"--version"});
  EXPECT_EQ(v.exit_status, 0);
  EXPECT_FALSE(v.options.has_value());
  EXPECT_EQ(v.out, driver::version_text());
  EXPECT_TRUE(v.out.starts_with("master (popmaster) ")) << v.out;
}

}  // namespace
