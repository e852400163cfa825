#include <string>

#include "common/common.h"
#include "os/os.h"
#include "support/support.h"
#include "support/transaction_fixture.h"

namespace {

// The script for the executable `exe`, as it names it.
std::string Expected(const std::string& exe) {
  return "@echo off\r\nset tries=0\r\n:loop\r\ndel \"" + exe + "\"\r\nif not exist \"" + exe +
         "\" goto done\r\nset /a tries+=1\r\nif %tries% geq 120 goto done\r\n" + os::PauseCommand() +
         "\r\ngoto loop\r\n:done\r\ndel %0\r\n";
}

// An ASCII directory is written out, each "%" twice; any other is named through the
// script's own location, so no OEM text of it reaches the interpreter.
TEST(SelfRemovalScript, NamesTheExecutableSoThatEveryConsoleReadsItAlike) {
  struct Case {
    std::string executable, named;
  } const cases[] = {
#ifdef _WIN32
      {"C:\\My App\\finisher.exe", "C:\\My App\\finisher.exe"},
      {"C:\\100% Sure!\\%PATH%\\f.exe", "C:\\100%% Sure!\\%%PATH%%\\f.exe"},
      {"C:\\\xd0\x9f\xd1\x80\xd0\xb8 100%\\finisher.exe", "%~dp0finisher.exe"},  // "При 100%"
      {"C:\\No\xc3\xabl\\finisher.exe", "%~dp0finisher.exe"},                         // "Noël"
      {"C:\\App\\f%1.exe", "C:\\App\\f%%1.exe"},
#else
      {"/opt/My App/finisher", "/opt/My App/finisher"},
      {"/opt/App/f%1", "/opt/App/f%%1"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(SelfRemovalScript(c.executable), Expected(c.named)) << c.executable;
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
  EXPECT_EQ(SelfRemovalScript(directory + "finisher.exe"), Expected("%~sdp0finisher.exe"));
  const std::string fits = "C:\\" + std::string(240, 'd') + "\\finisher.exe";
  EXPECT_EQ(SelfRemovalScript(fits), Expected(fits));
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
