// Host name field: blank padding, and "error" when the name does not fit.
// Closed standard descriptors plugged at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "platform/host.h"
#include "records/field.h"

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

}  // namespace
