#include <string>

#include "common/common.h"
#include "support/support.h"

namespace {

TEST(SelfRemovalScript, FiveLinesEachEndedByCrLf) {
#ifdef _WIN32
  const std::string exe = "C:\\My App\\finisher.exe";
#else
  const std::string exe = "/opt/My App/finisher";
#endif
  EXPECT_EQ(SelfRemovalScript(exe), "@echo off\r\n:loop\r\ndel \"" + exe + "\"\r\nif exist \"" + exe +
                                        "\" goto loop\r\ndel %0\r\n");
}

TEST(SelfRemovalScript, WritesEachPercentOfThePathTwice) {
  EXPECT_EQ(SelfRemovalScript("C:\\100% Sure\\%PATH%\\f.exe"),
            "@echo off\r\n:loop\r\ndel \"C:\\100%% Sure\\%%PATH%%\\f.exe\"\r\n"
            "if exist \"C:\\100%% Sure\\%%PATH%%\\f.exe\" goto loop\r\ndel %0\r\n");
}

#ifdef _WIN32
TEST(SelfRemovalScript, WritesThePathInTheOemCodePage) {
  // e with diaeresis is 0x89 in code page 437.
  const std::string script = SelfRemovalScript("C:\\No\xc3\xabl\\f.exe");
  EXPECT_NE(script.find("del \"C:\\No\x89l\\f.exe\"\r\n"), std::string::npos) << script;
}

// A directory the OEM code page cannot spell is named by the script's own directory.
TEST(SelfRemovalScript, NamesADirectoryWithoutAnOemFormByTheScriptsOwn) {
  const std::string script = SelfRemovalScript("C:\\\xd0\x9f\xd1\x80\xd0\xb8 100%\\finisher.exe");  // "При 100%"
  EXPECT_EQ(script, "@echo off\r\n:loop\r\ndel \"%~dp0finisher.exe\"\r\n"
                    "if exist \"%~dp0finisher.exe\" goto loop\r\ndel %0\r\n");
}
#endif

TEST(ApplicationDirectory, CutsAfterTheLastDelimiterAndEndsWithOne) {
  struct Case {
    const char* path;
    const char* directory;
  } const cases[] = {
#ifdef _WIN32
      {"C:\\App\\finisher.exe", "C:\\App\\"},
      {"C:\\My App\\sub\\f.exe", "C:\\My App\\sub\\"},
      {"C:f.exe", "C:\\"},  // cut after the colon, then the backslash appended
      {"\\\\server\\share\\f.exe", "\\\\server\\share\\"},
      {"f.exe", "\\"},
#else
      {"/opt/app/finisher", "/opt/app/"},
      {"/opt/My App/finisher", "/opt/My App/"},
      {"/finisher", "/"},
      {"finisher", "/"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(ApplicationDirectory(c.path), c.directory) << c.path;
}

}  // namespace
