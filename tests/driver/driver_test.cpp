// The master's front end: the input reader, population assembly, and the
// standard output and refusals of the real master program, run in a private
// virtual machine on small seq_d.in / seq_t.in files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "driver/exits.h"
#include "driver/input.h"
#include "driver/population.h"
#include "records/channels.h"
#include "records/format.h"
#include "testing/capture.h"
#include "testing/example_input.h"
#include "testing/private_vm.h"
#include "testing/record_text.h"

namespace {

using driver::ReadStatus;
using test_support::read_file;
using test_support::write_file;

// ---- Expected output, laid out by the record layer ----

using test_support::index_line;
using test_support::record;

// A table record: its name and its 10 values (those not given are zero).
std::string table(std::string_view name, const std::array<double, driver::kTableLimit>& values) {
  // A brace list shorter than kTableLimit leaves the remaining values zero, so table("densarray=",
  // {1.5, 2.5, 3.5}) expects three values followed by zeros. The worked output below prints those
  // zeros as 0.00000000000000D+000.
  return test_support::record_of(name, values);
}

// The counter record printed before each cycle of index records. In the worked output ict(1)
// appears as " ict=           1"; the record layer lays out the field.
std::string ict(std::int32_t n) {
  return record("ict=", n);
}
// The population size record, printed once after the last cycle of index records and before the
// plistin list.
std::string ipopsize(std::int32_t n) {
  return record("ipopsize=", n);
}
// One entry of the assembled list, with k counted from 1 as the master prints it.
std::string plistin(std::int32_t k, double value) {
  return record("plistin(", k, ")=", value);
}

// An index line of ten equal values.
std::string same_index(std::int32_t v) {
  // Filling every one of the kIndexValues slots gives the printed line of a record that repeats
  // one zone value. For example, same_index(1) matches a record of ten ones.
  std::array<std::int32_t, records::kIndexValues> values{};
  values.fill(v);
  return index_line(values);
}

// plistin records 1, 2, ... of the given values.
std::string plistin_list(const std::vector<double>& values) {
  // Positions start at 1, so values[0] is expected as plistin(1).
  std::string s;
  for (std::size_t k = 1; k <= values.size(); ++k) {
    s += plistin(static_cast<std::int32_t>(k), values[k - 1]);
  }
  return s;
}

// plistin records of n individuals (20 values each), alternating `odd` and `even` values.
std::string alternating(int n, double odd, double even) {
  std::string s;
  // Odd positions get `odd` and even positions get `even`. alternating(1, 100.0, 2.0) expects
  // plistin(1)=100, plistin(2)=2, up to plistin(20)=2, which is the temperature-then-density
  // pairing of each zone seen in the worked output.
  for (int k = 1; k <= 20 * n; ++k) s += plistin(k, k % 2 == 1 ? odd : even);
  return s;
}

// Standard output up to the front end's end: everything before the first line
// of the evaluation (stop notices, result records, trap records).
std::string front_end(const std::string& out) {
  // The scan moves one line at a time, and each marker is tested only at the start of a line. A
  // marker in the middle of a line therefore never cuts the output.
  std::size_t start = 0;
  while (start < out.size()) {
    const std::string_view line = std::string_view(out).substr(start);
    // Each marker includes its single leading blank, so a line such as "  ERROR" with two blanks
    // does not match. FrontEndCut checks this case.
    if (line.starts_with(" Kill notice") || line.starts_with(" plistout(") ||
        line.starts_with(" ERROR")) {
      return out.substr(0, start);
    }
    const std::size_t end = out.find('\n', start);
    // A last fragment without a newline stays in the front end. Output with no marker at all is
    // returned whole, including when it is empty.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Covers each of the three markers, a marker with an extra leading blank that must not cut, and
// empty output.
TEST(FrontEndCut, StopsBeforeTheFirstEvaluationLine) {
  EXPECT_EQ(front_end(" ict=\n plistin(1\n Kill notice x\n plistout(1\n"), " ict=\n plistin(1\n");
  EXPECT_EQ(front_end(" a\n plistout(  1\n"), " a\n");
  EXPECT_EQ(front_end(" a\n ERROR in queue\n b\n"), " a\n");
  EXPECT_EQ(front_end(" a\n  ERROR\n"), " a\n  ERROR\n");
  EXPECT_EQ(front_end(""), "");
}

// ---- Input reader ----

enum class Ask { integers, reals };

// One scripted read call: the kind and number of values asked for, and everything the ReadResult
// must report back.
struct Step {
  Ask ask;
  int count;
  ReadStatus status;
  std::vector<double> values;  // the values delivered
  // The line the result must name. At end of file this is one past the last line, for example 4
  // for a file of three lines.
  int line;
  // Stays empty for complete and end_of_file results; only error results carry a problem text.
  std::string problem = {};
};

// A file's text and the reads made on it in order. All steps use one InputFile, so each read
// continues where the previous one stopped.
struct ReaderCase {
  std::string name;
  std::string text;
  std::vector<Step> steps;
};

// -7 converts exactly to an int32, so the same marker shows an untouched entry in both the integer
// and the real buffers.
constexpr double kUntouched = -7.0;  // what an entry holds before a read

// Writes the text to a fresh file, opens it once, then runs every step against the same open
// reader.
void run_reader_case(const ReaderCase& c) {
  SCOPED_TRACE(c.name);
  test_support::TempDir dir("driver_reader");
  write_file(dir.file("in"), c.text);
  driver::InputFile input;
  ASSERT_EQ(input.open(dir.file("in").c_str()), std::nullopt);
  for (std::size_t s = 0; s < c.steps.size(); ++s) {
    const Step& step = c.steps[s];
    SCOPED_TRACE("read " + std::to_string(s + 1));
    const auto n = static_cast<std::size_t>(step.count);
    // The buffer is prefilled so that entries past `delivered` can be checked as unchanged after a
    // short or failed read.
    std::vector<double> got(n, kUntouched);
    driver::ReadResult r;
    if (step.ask == Ask::integers) {
      // Integers are read into a buffer of their own and then widened to double, so both kinds
      // compare against step.values.
      std::vector<std::int32_t> ints(n, static_cast<std::int32_t>(kUntouched));
      r = input.read_integers(ints);
      for (std::size_t i = 0; i < n; ++i) got[i] = ints[i];
    } else {
      r = input.read_reals(got);
    }
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.line, step.line);
    EXPECT_EQ(r.problem, step.problem);
    // `delivered` must equal the number of expected values. The resize then requires every later
    // entry to still hold kUntouched, so a read never writes past what it reports.
    EXPECT_EQ(r.delivered, static_cast<int>(step.values.size()));
    std::vector<double> expected = step.values;
    expected.resize(n, kUntouched);
    EXPECT_EQ(got, expected);
  }
}

TEST(InputReader, ReadsValuesLineByLine) {
  using enum Ask;
  const std::vector<ReaderCase> cases = {
      {"values across lines; the rest of the last line is left unread",
       "1 2\n3 4 junk\n5\n",
       {{integers, 3, ReadStatus::complete, {1, 2, 3}, 2},
        {integers, 1, ReadStatus::complete, {5}, 3},
        {integers, 1, ReadStatus::end_of_file, {}, 4},
        {integers, 1, ReadStatus::end_of_file, {}, 4}}},
      {"blanks, tabs, carriage returns and single commas separate values",
       "1,2\t3\r\n 4 , 5,\n6\n7\n,8\n",
       {{integers, 6, ReadStatus::complete, {1, 2, 3, 4, 5, 6}, 3},
        {integers, 2, ReadStatus::complete, {7, 8}, 5}}},
      {"blank lines inside a read are passed over",
       "\n\n \t\r\n1\n\n2\n",
       {{integers, 2, ReadStatus::complete, {1, 2}, 6}}},
      {"a read of no values uses up one line",
       "0 junk\nnot read\n5\n",
       {{integers, 1, ReadStatus::complete, {0}, 1},
        {reals, 0, ReadStatus::complete, {}, 2},
        {integers, 1, ReadStatus::complete, {5}, 3}}},
      {"a read of no values at the end of the file",
       "",
       {{reals, 0, ReadStatus::end_of_file, {}, 1}}},
      {"the end of the file inside a read keeps what was delivered",
       "1 2\n",
       {{integers, 3, ReadStatus::end_of_file, {1, 2}, 2}}},
      {"a last line without a line end",
       "1 2",
       {{integers, 2, ReadStatus::complete, {1, 2}, 1},
        {integers, 1, ReadStatus::end_of_file, {}, 2}}},
      {"plain and exponent forms of reals; an underflow reads as zero",
       "1.5 -2 .5 3. 1e3 2.5D-1 +7 -4d0 1E+2 6.02e23 1e-400\n",
       {{reals, 11, ReadStatus::complete, {1.5, -2, .5, 3, 1000, .25, 7, -4, 100, 6.02e23, 0}, 1}}},
      {"32-bit integers with signs and leading zeros",
       "2147483647 -2147483648 +5 007 -0\n",
       {{integers, 5, ReadStatus::complete, {2147483647, -2147483648.0, 5, 7, 0}, 1}}},
      {"a comma at the start of a line after a value is a separator",
       "1\n,2\n",
       {{integers, 2, ReadStatus::complete, {1, 2}, 2}}},
      {"a comma before the first value is an empty value",
       ",1\n",
       {{reals, 1, ReadStatus::error, {}, 1, "empty value before a comma"}}},
      {"two commas hold an empty value",
       "1,,2\n",
       {{integers, 3, ReadStatus::error, {1}, 1, "empty value before a comma"}}},
      {"two commas across a line end hold an empty value",
       "1,\n,2\n",
       {{integers, 2, ReadStatus::error, {1}, 2, "empty value before a comma"}}},
  };
  // Each case opens its own temporary file, so cases never share reader state.
  for (const auto& c : cases) run_reader_case(c);
}

// A token that must be refused, the kind of read that meets it, and the exact problem text
// expected.
struct BadValue {
  std::string text;
  Ask ask;
  std::string problem;
};

TEST(InputReader, RefusesWhatIsNotANumberOfTheKindRead) {
  using enum Ask;
  // Integer reads refuse decimal and exponent forms and anything outside 32 bits. Real reads
  // refuse hexadecimal, inf, nan, repeat counts such as 3*1.5, and overflow, while an underflow
  // reads as zero. Values longer than 40 bytes are shown cut with "...".
  const std::vector<BadValue> cases = {
      {"1.0", integers, "\"1.0\" is not an integer"},
      {"1e3", integers, "\"1e3\" is not an integer"},
      {"1d0", integers, "\"1d0\" is not an integer"},
      {"abc", integers, "\"abc\" is not a number"},
      {"--5", integers, "\"--5\" is not a number"},
      {"5-", integers, "\"5-\" is not a number"},
      {"+", integers, "\"+\" is not a number"},
      {"2147483648", integers, "\"2147483648\" is out of range"},
      {"-2147483649", integers, "\"-2147483649\" is out of range"},
      {"1.5.2", reals, "\"1.5.2\" is not a number"},
      {"e3", reals, "\"e3\" is not a number"},
      {"1e", reals, "\"1e\" is not a number"},
      {"1e+", reals, "\"1e+\" is not a number"},
      {".", reals, "\".\" is not a number"},
      {"-", reals, "\"-\" is not a number"},
      {"0x10", reals, "\"0x10\" is not a number"},
      {"inf", reals, "\"inf\" is not a number"},
      {"nan", reals, "\"nan\" is not a number"},
      {"3*1.5", reals, "\"3*1.5\" is not a number"},
      {"/", reals, "\"/\" is not a number"},
      {"1.5x", reals, "\"1.5x\" is not a number"},
      {"1e400", reals, "\"1e400\" is out of range"},
      {"-1D400", reals, "\"-1D400\" is out of range"},
      {"12345678901234567890123456789012345678901234567890x", reals,
       "\"1234567890123456789012345678901234567890...\" is not a number"},
      // Bytes that are not printable ASCII, and the backslash, are escaped;
      // the 40 characters shown count the bytes of the value, not the escapes.
      {std::string("1\0\x1b[2J", 6), reals, "\"1\\x00\\x1b[2J\" is not a number"},
      {"a\\b\x7f", integers, "\"a\\x5cb\\x7f\" is not a number"},
      {"\xc3\xa9t\xc3\xa9", reals, "\"\\xc3\\xa9t\\xc3\\xa9\" is not a number"},
      {std::string(39, 'x') + "\x01\x02", reals,
       "\"" + std::string(39, 'x') + "\\x01...\" is not a number"},
  };
  for (const auto& c : cases) {
    run_reader_case({"value " + c.text,
                     "7\n" + c.text + " 8\n",
                     {{c.ask, 3, ReadStatus::error, {7}, 2, c.problem}}});
  }
}

// A line of up to 4096 characters and a file of up to 10000 lines are read;
// beyond, the read stops with the problem at the line that passes the bound.
TEST(InputReader, RefusesALineOrAFileBeyondItsBound) {
  using enum Ask;
  // One character short of the bound. "7" + longest is exactly 4096 characters and is accepted,
  // while longest + "  " is 4097 and is refused.
  const std::string longest(driver::kMaxLineLength - 1, ' ');
  const std::string lines_before_last(driver::kMaxLines - 1, '\n');
  // The length of a line is checked when the whole line is read, before any value in it is taken.
  // In the case where "1 " is followed by 4095 blanks, nothing is delivered even though the 1
  // comes first.
  const std::vector<ReaderCase> cases = {
      {"a line of 4096 characters",
       "7" + longest + "\n" + longest + "8\n",
       {{integers, 2, ReadStatus::complete, {7, 8}, 2}}},
      {"a last line of 4096 characters without a line end",
       longest + "8",
       {{integers, 1, ReadStatus::complete, {8}, 1}}},
      {"a line of 4097 characters",
       "1\n" + longest + "  5\n",
       {{integers, 2, ReadStatus::error, {1}, 2, "longer than 4096 characters"}}},
      {"a line of 4097 characters in the rest of a line left unread",
       "1 " + longest + "\n2\n",
       {{integers, 1, ReadStatus::error, {}, 1, "longer than 4096 characters"}}},
      {"a last line of 4097 characters without a line end",
       longest + "  ",
       {{integers, 1, ReadStatus::error, {}, 1, "longer than 4096 characters"}}},
      {"10000 lines",
       lines_before_last + "5\n",
       {{integers, 1, ReadStatus::complete, {5}, 10000},
        {integers, 1, ReadStatus::end_of_file, {}, 10001}}},
      {"a 10001st line",
       lines_before_last + "\n5\n",
       {{integers, 1, ReadStatus::error, {}, 10001, "more than 10000 lines"}}},
  };
  // Each case opens its own temporary file, so the length and line bounds are counted afresh.
  for (const auto& c : cases) run_reader_case(c);
}

TEST(InputReader, ReportsTheLineOfEveryIntegerDelivered) {
  test_support::TempDir dir("driver_reader");
  write_file(dir.file("in"), "1 2\n\n3\n");
  driver::InputFile input;
  ASSERT_EQ(input.open(dir.file("in").c_str()), std::nullopt);
  std::array<std::int32_t, 3> values{};
  std::array<int, 3> lines{};
  const auto r = input.read_integers(values, lines);
  EXPECT_EQ(r.status, ReadStatus::complete);
  EXPECT_EQ(lines, (std::array<int, 3>{1, 1, 3}));
}

// A missing file fails at open() with the system's error text. A directory opens, but fails on its
// first read.
TEST(InputReader, ReportsFilesThatCannotBeOpenedOrRead) {
  test_support::TempDir dir("driver_reader");
  driver::InputFile input;
  EXPECT_EQ(input.open(dir.file("missing").c_str()),
            std::optional<std::string>("cannot be opened: No such file or directory"));

  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(input.open(dir.file("sub").c_str()), std::nullopt);
  std::array<double, 1> value{kUntouched};
  const auto r = input.read_reals(value);
  EXPECT_EQ(r.status, ReadStatus::error);
  EXPECT_EQ(r.line, 1);
  EXPECT_EQ(r.problem, "cannot be read: Is a directory");
  // The failed read writes nothing into the caller's buffer.
  EXPECT_EQ(value[0], kUntouched);
}

// ---- Population assembly and list printing, in this process ----

using test_support::capture_stdout;

// seq_d.in holds one index record and seq_t.in holds two. The second temperature record still
// fills the block after the one individual: temperatures at odd positions and zeros at even ones.
TEST(Assembly, FillsTheBlockAfterTheLastIndividualFromAnExtraTemperatureRecord) {
  test_support::TempDir dir("driver_assembly");
  write_file(dir.file("seq_d.in"), "1\n2.0\n1 1 1 1 1 1 1 1 1 1\n");
  write_file(dir.file("seq_t.in"), "2\n100.0 200.0\n1 1 1 1 1 1 1 1 1 1\n2 1 2 1 2 1 2 1 2 1\n");
  // assemble_population opens seq_d.in and seq_t.in by relative name, so the working directory is
  // switched to the temporary one and switched back afterwards.
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  auto d = std::make_unique<driver::DriverState>();
  // The printed records are captured and discarded; an empty optional means assembly found no
  // problem.
  capture_stdout([&] { EXPECT_FALSE(driver::assemble_population(*d).has_value()); });
  std::filesystem::current_path(here);

  // ict ends one above ipopsize. As the worked output shows, the cycle that finds seq_d.in at its
  // end is still counted and printed.
  EXPECT_EQ(d->ipopsize, 1);
  // Twenty values per individual: a temperature and a density for each of ten zones.
  EXPECT_EQ(d->nin, 20);
  EXPECT_EQ(d->ict, 2);
  for (int z = 1; z <= 10; ++z) {
    SCOPED_TRACE("zone " + std::to_string(z));
    // Zone z of individual 1 sits at positions 2z-1 (temperature) and 2z (density). The second
    // temperature record "2 1 2 1 ..." gives 200 for odd zones and 100 for even zones.
    EXPECT_EQ(d->plistin[2 * z - 1], 100.0);
    EXPECT_EQ(d->plistin[2 * z], 2.0);
    EXPECT_EQ(d->plistin[20 + 2 * z - 1], z % 2 == 1 ? 200.0 : 100.0);  // temperatures only
    EXPECT_EQ(d->plistin[20 + 2 * z], 0.0);
  }
}

// Only ipopsize × nout = 4 values are printed, although five are set, and indexing starts at 1.
TEST(ResultList, PrintsNoutValuesPerIndividual) {
  auto d = std::make_unique<driver::DriverState>();
  d->ipopsize = 2;
  d->nout = 2;
  for (int k = 1; k <= 5; ++k) d->plistout[k] = 0.5 * k;
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(driver::print_plistout(*d), std::nullopt); }),
            record("plistout(", 1, ")=", 0.5) + record("plistout(", 2, ")=", 1.0) +
                record("plistout(", 3, ")=", 1.5) + record("plistout(", 4, ")=", 2.0));
}

// 3 × 3334 = 10002 values pass the 10000 positions. Nothing is printed, and the problem is
// returned to the caller instead.
TEST(ResultList, RefusesAListBeyondTheBufferAsAnErrorOfTheComputation) {
  auto d = std::make_unique<driver::DriverState>();
  d->ipopsize = 3;
  d->nout = 3334;
  std::optional<std::string> problem;
  EXPECT_EQ(capture_stdout([&] { problem = driver::print_plistout(*d); }), "");
  EXPECT_EQ(problem, "the result list of 10002 values exceeds 10000 positions");
}

// stop_run writes the problem after "master: " on standard error and exits with status 1. Input
// refusals in the tests below exit with 2 instead.
TEST(ResultListDeathTest, StopsWithTheComputationsStatus) {
  EXPECT_EXIT(driver::stop_run("the result list of 10002 values exceeds 10000 positions"),
              testing::ExitedWithCode(1),
              "master: the result list of 10002 values exceeds 10000 positions");
}

// ---- The master program ----

// Contents of one input file, or its absence, or a directory in its place,
// or a symbolic link to the file `text` names.
struct Input {
  // How place() sets up a file: text is written as is, missing creates nothing, directory makes an
  // empty directory, and link points at the path held in `text`.
  enum class Kind { text, missing, directory, link } kind = Kind::text;
  std::string text;
};
Input text(std::string t) {
  return {Input::Kind::text, std::move(t)};
}
Input missing() {
  return {Input::Kind::missing, {}};
}
Input directory() {
  return {Input::Kind::directory, {}};
}
Input link_to(std::string target) {
  return {Input::Kind::link, std::move(target)};
}

// For a link, the target is not created. The refusal cases point it at /dev/zero so the file has
// no end.
void place(const test_support::TempDir& dir, const std::string& name, const Input& input) {
  switch (input.kind) {
    case Input::Kind::text:
      write_file(dir.file(name), input.text);
      break;
    case Input::Kind::directory:
      ::mkdir(dir.file(name).c_str(), 0755);
      break;
    case Input::Kind::link:
      ::symlink(input.text.c_str(), dir.file(name).c_str());
      break;
    case Input::Kind::missing:
      break;
  }
}

// Options of a virtual machine whose torvo tasks can start: they write their
// task output files into the directory named by TORVO_OUT (and stop without it).
test_support::VmOptions torvo_vm() {
  // Static, so the directory is made once and shared by every Master test until the process ends,
  // and is passed as TORVO_OUT.
  static const test_support::TempDir out("driver_torvo");
  return {"", out.path(), {{"TORVO_OUT", out.path()}}};
}

// Runs build/bin/master in a fresh directory holding the two input files.
test_support::RunResult run_master(const Input& density, const Input& temperature) {
  // Every run gets a fresh directory, so one case's files cannot be read by the next. The master
  // runs with no arguments and reads the two files there.
  test_support::TempDir dir("driver_run");
  place(dir, "seq_d.in", density);
  place(dir, "seq_t.in", temperature);
  return test_support::run_program({test_support::bin_dir() + "/master"}, dir.path());
}

// A table of three densities, then two index records of ten zone values each, which makes two
// individuals.
const std::string kWorkedDensity = "3\n1.5 2.5 3.5\n1 2 3 1 2 3 1 2 3 1\n3 3 3 3 3 3 3 3 3 3\n";
// A table of two temperatures, then one index record per individual.
const std::string kWorkedTemperature = "2\n300.0 400.0\n2 2 2 2 2 1 1 1 1 1\n1 1 1 1 1 1 1 1 1 1\n";

// Traced for individual 1, zone 1: temperature index 2 gives 400 and density index 1 gives 1.5,
// matching plistin(1) and (2). Zone 6 has temperature index 1, which gives 300, and density index
// 3, which gives 3.5. The ict=3 cycle, which meets the end of seq_d.in, repeats each file's last
// index line.
const std::string kWorkedOutput =
    " densarray=   1.50000000000000        2.50000000000000     \n"
    "   3.50000000000000        0.00000000000000D+000   0.00000000000000D+000\n"
    "   0.00000000000000D+000   0.00000000000000D+000   0.00000000000000D+000\n"
    "   0.00000000000000D+000   0.00000000000000D+000\n"
    " temparray=   300.000000000000        400.000000000000     \n"
    "   0.00000000000000D+000   0.00000000000000D+000   0.00000000000000D+000\n"
    "   0.00000000000000D+000   0.00000000000000D+000   0.00000000000000D+000\n"
    "   0.00000000000000D+000   0.00000000000000D+000\n"
    " ict=           1\n"
    "   2   2   2   2   2   1   1   1   1   1\n"
    "   1   2   3   1   2   3   1   2   3   1\n"
    " ict=           2\n"
    "   1   1   1   1   1   1   1   1   1   1\n"
    "   3   3   3   3   3   3   3   3   3   3\n"
    " ict=           3\n"
    "   1   1   1   1   1   1   1   1   1   1\n"
    "   3   3   3   3   3   3   3   3   3   3\n"
    " ipopsize=           2\n"
    " plistin(           1 )=   400.000000000000     \n"
    " plistin(           2 )=   1.50000000000000     \n"
    " plistin(           3 )=   400.000000000000     \n"
    " plistin(           4 )=   2.50000000000000     \n"
    " plistin(           5 )=   400.000000000000     \n"
    " plistin(           6 )=   3.50000000000000     \n"
    " plistin(           7 )=   400.000000000000     \n"
    " plistin(           8 )=   1.50000000000000     \n"
    " plistin(           9 )=   400.000000000000     \n"
    " plistin(          10 )=   2.50000000000000     \n"
    " plistin(          11 )=   300.000000000000     \n"
    " plistin(          12 )=   3.50000000000000     \n"
    " plistin(          13 )=   300.000000000000     \n"
    " plistin(          14 )=   1.50000000000000     \n"
    " plistin(          15 )=   300.000000000000     \n"
    " plistin(          16 )=   2.50000000000000     \n"
    " plistin(          17 )=   300.000000000000     \n"
    " plistin(          18 )=   3.50000000000000     \n"
    " plistin(          19 )=   300.000000000000     \n"
    " plistin(          20 )=   1.50000000000000     \n"
    " plistin(          21 )=   300.000000000000     \n"
    " plistin(          22 )=   3.50000000000000     \n"
    " plistin(          23 )=   300.000000000000     \n"
    " plistin(          24 )=   3.50000000000000     \n"
    " plistin(          25 )=   300.000000000000     \n"
    " plistin(          26 )=   3.50000000000000     \n"
    " plistin(          27 )=   300.000000000000     \n"
    " plistin(          28 )=   3.50000000000000     \n"
    " plistin(          29 )=   300.000000000000     \n"
    " plistin(          30 )=   3.50000000000000     \n"
    " plistin(          31 )=   300.000000000000     \n"
    " plistin(          32 )=   3.50000000000000     \n"
    " plistin(          33 )=   300.000000000000     \n"
    " plistin(          34 )=   3.50000000000000     \n"
    " plistin(          35 )=   300.000000000000     \n"
    " plistin(          36 )=   3.50000000000000     \n"
    " plistin(          37 )=   300.000000000000     \n"
    " plistin(          38 )=   3.50000000000000     \n"
    " plistin(          39 )=   300.000000000000     \n"
    " plistin(          40 )=   3.50000000000000     \n";

// Runs that get through the input: the front end of standard output, exit status 0.
struct AcceptedCase {
  // Each case's inputs and the front end of standard output it must produce.
  std::string name;
  Input density;
  Input temperature;
  std::string out;
};

// Only the front end is compared, because the output after it comes from the workers' evaluation.
// Standard error may hold other text, but no line from the master itself.
void expect_accepted(const AcceptedCase& c) {
  SCOPED_TRACE(c.name);
  const auto r = run_master(c.density, c.temperature);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err.find("master:"), std::string::npos) << r.err;
  EXPECT_EQ(front_end(r.out), c.out);
}

// Runs refused for their input: the whole standard output, the diagnostic, status 2.
struct RefusedCase {
  // The whole expected standard output and the exact diagnostic on standard error.
  std::string name;
  Input density;
  Input temperature;
  std::string out;
  std::string err;
};

// The whole output is compared because what is printed before a refusal shows how far the input
// got. For example, a bad seq_t.in still shows densarray, because the seq_d.in table is printed
// before seq_t.in is read.
void expect_refused(const RefusedCase& c) {
  SCOPED_TRACE(c.name);
  const auto r = run_master(c.density, c.temperature);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// Runs of the master program, each in a private virtual machine of its own.
class Master : public ::testing::Test {
 protected:
  // A virtual machine that did not start ends the test here, before any run.
  void SetUp() override { ASSERT_TRUE(vm.ok()) << vm.error(); }

  // A fixture member, so each TEST_F constructs and tears down its own virtual machine.
  test_support::PrivateVm vm{torvo_vm()};
};

// Two individuals, each with 20 plistin records, taken from the tables through their index
// records.
TEST_F(Master, PrintsTheWorkedExample) {
  expect_accepted(
      {"worked example", text(kWorkedDensity), text(kWorkedTemperature), kWorkedOutput});
}

TEST_F(Master, AssemblesThePopulation) {
  const std::string ones = "1 1 1 1 1 1 1 1 1 1\n";
  // In the short-record case, a read that hits end of file overwrites only the values it
  // delivered: {5,5} replaces the first two of the ten ones. A density index pointing past the
  // two-entry table gives 0.0. A table length of 0 or below still uses up the following line, so
  // the sevens are never read as an index record.
  const std::vector<AcceptedCase> cases = {
      {"commas, tabs, CR line ends, exponent forms, values across lines, rest of a line",
       text("3 count line rest\r\n1.5D0,25E-1,\t.35e1\r\n1,2,3,1,2,3,1,2,3,1\r\n3 3 3 3 3\r\n"
            "\r\n3 3 3 3 3 trailing words"),
       text("2\t\n300.0, 4.0e2, 99 not read\n2\t2\t2\t2\t2\t1\t1\t1\t1\t1\n"
            "1,1,1,1,1,1,1,1,1,1,\n"),
       kWorkedOutput},
      {"seq_d.in shorter than seq_t.in", text("1\n2.0\n" + ones),
       text("2\n100.0 200.0\n" + ones + "2 2 2 2 2 2 2 2 2 2\n"),
       table("densarray=", {2.0}) + table("temparray=", {100.0, 200.0}) + ict(1) + same_index(1) +
           same_index(1) + ict(2) + same_index(2) + same_index(1) + ipopsize(1) +
           alternating(1, 100.0, 2.0)},
      {"short final index records in both files; an index to an unread entry gives 0.0",
       text("2\n1.0 2.0\n1 2 1 2 1 2 1 2 1 10\n2 99\n"), text("1\n100.0\n" + ones + "5 5\n"),
       table("densarray=", {1.0, 2.0}) + table("temparray=", {100.0}) + ict(1) + same_index(1) +
           index_line({1, 2, 1, 2, 1, 2, 1, 2, 1, 10}) + ict(2) +
           index_line({5, 5, 1, 1, 1, 1, 1, 1, 1, 1}) +
           index_line({2, 99, 1, 2, 1, 2, 1, 2, 1, 10}) + ipopsize(1) +
           plistin_list({100.0, 1.0, 100.0, 2.0, 100.0, 1.0, 100.0, 2.0, 100.0, 1.0,
                         100.0, 2.0, 100.0, 1.0, 100.0, 2.0, 100.0, 1.0, 100.0, 0.0})},
      {"table lengths 0 and below 0 read nothing but use up the next line",
       text("0\n7 7 7 7 7 7 7 7 7 7\n1 2 3 4 5 6 7 8 9 10\n"),
       text("-4\nno table here\n10 9 8 7 6 5 4 3 2 1\n"),
       table("densarray=", {}) + table("temparray=", {}) + ict(1) +
           index_line({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}) +
           index_line({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) + ict(2) +
           index_line({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}) +
           index_line({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) + ipopsize(1) + alternating(1, 0.0, 0.0)},
      {"no index records at all", text("1\n1.0\n"), text("1\n1.0\n"),
       table("densarray=", {1.0}) + table("temparray=", {1.0}) + ict(1) + same_index(0) +
           same_index(0) + ipopsize(0)},
  };
  // Each case runs in its own master process and directory.
  for (const auto& c : cases) expect_accepted(c);
}

TEST_F(Master, RefusesInputItCannotUse) {
  const std::string d = "3\n1.5 2.5 3.5\n";
  const std::string t = "2\n300.0 400.0\n";
  const std::string ones = "1 1 1 1 1 1 1 1 1 1\n";
  const std::string dens = table("densarray=", {1.5, 2.5, 3.5});
  const std::string tables = dens + table("temparray=", {300.0, 400.0});
  // The printed prefix shows the order of reading. The density table comes first, then the
  // temperature table. Each cycle then prints ict, reads and prints a temperature record, then
  // reads and prints a density record. A temperature file that runs out is an error only when
  // seq_d.in completes one more record.
  const std::vector<RefusedCase> cases = {
      {"seq_d.in missing", missing(), text(t + ones), "",
       "master: seq_d.in: cannot be opened: No such file or directory\n"},
      {"seq_t.in missing", text(d + ones), missing(), "",
       "master: seq_t.in: cannot be opened: No such file or directory\n"},
      {"seq_d.in a directory", directory(), text(t + ones), "",
       "master: seq_d.in line 1: cannot be read: Is a directory\n"},
      {"seq_t.in a directory", text(d + ones), directory(), dens,
       "master: seq_t.in line 1: cannot be read: Is a directory\n"},
      {"empty seq_d.in", text(""), text(t + ones), "",
       "master: seq_d.in line 1: end of file while reading the table length\n"},
      {"table cut short", text("3\n1.5\n2.5\n"), text(t + ones), "",
       "master: seq_d.in line 4: end of file while reading the table (2 of 3 values read)\n"},
      {"empty table at the end of the file", text(d + ones), text("0\n"), dens,
       "master: seq_t.in line 2: end of file instead of the line of the empty table\n"},
      {"table length above 10", text("11\n1 2 3 4 5 6 7 8 9 10 11\n" + ones), text(t + ones), "",
       "master: seq_d.in line 1: table length 11 is above 10\n"},
      {"table length above 10 in seq_t.in", text(d + ones),
       text("12\n1 2 3 4 5 6 7 8 9 10 11 12\n" + ones), dens,
       "master: seq_t.in line 1: table length 12 is above 10\n"},
      {"table length not a number", text("abc\n"), text(t + ones), "",
       "master: seq_d.in line 1: \"abc\" is not a number\n"},
      {"table length not an integer", text("3.0\n1.5 2.5 3.5\n"), text(t + ones), "",
       "master: seq_d.in line 1: \"3.0\" is not an integer\n"},
      {"table value not a number", text("3\n1.5 2.5x 3.5\n"), text(t + ones), "",
       "master: seq_d.in line 2: \"2.5x\" is not a number\n"},
      {"repeat count in a table", text(d + ones), text("2\n2*300.0\n"), dens,
       "master: seq_t.in line 2: \"2*300.0\" is not a number\n"},
      {"empty value in a table", text("3\n1.5,,3.5\n"), text(t + ones), "",
       "master: seq_d.in line 2: empty value before a comma\n"},
      {"density index above 10", text(d + "1 2 3 4 5\n6 7 8 9 11\n"), text(t + ones),
       tables + ict(1) + same_index(1),
       "master: seq_d.in line 4: index value 11 is outside 1 to 10\n"},
      {"temperature index 0", text(d + ones + ones), text(t + ones + "1 1 1 0 1 1 1 1 1 1\n"),
       tables + ict(1) + same_index(1) + same_index(1) + ict(2),
       "master: seq_t.in line 4: index value 0 is outside 1 to 10\n"},
      {"negative index in the extra temperature record", text(d + ones),
       text(t + ones + "-1 1 1 1 1 1 1 1 1 1\n"),
       tables + ict(1) + same_index(1) + same_index(1) + ict(2),
       "master: seq_t.in line 4: index value -1 is outside 1 to 10\n"},
      {"index value not an integer", text(d + "1 1 1 1.0 1 1 1 1 1 1\n"), text(t + ones),
       tables + ict(1) + same_index(1), "master: seq_d.in line 3: \"1.0\" is not an integer\n"},
      {"index value beyond 32 bits", text(d + ones), text(t + "1 1 99999999999 1 1 1 1 1 1 1\n"),
       tables + ict(1), "master: seq_t.in line 3: \"99999999999\" is out of range\n"},
      {"empty value in an index record", text(d + "1,1,,1,1,1,1,1,1,1\n"), text(t + ones),
       tables + ict(1) + same_index(1), "master: seq_d.in line 3: empty value before a comma\n"},
      {"seq_t.in out of index records while seq_d.in goes on", text(d + ones + ones),
       text(t + ones), tables + ict(1) + same_index(1) + same_index(1) + ict(2) + same_index(1),
       "master: seq_t.in line 4: end of file in index record 2, but seq_d.in line 4 completes "
       "one\n"},
      {"a binary seq_d.in",
       text(std::string("\x7f"
                        "ELF\x02\x01\x01\0\0\0\0\n\x03",
                        13)),
       text(t + ones), "",
       "master: seq_d.in line 1: \"\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\" is not a "
       "number\n"},
      // Input without end is refused at its bound, not held in memory or
      // read for ever.
      {"seq_d.in a link to /dev/zero", link_to("/dev/zero"), text(t + ones), "",
       "master: seq_d.in line 1: longer than 4096 characters\n"},
      {"a line of seq_t.in longer than 4096 characters", text(d + ones),
       text(t + std::string(4096, ' ') + ones), tables + ict(1),
       "master: seq_t.in line 3: longer than 4096 characters\n"},
      {"seq_d.in of blank lines after its first index record",
       text(d + ones + std::string(10000, '\n') + ones), text(t + ones + ones),
       tables + ict(1) + same_index(1) + same_index(1) + ict(2) + same_index(1),
       "master: seq_d.in line 10001: more than 10000 lines\n"},
      {"seq_t.in ends inside an index record while seq_d.in goes on",
       text(d + ones + "2 2 2 2 2\n2 2 2 2 2\n"), text(t + ones + "3 3 3\n"),
       tables + ict(1) + same_index(1) + same_index(1) + ict(2) +
           index_line({3, 3, 3, 1, 1, 1, 1, 1, 1, 1}),
       "master: seq_t.in line 5: end of file in index record 2, but seq_d.in line 5 completes "
       "one\n"},
  };
  // Every case must exit with status 2, and the output must end exactly where the refusal stopped
  // reading.
  for (const auto& c : cases) expect_refused(c);
}

// Two index records per individual are built up, plus the expected ict and index lines of each
// cycle.
TEST_F(Master, HoldsAtMostOneHundredIndividuals) {
  const std::string ones = "1 1 1 1 1 1 1 1 1 1\n";
  std::string records;
  std::string cycles;
  for (int p = 1; p <= 100; ++p) {
    records += ones;
    cycles += ict(p) + same_index(1) + same_index(1);
  }
  const std::string tables = table("densarray=", {1.0}) + table("temparray=", {2.0});
  expect_accepted({"100 individuals", text("1\n1.0\n" + records), text("1\n2.0\n" + records),
                   tables + cycles + ict(101) + same_index(1) + same_index(1) + ipopsize(100) +
                       alternating(100, 2.0, 1.0)});
  expect_refused({"101 individuals", text("1\n1.0\n" + records + ones),
                  text("1\n2.0\n" + records + ones), tables + cycles + ict(101) + same_index(1),
                  "master: seq_d.in line 103: more than 100 individuals\n"});
}

// Only counts are checked on the bundled files: eight individuals of 20 entries give 160 plistin
// records.
TEST_F(Master, ReadsTheBundledExample) {
  const auto density = read_file(test_support::examples_dir() + "/seq_d.in");
  const auto temperature = read_file(test_support::examples_dir() + "/seq_t.in");
  ASSERT_TRUE(density && temperature);
  const auto r = run_master(text(*density), text(*temperature));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string out = front_end(r.out);
  EXPECT_NE(out.find(ipopsize(8)), std::string::npos) << out;
  std::size_t records = 0;
  // Each match must follow a newline, and the search resumes one character past the last match so
  // that no record is counted twice.
  for (std::size_t at = out.find("\n plistin("); at != std::string::npos;
       at = out.find("\n plistin(", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 160u);
}

}  // namespace
