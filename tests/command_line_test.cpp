#include <climits>
#include <string>
#include <vector>

#include "finisher.h"
#include "support/support.h"

namespace {

using Args = std::vector<std::string>;

TEST(SplitArguments, FollowsTheWindowsLoaderRulesNotTheRuntimes) {
  struct Case {
    const char* line;
    Args args;
  } const cases[] = {
      {"finisher.exe", {}},
      {"finisher.exe app.exe 1234", {"app.exe", "1234"}},
      {"\"C:\\My App\\finisher.exe\" \"My App.exe\" 1234", {"My App.exe", "1234"}},
      {"f  \t a\x01\x1f b  ", {"a", "b"}},            // any code up to the blank separates
      {"f \"\" a \"\"\"\" b", {"a", "b"}},             // "" where an argument would begin
      {"f a\"b c\"d e", {"ab cd", "e"}},               // a quoted stretch inside an argument
      {"f \"a\"\"b\"", {"ab"}},                         // no "" escape inside an argument
      {"f \"a b", {"a b"}},                            // an open quote runs to the end
      {"f a\\\"b c\\\"", {"a\\b c\\"}},                // backslashes escape nothing
      {"f \"\"\"", {}},                                // only an empty stretch at the end
      {"\"\" f a", {"a"}},                             // the program's own name skips "" too
      {"", {}},
      {"f \xe9t\xe9 \x80", {"\xe9t\xe9", "\x80"}},     // bytes above 0x7F are characters
  };
  for (const Case& c : cases) EXPECT_EQ(SplitArguments(c.line), c.args) << c.line;
}

TEST(ConvertProcessId, AcceptsDecimalAndHexInTheSigned32BitRange) {
  struct Case {
    const char* text;
    int pid;
  } const cases[] = {
      {"1234", 1234}, {"$1F", 31}, {"0x1F", 31}, {"0X1f", 31}, {"x1F", 31}, {"X1F", 31},
      {"12abc", 0}, {"", 0}, {"0", 0}, {"+", 0}, {"-", 0}, {"$", 0}, {"0x", 0}, {"x", 0},
      {" 12", 12}, {"   +7", 7}, {"-1", -1}, {"-$10", -16}, {"+0x10", 16}, {"12 ", 0},
      {"\t12", 0}, {"1 2", 0}, {"0012", 12}, {"00x12", 0}, {"$-1", 0}, {"1e3", 0},
      {"2147483647", INT_MAX}, {"2147483648", 0}, {"-2147483648", INT_MIN},
      {"-2147483649", 0}, {"$7FFFFFFF", INT_MAX}, {"$80000000", 0}, {"$FFFFFFFF", 0},
      {"-$80000000", INT_MIN}, {"99999999999999999999", 0}, {"0x000000000000001", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertProcessId(c.text), c.pid) << '"' << c.text << '"';
}

}  // namespace
