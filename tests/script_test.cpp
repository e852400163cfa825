#include <string>

#include "common/common.h"
#include "os/os.h"
#include "support/support.h"
#include "support/transaction_fixture.h"

namespace {

// The script for an executable named `name`, its directory and itself named through
// `here` and `self`.
std::string Expected(const std::string& name, const char* here = "%~dp0", const char* self = "%~f0") {
  const std::string exe = "\"" + std::string(here) + name + "\"";
  return "@echo off\r\nset tries=0\r\n:loop\r\ndel " + exe + "\r\nif not exist " + exe +
         " goto done\r\nset /a tries+=1\r\nif %tries% geq 120 goto done\r\n" + os::PauseCommand() +
         "\r\ngoto loop\r\n:done\r\ndel \"" + self + "\"\r\n";
}

// The executable and the script are named through the script's own location: no text
// of the directory, whatever its letters, its "%" or "!", reaches the interpreter.
TEST(SelfRemovalScript, NamesBothThroughItsOwnLocationAndIdlesBetweenTries) {
  struct Case {
    std::string executable, name;
  } const cases[] = {
#ifdef _WIN32
      {"C:\\My App\\finisher.exe", "finisher.exe"},
      {"C:\\100% Sure!\\%PATH%\\f.exe", "f.exe"},
      {"C:\\\xd0\x9f\xd1\x80\xd0\xb8 100%\\finisher.exe", "finisher.exe"},  // "При 100%"
      {"C:\\App\\f%1.exe", "f%%1.exe"},  // a percent of the name written twice
#else
      {"/opt/My App/finisher", "finisher"},
      {"/opt/App/f%1", "f%%1"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(SelfRemovalScript(c.executable), Expected(c.name)) << c.executable;
}

#ifdef _WIN32
TEST(SelfRemovalScript, IdlesWithTheSystemsOwnPing) {
  const std::string pause = os::PauseCommand();
  EXPECT_EQ(pause.rfind("\"", 0), 0u) << pause;
  EXPECT_NE(pause.find("\\ping.exe\" -n 2 127.0.0.1 >nul"), std::string::npos) << pause;
}

// Where the script's own path is too long for the interpreter, both go by their short
// forms.
TEST(SelfRemovalScript, ALongDirectoryGoesByItsShortForm) {
  const std::string directory = "C:\\" + std::string(249, 'd') + "\\";
  EXPECT_EQ(SelfRemovalScript(directory + "finisher.exe"), Expected("finisher.exe", "%~sdp0", "%~s0"));
  EXPECT_EQ(SelfRemovalScript("C:\\" + std::string(240, 'd') + "\\finisher.exe"), Expected("finisher.exe"));
}
#endif

#ifdef _WIN32
// The script run for real: it idles while the executable is held, then deletes the
// executable and itself, from an ordinary directory and from one of 249 characters,
// whose script path is too long for the interpreter as it stands.
TEST(SelfRemovalScript, IdlesWhileTheExecutableIsHeldThenDeletesBoth) {
  for (const std::size_t length : {std::size_t(0), std::size_t(249)}) {
    SCOPED_TRACE(length);
    const std::string base = support::MakeTempDirectory("finisher-script");
    std::string directory = base;
    if (length > directory.size() + 1) {
      directory += "\\" + std::string(length - directory.size() - 1, 'd');
      support::MakeDirectory(directory);
    }
    const std::string exe = directory + "\\finisher.exe", script = directory + "\\" + kScriptName;
    support::WriteFile(exe, "an executable");
    support::WriteFile(script, SelfRemovalScript(exe));
    {
      support::HeldFile held(exe, 3000);
      os::StartScript(script, exe, directory);
      support::SleepMs(1500);
      EXPECT_TRUE(support::Exists(exe));
      EXPECT_TRUE(support::Exists(script)) << "the script gave up while the executable was held";
    }
    EXPECT_TRUE(support::WaitFor([&] { return !support::Exists(exe) && !support::Exists(script); }, 20000))
        << (support::Exists(exe) ? "the executable" : "the script") << " is left";
    support::RemoveTree(base);
  }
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
