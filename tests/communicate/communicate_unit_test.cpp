// The communicate library without a PVM daemon: the process-group registry,
// the host-list rotation and task placement, and every refusal that happens
// before a message would be built or sent. Each TEST runs in a process of its
// own, so the registry starts untouched in every one; refusals run in a
// forked child (death tests) and leave their records in fort.1.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "communicate/communicate.h"
#include "communicate_support.h"
#include "farm/placement.h"
#include "run/watch.h"

namespace {

using namespace communicate;
using commtest_support::mycomp_record;
using commtest_support::name;
using commtest_support::nul_padded;
using commtest_support::record;
using commtest_support::WorkDir;

// The record findelm writes to fort.1 when no entry matches. Each failed lookup gets its own copy,
// and get_nproc writes the same text when its lookup fails.
const std::string kFindelmError = " ERROR findelm: p_info index corr. to exec not found\n";

// The name `prefix` followed by the number k.
NameField numbered(char prefix, std::int32_t k) {
  // Sixteen characters hold the prefix, a sign and the digits of any 32-bit number, plus the
  // terminating NUL.
  std::array<char, 16> text{};
  // snprintf returns the count of characters written, so the view stops before the NUL. For
  // example, numbered('g', 12) is "g12" with length 3, which name() then pads with blanks.
  const int length = std::snprintf(text.data(), text.size(), "%c%d", prefix, k);
  return name(std::string_view(text.data(), static_cast<std::size_t>(length)));
}

// Task ids that tell the registration `k` and the position apart.
TidArray numbered_tids(std::int32_t k) {
  // A TidArray is indexed from first() to last(), not from zero.
  TidArray t;
  // Registration 2 gets 2001, 2002, ... at positions 1, 2, .... A swapped entry or a shifted
  // position therefore shows up as a wrong thousand or a wrong last digit.
  for (int p = t.first(); p <= t.last(); ++p) t[p] = 1000 * k + p;
  return t;
}

// ---- Registry ----

struct Registration {
  // The exact 30 characters registered, padding included.
  NameField exec;
  // The member count stored with the name.
  std::int32_t nproc;
};

// One lookup of a name and the answers expected for it. When index is empty, both findelm and
// get_nproc are expected to fail and nproc is 0.
struct Lookup {
  NameField exec;
  std::optional<std::int32_t> index;  // what findelm finds
  std::int32_t nproc;                 // what get_nproc reports
};

// A table of registrations made in order, followed by lookups checked against the result.
struct RegistryCase {
  std::string title;
  std::vector<Registration> registrations;
  std::vector<Lookup> lookups;
};

// Fills every group entry with g1, g2, ... up to kMaxGroups, one more than which is refused.
std::vector<Registration> fifty_groups() {
  std::vector<Registration> r;
  // k % 34 keeps each count in the 0..33 range that add2p_info accepts. For example, g33 gets 33
  // and g50 gets 16.
  for (std::int32_t k = 1; k <= kMaxGroups; ++k) r.push_back({numbered('g', k), k % 34});
  return r;
}

// Lets gtest name each parameter by its title instead of dumping its bytes.
void PrintTo(const RegistryCase& c, std::ostream* os) {
  *os << c.title;
}

class Registry : public ::testing::TestWithParam<RegistryCase> {
 protected:
  // A fresh working directory per test, so the fort.1 read below holds only this test's records.
  WorkDir dir;
};

TEST_P(Registry, FindsEntriesInRegistrationOrder) {
  const RegistryCase& c = GetParam();
  std::int32_t k = 0;
  // Registration k is expected to fill entry k, so its task ids are numbered_tids(k) for the check
  // further down.
  for (const Registration& r : c.registrations) add2p_info(r.exec, r.nproc, numbered_tids(++k));

  std::string expected;
  for (const Lookup& l : c.lookups) {
    // Names the lookup in any failure message.
    SCOPED_TRACE(std::string(l.exec.view()));
    EXPECT_EQ(findelm(l.exec), l.index);
    EXPECT_EQ(get_nproc(l.exec), l.nproc);
    // findelm and get_nproc each write one record, so each miss adds two.
    if (!l.index) expected += kFindelmError + kFindelmError;  // findelm, then get_nproc
  }
  // When every lookup succeeds, fort.1 is expected to be missing or empty.
  EXPECT_EQ(dir.fort1(), expected);

  // Every registration filled the next entry and kept all 33 task ids.
  k = 0;
  for (const Registration& r : c.registrations) {
    // p_info is indexed from 1, the same as findelm's answers.
    const procinfo& e = p_info(++k);
    EXPECT_EQ(e.exec, r.exec);
    // Status 1 marks an entry taken by a registration.
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.nproc, r.nproc);
    EXPECT_EQ(e.tids.values, numbered_tids(k).values);
  }
}

// Names are compared over all 30 characters, so blank padding, NUL padding, leading blanks and
// case all count. Untouched entries hold only NULs, so NameField{} matches entry 1. After the
// first registration, the free entries hold a blank-padded "xxx", which name("xxx") finds at entry
// 2 and nul_padded("xxx") does not.
INSTANTIATE_TEST_SUITE_P(
    Communicate, Registry,
    ::testing::Values(RegistryCase{"untouched table",
                                   {},
                                   {{name("xxx"), std::nullopt, 0},
                                    {name("torvo"), std::nullopt, 0},
                                    // Untouched entries hold NUL characters only.
                                    {NameField{}, 1, 0}}},
                      RegistryCase{"free entries are named xxx after the first registration",
                                   {{name("torvo"), 5}},
                                   {{name("torvo"), 1, 5},
                                    {name("xxx"), 2, 0},
                                    {nul_padded("xxx"), std::nullopt, 0}}},
                      RegistryCase{"duplicate names find the first registration",
                                   {{name("torvo"), 2}, {name("torvo"), 3}},
                                   {{name("torvo"), 1, 2}, {name("xxx"), 3, 0}}},
                      RegistryCase{"leading blank and NUL padding make other names",
                                   {{name("torvo"), 2}},
                                   {{name(" torvo"), std::nullopt, 0},
                                    {nul_padded("torvo"), std::nullopt, 0},
                                    {name("TORVO"), std::nullopt, 0},
                                    {name("torvo"), 1, 2}}},
                      RegistryCase{"a NUL-padded name is found as registered",
                                   {{nul_padded("torvo"), 4}, {name("torvo"), 1}},
                                   {{nul_padded("torvo"), 1, 4}, {name("torvo"), 2, 1}}},
                      RegistryCase{"empty group", {{name("none"), 0}}, {{name("none"), 1, 0}}},
                      RegistryCase{"fifty registrations fill the table",
                                   fifty_groups(),
                                   {{name("g1"), 1, 1},
                                    {name("g33"), 33, 33},
                                    {name("g50"), 50, 16},
                                    {name("xxx"), std::nullopt, 0}}}));

TEST(CommunicateRegistry, AccessorsStartAtZero) {
  WorkDir dir;
  // Before anything is spawned, the own task id as text is all NULs and both numbers are 0.
  EXPECT_EQ(get_cmytid(), Field<10>{});
  EXPECT_EQ(get_me(), 0);
  EXPECT_EQ(get_mytid(), 0);
}

TEST(CommunicateRegistry, FiftyFirstRegistrationStopsNonZero) {
  WorkDir dir;
  // Stops at the 51st registration. The first kMaxGroups succeed inside the death-test child only.
  const auto register_51 = [] {
    for (std::int32_t k = 1; k <= kMaxGroups + 1; ++k) add2p_info(numbered('g', k), 1, TidArray{});
  };
  // The empty pattern accepts any standard error output. Only the exit code and fort.1 are
  // checked.
  EXPECT_EXIT(register_51(), ::testing::ExitedWithCode(kErrorExit), "");
  // The child's records reach the parent through fort.1 in the shared working directory.
  EXPECT_EQ(dir.fort1(), " ERROR newelm: no more new elements\n");
}

TEST(CommunicateRegistry, NewelmOnFullTableReportsNone) {
  WorkDir dir;
  // Fills the table in this process, not in a child.
  for (const Registration& r : fifty_groups()) add2p_info(r.exec, r.nproc, TidArray{});
  // On a full table, newelm writes its record and returns nothing instead of exiting. Set against
  // the test above, add2p_info is the call that exits.
  EXPECT_EQ(newelm(), std::nullopt);
  EXPECT_EQ(dir.fort1(), " ERROR newelm: no more new elements\n");
}

// ---- Positions ----

struct RangeCase {
  // Shown in the trace of a failing case.
  const char* what;
  // A 1-based position of the buffer.
  int position;
  // Value count of the requested span, which may be zero or negative.
  int count;
  bool inside;  // false: the access aborts
};

// A span handed out by from() lies wholly inside the positions: a range that
// reaches past either end aborts like any other access outside them.
TEST(CommunicatePositions, FromHandsOutOnlyRangesInsideThePositions) {
  // Positions run from 1 to kBufferValues. An empty range may start one past the end, but not two
  // past. kBufferValues - 3 with count 5 would cover kBufferValues + 1.
  const std::vector<RangeCase> cases = {
      {"the whole buffer", 1, kBufferValues, true},
      {"the last position", kBufferValues, 1, true},
      {"an empty range just past the end", kBufferValues + 1, 0, true},
      {"a range that reaches one past the end", kBufferValues - 3, 5, false},
      {"a range that starts inside and ends far outside", 9000, 5000, false},
      {"a range before the first position", 0, 2, false},
      {"an empty range two past the end", kBufferValues + 2, 0, false},
      {"a negative count", 1, -1, false},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh buffer for each case.
    ValueBuffer buffer;
    if (c.inside) {
      const std::span<double> range = buffer.from(c.position, c.count);
      EXPECT_EQ(range.size(), static_cast<std::size_t>(c.count));
      // Position p maps to data() + p - 1, so position 1 is the first value.
      EXPECT_EQ(range.data(), buffer.data() + (c.position - 1));
    } else {
      // The pattern "outside" must appear in the child's standard error.
      EXPECT_DEATH(static_cast<void>(buffer.from(c.position, c.count)), "outside");
    }
  }
}

// ---- Host list rotation and task placement ----

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";

// One cmpshft call and the 32 entries expected after it.
struct RotationCase {
  std::string title;
  // Steps to rotate left.
  std::int32_t ishft;
  // Count of leading entries that take part in the rotation.
  std::int32_t ncomp;
  std::string_view after;  // one letter per host of the 32 entries
};

void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.title;
}

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, RotatesTheLiveEntriesLeft) {
  const RotationCase& c = GetParam();
  HostList list;
  // kLetters has exactly kMaxHosts characters, so each host gets its own one-letter name.
  for (int i = 1; i <= kMaxHosts; ++i)
    list[i] = name(kLetters.substr(static_cast<std::size_t>(i - 1), 1));
  // Only the first ncomp entries turn, by ishft modulo ncomp. For example, 4 steps of 3 act like 1
  // step and give "BCA", while 31 steps of 32 bring the last entry to the front.
  cmpshft(list, c.ishft, c.ncomp);
  std::string after;
  // trimmed() drops the padding, so each entry adds one letter.
  for (int i = 1; i <= kMaxHosts; ++i) after += list[i].trimmed();
  EXPECT_EQ(after, c.after);
}

// A shift of 0 with 0 entries leaves the list as it was, with no refusal, while a count of 33 or a
// negative shift is refused (see the refusals below).
INSTANTIATE_TEST_SUITE_P(
    Communicate, Rotation,
    ::testing::Values(RotationCase{"one step of three", 1, 3, "BCADEFGHIJKLMNOPQRSTUVWXYZabcdef"},
                      RotationCase{"four steps of three", 4, 3, "BCADEFGHIJKLMNOPQRSTUVWXYZabcdef"},
                      RotationCase{"two steps of three", 2, 3, "CABDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
                      RotationCase{"a full turn", 3, 3, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
                      RotationCase{"no shift", 0, 3, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
                      RotationCase{"no shift and no entries", 0, 0,
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
                      RotationCase{"one entry", 5, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
                      RotationCase{"every entry", 2, 32, "CDEFGHIJKLMNOPQRSTUVWXYZabcdefAB"},
                      RotationCase{"every entry one short of a turn", 31, 32,
                                   "fABCDEFGHIJKLMNOPQRSTUVWXYZabcde"}));

struct PlacementCase {
  std::string title;
  // This host's name as the caller sees it.
  std::string_view mycomp;
  std::vector<std::string_view> hosts;
  // Offset from the own host (or from host 1 when it is absent) to the first task's host.
  std::int32_t strt;
  // Step between the hosts of consecutive tasks, wrapping around the list.
  std::int32_t shft;
  std::int32_t nproc;
  // The 1-based index of the host that matched mycomp, if any.
  std::optional<std::int32_t> own;
  std::vector<std::string_view> placed;  // host of task 1, 2, ...
};

void PrintTo(const PlacementCase& c, std::ostream* os) {
  *os << c.title;
}

class Placing : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placing, PutsTasksFromTheOwnHostOn) {
  const PlacementCase& c = GetParam();
  std::vector<NameField> host;
  for (const std::string_view h : c.hosts) host.push_back(name(h));
  // place_tasks works on the given vector, not on a 32-entry HostList.
  const Placement p = place_tasks(name(c.mycomp), host, c.strt, c.shft, c.nproc);
  EXPECT_EQ(p.own, c.own);
  std::vector<std::string_view> placed;
  // Trimmed so the expectations can be written without padding.
  for (const NameField& h : p.hosts) placed.push_back(h.trimmed());
  EXPECT_EQ(placed, c.placed);
}

// For "driver call on beta", beta is host 2, so task 1 goes to beta and later tasks step by 1 with
// wrap-around: gamma, alpha, beta, gamma. For "start one shift two", the start is host 2 (B), then
// D, then back to B. The matching cases show a name matching a host when either one begins with
// the other, with the first host in the list winning. A blank own name matches host 1, and "error"
// matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Communicate, Placing,
    ::testing::Values(
        PlacementCase{"driver call on beta",
                      "beta",
                      {"alpha", "beta", "gamma"},
                      0,
                      1,
                      5,
                      2,
                      {"beta", "gamma", "alpha", "beta", "gamma"}},
        PlacementCase{"own host first",
                      "alpha",
                      {"alpha", "beta", "gamma"},
                      0,
                      1,
                      4,
                      1,
                      {"alpha", "beta", "gamma", "alpha"}},
        PlacementCase{"own host not configured",
                      "delta",
                      {"alpha", "beta", "gamma"},
                      0,
                      1,
                      2,
                      std::nullopt,
                      {"alpha", "beta"}},
        PlacementCase{"own host not configured with start offset",
                      "delta",
                      {"alpha", "beta", "gamma"},
                      1,
                      1,
                      2,
                      std::nullopt,
                      {"beta", "gamma"}},
        PlacementCase{"prefix match stops at the first host",
                      "beta",
                      {"betamax", "beta"},
                      0,
                      1,
                      2,
                      1,
                      {"betamax", "beta"}},
        PlacementCase{"configured name with a domain",
                      "beta",
                      {"alpha", "beta.example.org"},
                      0,
                      1,
                      2,
                      2,
                      {"beta.example.org", "alpha"}},
        PlacementCase{
            "own name with a domain", "beta.example.org", {"alpha", "beta"}, 0, 1, 1, 2, {"beta"}},
        PlacementCase{
            "start one shift two", "A", {"A", "B", "C", "D"}, 1, 2, 4, 1, {"B", "D", "B", "D"}},
        PlacementCase{"negative start rotates right",
                      "A",
                      {"A", "B", "C", "D"},
                      -1,
                      1,
                      3,
                      1,
                      {"D", "A", "B"}},
        PlacementCase{
            "no shift", "beta", {"alpha", "beta", "gamma"}, 0, 0, 3, 2, {"beta", "beta", "beta"}},
        PlacementCase{"one host", "solo", {"solo"}, 0, 1, 3, 1, {"solo", "solo", "solo"}},
        PlacementCase{"no tasks", "beta", {"alpha", "beta"}, 0, 1, 0, 2, {}},
        PlacementCase{"negative task count", "beta", {"alpha", "beta"}, 0, 1, -3, 2, {}},
        PlacementCase{"blank own name matches the first host",
                      "",
                      {"alpha", "beta"},
                      0,
                      1,
                      2,
                      1,
                      {"alpha", "beta"}},
        PlacementCase{
            "error as own name", "error", {"alpha", "beta"}, 0, 1, 1, std::nullopt, {"alpha"}}));

TEST(CommunicatePlacement, ThirtyThreeTasksWrapAroundThirtyTwoHosts) {
  std::vector<NameField> host;
  // Thirty-two hosts, h1 to h32.
  for (int i = 1; i <= kMaxHosts; ++i) host.push_back(numbered('h', i));
  const Placement p = place_tasks(name("h5"), host, 0, 1, kMaxTids);
  ASSERT_EQ(p.own, 5);
  ASSERT_EQ(p.hosts.size(), static_cast<std::size_t>(kMaxTids));
  for (std::int32_t k = 1; k <= kMaxTids; ++k) {
    // With own host 5, task k lands on h((k + 3) % 32 + 1). Task 1 goes to h5, task 28 to h32,
    // task 29 wraps to h1, and task 33 lands on h5 again.
    EXPECT_EQ(p.hosts[static_cast<std::size_t>(k - 1)], numbered('h', (k + 3) % kMaxHosts + 1))
        << "task " << k;
  }
}

// ---- Refusals: an "ERROR ..." record on channel 1 and a non-zero exit ----

struct RefusalCase {
  // Shown in the trace of a failing case.
  std::string title;
  // A call that is expected to write its record and exit with kErrorExit.
  std::function<void()> act;  // runs in the child process
  std::string records;        // what fort.1 holds afterwards
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.title;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {
 protected:
  WorkDir dir;
};

TEST_P(Refusal, PrintsItsRecordAndExitsNonZero) {
  const RefusalCase& c = GetParam();
  // These registrations are made in the parent, so the forked child inherits "pair" with 2 members
  // and "empty" with 0.
  add2p_info(name("pair"), 2, numbered_tids(1));
  add2p_info(name("empty"), 0, numbered_tids(2));
  // Each call's refusal ends the child before any message is built.
  EXPECT_EXIT(c.act(), ::testing::ExitedWithCode(kErrorExit), "");
  EXPECT_EQ(dir.fort1(), c.records);
}

// Four values each, so a count of 5, or a count of 3 with stride 2 (reaching position 5), passes
// the end.
const std::array<std::int32_t, 4> kFourInts{1, 2, 3, 4};
const std::array<double, 4> kFourReals{1.5, 2.5, 3.5, 4.5};

// Member indexes run from 0, so "pair" accepts 0 and 1, and "empty" has no member 0 at all. The
// x_sp_c case without a virtual machine writes the mycomp record before failing, because WorkDir
// points PVM_TMP where no daemon runs. name("abc").view() is 30 characters long, so a count of 31
// passes its end.
INSTANTIATE_TEST_SUITE_P(
    Communicate, Refusal,
    ::testing::Values(
        RefusalCase{"destin to an unregistered group", [] { destin(3, name("nobody")); },
                    kFindelmError},
        RefusalCase{"destin to one unregistered member", [] { destin(3, name("nobody"), 0); },
                    kFindelmError},
        RefusalCase{"destin past the group", [] { destin(3, name("pair"), 2); },
                    " ERROR destin: member index outside the group\n"},
        RefusalCase{"destin to a negative member", [] { destin(3, name("pair"), -1); },
                    " ERROR destin: member index outside the group\n"},
        RefusalCase{"recv from an unregistered group", [] { recv(3, name("nobody")); },
                    kFindelmError},
        RefusalCase{"recv past the group", [] { recv(3, name("pair"), 2); },
                    " ERROR recv: member index outside the group\n"},
        RefusalCase{"recv from member 0 of an empty group", [] { recv(3, name("empty")); },
                    " ERROR recv: member index outside the group\n"},
        RefusalCase{"x_stids with both groups unregistered",
                    [] { x_stids(1, name("nobody"), name("noone")); },
                    kFindelmError + kFindelmError},
        RefusalCase{"x_stids to an unregistered group",
                    [] { x_stids(1, name("pair"), name("noone"), 0, 0); }, kFindelmError},
        RefusalCase{"x_stids with itm_info alone",
                    [] { x_stids(1, name("pair"), name("pair"), 1, std::nullopt); },
                    " ERROR x_stds: Both optional entries NOT present\n"},
        RefusalCase{"x_stids with itm_where alone",
                    [] { x_stids(1, name("pair"), name("pair"), std::nullopt, 0); },
                    " ERROR x_stds: Both optional entries NOT present\n"},
        RefusalCase{"x_stids id past the group",
                    [] { x_stids(1, name("pair"), name("pair"), 2, 0); },
                    " ERROR x_stids: member index outside the group\n"},
        RefusalCase{"x_stids target past the group",
                    [] { x_stids(1, name("pair"), name("empty"), 0, 0); },
                    " ERROR x_stids: member index outside the group\n"},
        RefusalCase{"x_sp_c with 34 tasks", [] { x_sp_c(name("commtest_worker"), 34, 0, 1); },
                    " ERROR x_sp_c: more than 33 tasks\n"},
        RefusalCase{"x_sp_c without a virtual machine",
                    [] { x_sp_c(name("commtest_worker"), 1, 0, 1); },
                    mycomp_record() + " ERROR x_sp_c: pvm_config failed\n"},
        RefusalCase{"cmpshft with a negative shift",
                    [] {
                      // A default HostList, which is enough for a refusal that happens before any
                      // entry is read.
                      HostList list;
                      cmpshft(list, -1, 3);
                    },
                    " ERROR: x_sp_c ishft < 0\n"},
        RefusalCase{"cmpshft over 33 entries",
                    [] {
                      HostList list;
                      cmpshft(list, 1, 33);
                    },
                    " ERROR cmpshft: entry count outside 1..32\n"},
        RefusalCase{"add2p_info with 34 members", [] { add2p_info(name("big"), 34, TidArray{}); },
                    " ERROR add2p_info: member count outside 0..33\n"},
        RefusalCase{"add2p_info with a negative count",
                    [] { add2p_info(name("neg"), -1, TidArray{}); },
                    " ERROR add2p_info: member count outside 0..33\n"},
        RefusalCase{"pk_in whose stride reaches past the array", [] { pk_in(kFourInts, 3, 2); },
                    " ERROR pk_in: count or stride reaches past the array\n"},
        RefusalCase{"pk_in with a negative count", [] { pk_in(kFourInts, -1); },
                    " ERROR pk_in: count or stride reaches past the array\n"},
        RefusalCase{"pk_rn whose count reaches past the array", [] { pk_rn(kFourReals, 5); },
                    " ERROR pk_rn: count or stride reaches past the array\n"},
        RefusalCase{"pk_rn with a negative stride", [] { pk_rn(kFourReals, 2, -1); },
                    " ERROR pk_rn: count or stride reaches past the array\n"},
        RefusalCase{"pk_cn past the text", [] { pk_cn(name("abc").view(), 31); },
                    " ERROR pk_cn: count or stride reaches past the text\n"},
        RefusalCase{"pk_cn whose stride reaches past the text", [] { pk_cn("abcdef", 3, 3); },
                    " ERROR pk_cn: count or stride reaches past the text\n"},
        RefusalCase{"pk_c1 of an empty text", [] { pk_c1(""); }, " ERROR pk_c1: empty text\n"}));

TEST(CommunicateAddressed, RecvWithMemberButNoGroupReportsAndReturns) {
  WorkDir dir;
  const std::int32_t before = last_info();
  // A member index without a group is refused with a record, but the call returns instead of
  // exiting, for 0 and for 7 alike.
  recv(3, std::nullopt, 0);
  recv(3, std::nullopt, 7);
  // last_info is unchanged, which shows that neither call got as far as a receive.
  EXPECT_EQ(last_info(), before);  // no receive was made
  EXPECT_EQ(dir.fort1(),
            " ERROR communicate:recv logic falure\n ERROR communicate:recv logic falure\n");
}

}  // namespace

namespace {

// The progress line's estimate of the time left: the mean job time, times
// the jobs left, over the workers that can run them at once.
TEST(ProgressEstimate, DividesTheJobsLeftOverTheWorkersThatCanRunThem) {
  struct Case {
    double mean;
    // Jobs still to run.
    std::int32_t left;
    // Workers alive to run them.
    std::int32_t alive;
    // The expected estimate, or -1 when it cannot be given.
    double seconds;
  };
  // The cases match mean × left / min(left, alive): 2 × 10 / 5 = 4, 2 × 3 / 3 = 2, and 2 × 7 / 2 =
  // 7. Zero jobs left gives 0, and zero workers alive gives -1.
  const Case cases[] = {
      {2.0, 10, 5, 4.0},  // more jobs than workers: over the workers
      {2.0, 3, 5, 2.0},   // fewer jobs than workers: one round of them
      {2.0, 5, 5, 2.0},   // as many as workers
      {1.5, 1, 1, 1.5},   // one worker, one job
      {2.0, 0, 5, 0.0},   // nothing left
      {2.0, 7, 2, 7.0},   // two workers for seven jobs
      {2.0, 4, 0, -1.0},  // no worker alive: cannot be told
  };
  for (const Case& c : cases) {
    // Identifies the failing case by its counts.
    SCOPED_TRACE(std::to_string(c.left) + " jobs left, " + std::to_string(c.alive) + " alive");
    EXPECT_DOUBLE_EQ(communicate::seconds_left(c.mean, c.left, c.alive), c.seconds);
  }
}

}  // namespace

namespace {

// The version's numbers, its text in C and in C++, and the project's
// version all agree.
TEST(Version, TheNumbersTheTextAndTheProjectAgree) {
  // Builds "major.minor.patch" from the three version macros.
  const std::string numbers = std::to_string(COMM_VERSION_MAJOR) + "." +
                              std::to_string(COMM_VERSION_MINOR) + "." +
                              std::to_string(COMM_VERSION_PATCH);
  // The project version is supplied to the test as a text macro.
  EXPECT_EQ(numbers, COMM_TEST_PROJECT_VERSION);
  // The C function returns the same text as a C string.
  EXPECT_STREQ(comm_version(), COMM_TEST_PROJECT_VERSION);
  // The C++ version call gives the same text as the C one.
  EXPECT_EQ(communicate::version(), comm_version());
}

}  // namespace
