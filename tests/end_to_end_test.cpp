// The finisher as a main application's author sees it: a real application
// directory, the stand-in application running, the finisher started beside it.
#include <chrono>
#include <cstdio>
#include <sstream>

#include "common/common.h"
#include "os/os.h"
#include "support/transaction_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using support::Exists;
using support::ReadFile;

struct Start {
  int pid = 0;
  std::string path;
  long size = 0;
  std::vector<std::string> arguments;
};

class EndToEndTest : public support::TransactionTest {
 protected:
  std::string DirectoryName() const override { return "finisher e2e"; }  // with a blank
  void SetUp() override {
    TransactionTest::SetUp();
    elsewhere_ = support::MakeTempDirectory("finisher-cwd");
    app_ = "app" + std::string(support::kExeSuffix);
    CopyProgram("standin_app", app_);
    CopyProgram("finisher", "finisher" + std::string(support::kExeSuffix));
  }
  void TearDown() override {
    support::WriteFile(Path("stop-standin"), "");
    for (const Start& start : Starts(app_))
      EXPECT_TRUE(support::WaitFor([&] { return !support::ProcessAlive(start.pid); }, 10000));
    for (support::Process& p : running_) support::WaitProcess(p, 10000);
    support::RemoveTree(elsewhere_);
    TransactionTest::TearDown();
  }
  std::string Finisher() const { return Path("finisher" + std::string(support::kExeSuffix)); }
  void CopyProgram(const std::string& helper, const std::string& name) {
    support::CopyFile(support::HelperPath(helper + support::kExeSuffix), Path(name));
    MakeExecutable(Path(name));
  }
  static void MakeExecutable(const std::string& path) {
#ifndef _WIN32
    chmod(path.c_str(), 0755);
#else
    (void)path;
#endif
  }
  // Starts a program of the application directory and waits for its start record.
  support::Process StartApp(const std::string& name) {
    const size_t before = Starts(name).size();
    running_.push_back(support::StartProcess(Path(name), {}, elsewhere_));
    EXPECT_TRUE(support::WaitFor([&] { return Starts(name).size() > before; }, 20000)) << name;
    return running_.back();
  }
  int RunFinisher(const std::vector<std::string>& arguments, unsigned timeout_ms = 60000) {
    support::Process finisher = support::StartProcess(Finisher(), arguments, elsewhere_);
    return support::WaitProcess(finisher, timeout_ms);
  }
  std::vector<Start> Starts(const std::string& name) const {
    std::vector<Start> starts;
    std::istringstream log(ReadFile(Path(name + ".starts")));
    for (std::string line; std::getline(log, line);) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
      if (fields.size() < 3) continue;
      starts.push_back(Start{std::stoi(fields[0]), fields[1], std::stol(fields[2]),
                             std::vector<std::string>(fields.begin() + 3, fields.end())});
    }
    return starts;
  }
  // The finisher's executable and its script go once the finisher has exited.
  void ExpectRemovedItself() {
    EXPECT_TRUE(support::WaitFor([&] { return !Exists(Finisher()); }, 20000)) << "finisher left";
    EXPECT_TRUE(support::WaitFor([&] { return !Exists(Path(kScriptName)); }, 20000)) << "script left";
  }
  // The application was started again, from its directory, without arguments.
  void ExpectRestarted(size_t starts_before) {
    ASSERT_TRUE(support::WaitFor([&] { return Starts(app_).size() > starts_before; }, 20000));
    const Start restarted = Starts(app_).back();
    EXPECT_EQ(restarted.path, Path(app_));
    EXPECT_TRUE(restarted.arguments.empty());
  }
  void StageUpdate() {
    Install("data.txt", "old data");
    Stage("data.txt", "new data");
    Stage("added.txt", "new file");
    WriteManifest({Line("data.txt"), Line("added.txt")});
  }
  void ExpectUpdated() {
    EXPECT_EQ(Content("data.txt"), "new data");
    EXPECT_EQ(Content("added.txt"), "new file");
    EXPECT_EQ(Copies(), std::vector<std::string>{});
    EXPECT_FALSE(Exists(Manifest()));
  }
  std::string elsewhere_, app_;
  std::vector<support::Process> running_;
};

TEST_F(EndToEndTest, AnUpdateEndsTheApplicationSwapsRestartsAndRemovesItself) {
  StageUpdate();
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({app_, std::to_string(app.pid)}), 0);
  EXPECT_GE(support::WaitProcess(app, 10000), 0) << "the application was not ended";
  ExpectUpdated();
  ExpectRestarted(1);
  EXPECT_NE(Starts(app_).back().pid, app.pid);
  ExpectRemovedItself();
}

TEST_F(EndToEndTest, AHexadecimalProcessIdIsEndedToo) {
  StageUpdate();
  support::Process app = StartApp(app_);
  std::ostringstream hex;
  hex << "0x" << std::hex << app.pid;
  EXPECT_EQ(RunFinisher({app_, hex.str()}), 0);
  EXPECT_GE(support::WaitProcess(app, 10000), 0);
  ExpectUpdated();
  ExpectRestarted(1);
  ExpectRemovedItself();
}

TEST_F(EndToEndTest, AnUpdateMayReplaceTheApplicationsOwnProgram) {
  const std::string program = ReadFile(Path(app_));
  support::WriteFile(Path(app_) + kStagedSuffix, program + std::string(4096, 'x'));  // a bigger build
  MakeExecutable(Path(app_) + kStagedSuffix);
  WriteManifest({Line(app_)});
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({app_, std::to_string(app.pid)}), 0);
  ExpectRestarted(1);
  EXPECT_EQ(Starts(app_).back().size, long(program.size() + 4096)) << "the new program runs";
  EXPECT_EQ(Copies(), std::vector<std::string>{});
  ExpectRemovedItself();
}

// A process of another image that started before the finisher may be a host that runs
// the program (an interpreter, a runtime): it is not ended, and nothing is swapped
// while it runs. One that outlives the wait gives the update up, touching nothing but
// the staged copies, and no second instance is started beside it.
TEST_F(EndToEndTest, AProcessOfAnotherImageThatOutlivesTheWaitGivesTheUpdateUp) {
  const std::string host = "host" + std::string(support::kExeSuffix);
  CopyProgram("standin_app", host);
  StageUpdate();
  support::WriteFile(Path(kStatusName), "");
  support::Process other = StartApp(host);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunFinisher({app_, std::to_string(other.pid)}, 120000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the wait was cut short";
  EXPECT_TRUE(support::ProcessAlive(other.pid)) << "ended although its image is not the program";
  EXPECT_EQ(Content("data.txt"), "old data");
  EXPECT_FALSE(Exists(Path("added.txt")));
  EXPECT_EQ(Copies(), std::vector<std::string>{});
  // The finisher's own cause, in words, and the time it waited.
  const std::string status = Content(kStatusName);
  EXPECT_EQ(status.rfind("failed\t" + Path("data.txt") + "\tend\t0\tnot exited after 6", 0), 0u) << status;
  const std::size_t waited = status.find(" s\t") + 3;
  EXPECT_GE(std::stoul(status.substr(waited)), 60000ul) << status;
  ExpectRemovedItself();
  EXPECT_EQ(Starts(app_).size(), 0u) << "a second instance was started beside the first";
}

// A program that cannot be started again after the update (its name names no file here)
// is the status's last line, with the system's reason.
TEST_F(EndToEndTest, AStartThatFailsIsInTheStatus) {
  StageUpdate();
  support::WriteFile(Path(kStatusName), "");
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({"gone" + std::string(support::kExeSuffix), std::to_string(app.pid)}), 0);
  ExpectUpdated();
  const std::string status = Content(kStatusName);
  EXPECT_NE(status.find("\nnot started\t" + Path("gone" + std::string(support::kExeSuffix)) + "\t"), std::string::npos)
      << status;
  ExpectRemovedItself();
  support::WriteFile(Path("stop-standin"), "");
  EXPECT_GE(support::WaitProcess(app, 10000), 0);
}

// The application's own program staged as a file that no start runs (a text, natively
// a program without its run bit) while the installed one runs: the update is given up,
// nothing is swapped, the status names the program, and the old build starts again.
struct UnstartableCase {
  const char* name;
  bool program_bytes, runnable;
};
void PrintTo(const UnstartableCase& c, std::ostream* out) { *out << c.name; }

class UnstartableProgramTest : public EndToEndTest, public ::testing::WithParamInterface<UnstartableCase> {};

TEST_P(UnstartableProgramTest, IsNeverSwappedIn) {
  const std::string program = ReadFile(Path(app_));
  StageUpdate();
  support::WriteFile(Path(app_) + kStagedSuffix, GetParam().program_bytes ? program + "x" : "no program at all");
  if (GetParam().runnable) MakeExecutable(Path(app_) + kStagedSuffix);
  WriteManifest({Line("data.txt"), Line("added.txt"), Line(app_)});
  support::WriteFile(Path(kStatusName), "");
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({app_, std::to_string(app.pid)}), 0);
  EXPECT_GE(support::WaitProcess(app, 10000), 0) << "the application was not ended";
  EXPECT_TRUE(ReadFile(Path(app_)) == program) << "swapped in";
  EXPECT_EQ(Content("data.txt"), "old data");
  EXPECT_EQ(Copies(), std::vector<std::string>{});
  EXPECT_NE(Content(kStatusName).find("failed\t" + Path(app_) + "\trestart\t0\tthe new version is no program"),
            std::string::npos) << Content(kStatusName);
  ExpectRestarted(1);
  EXPECT_EQ(Starts(app_).back().size, long(program.size()));
  ExpectRemovedItself();
}

INSTANTIATE_TEST_SUITE_P(Cases, UnstartableProgramTest,
                         ::testing::Values(UnstartableCase{"AText", false, true}
#ifndef _WIN32
                                           , UnstartableCase{"AProgramWithoutItsRunBit", true, false}
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param.name); });

// A program run by an interpreter has the interpreter as its image: it is not ended,
// and the swaps wait until it has exited by itself.
TEST_F(EndToEndTest, AProgramUnderAnotherImageIsGivenTimeToExitBeforeTheSwaps) {
  const std::string interpreter = "interpreter" + std::string(support::kExeSuffix);
  CopyProgram("standin_app", interpreter);
  StageUpdate();
  support::Process runner = StartApp(interpreter);
  running_.push_back(support::StartProcess(Finisher(), {app_, std::to_string(runner.pid)}, elsewhere_));
  support::SleepMs(2000);
  EXPECT_EQ(Content("data.txt"), "old data") << "swapped while the program still ran";
  EXPECT_TRUE(support::ProcessAlive(runner.pid)) << "ended although its image is not the program";
  support::WriteFile(Path("stop-standin"), "");  // the program exits by itself
  EXPECT_GE(support::WaitProcess(runner, 10000), 0);
  EXPECT_GE(support::WaitProcess(running_.back(), 30000), 0);
  ExpectUpdated();
  ExpectRestarted(0);
  ExpectRemovedItself();
}

TEST_F(EndToEndTest, TheIdOfNoRunningProcessStillPausesAndApplies) {
  support::Process gone = StartApp(app_);
  support::WriteFile(Path("stop-standin"), "");
  ASSERT_GE(support::WaitProcess(gone, 10000), 0);
  support::RemoveTree(Path("stop-standin"));
  StageUpdate();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunFinisher({app_, std::to_string(gone.pid)}), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kPauseMs));
  ExpectUpdated();
  ExpectRestarted(1);
  ExpectRemovedItself();
}

// Runs that only restore: the backups go back and the manifest stays.
struct RestoreCase {
  const char* name;
  std::vector<std::string> arguments;
  bool restarts;
};
void PrintTo(const RestoreCase& c, std::ostream* out) { *out << c.name; }

class RestoreRunTest : public EndToEndTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreRunTest, RestoresKeepsTheManifestAndRestartsOnlyANamedProgram) {
  Install("data.txt", "new data");
  Back("data.txt", "old data");
  Stage("other.txt", "staged");
  WriteManifest({Line("data.txt"), Line("other.txt")});
  std::vector<std::string> arguments = GetParam().arguments;
  if (!arguments.empty()) arguments[0] = app_;
  EXPECT_EQ(RunFinisher(arguments), 0);
  ExpectRemovedItself();
  EXPECT_EQ(Content("data.txt"), "old data");
  EXPECT_EQ(Copies(), std::vector<std::string>{});
  EXPECT_TRUE(Exists(Manifest()));
  if (GetParam().restarts) {
    ExpectRestarted(0);
  } else {
    support::SleepMs(1000);
    EXPECT_EQ(Starts(app_).size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreRunTest,
    ::testing::Values(RestoreCase{"NoArguments", {}, false},
                      RestoreCase{"ThreeArguments", {"app", "1234", "x"}, false},
                      RestoreCase{"ProcessIdZero", {"app", "0"}, true},
                      RestoreCase{"NonNumericProcessId", {"app", "12abc"}, true},
                      RestoreCase{"NegativeProcessId", {"app", "-1"}, true},
                      RestoreCase{"ProcessIdPastTheRange", {"app", "2147483648"}, true},
                      RestoreCase{"HexProcessIdPastTheRange", {"app", "$FFFFFFFF"}, true},
                      RestoreCase{"HexPrefixAlone", {"app", "0x"}, true},
                      RestoreCase{"SignAlone", {"app", "+"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEndTest, AProcessIdWithLeadingBlanksIsEnded) {
  StageUpdate();
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({app_, "  " + std::to_string(app.pid)}), 0);
  EXPECT_GE(support::WaitProcess(app, 10000), 0);
  ExpectUpdated();
  ExpectRestarted(1);
  ExpectRemovedItself();
}

TEST_F(EndToEndTest, AProgramNameWithBlanks) {
  const std::string name = "my main app" + std::string(support::kExeSuffix);
  CopyProgram("standin_app", name);
  StageUpdate();
  support::Process app = StartApp(name);
  EXPECT_EQ(RunFinisher({name, std::to_string(app.pid)}), 0);
  EXPECT_GE(support::WaitProcess(app, 10000), 0);
  ExpectUpdated();
  ASSERT_TRUE(support::WaitFor([&] { return Starts(name).size() == 2; }, 20000));
  EXPECT_EQ(Starts(name).back().path, Path(name));
  ExpectRemovedItself();
  support::WriteFile(Path("stop-standin"), "");
  EXPECT_TRUE(support::WaitFor([&] { return !support::ProcessAlive(Starts(name).back().pid); }, 10000));
}

// What a main application gets from asking the system for its own path: that
// program is ended and started again.
TEST_F(EndToEndTest, AFullPathAsProgramNameIsThatProgram) {
  StageUpdate();
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({Path(app_), std::to_string(app.pid)}), 0);
  EXPECT_GE(support::WaitProcess(app, 10000), 0) << "the application was not ended";
  ExpectUpdated();
  ExpectRestarted(1);
  ExpectRemovedItself();
}

TEST_F(EndToEndTest, AnEmptyProgramNameEndsAndStartsNothing) {
  StageUpdate();
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({"", std::to_string(app.pid)}), 0);
  EXPECT_TRUE(support::ProcessAlive(app.pid));
  ExpectRemovedItself();
  support::SleepMs(500);
  EXPECT_EQ(Starts(app_).size(), 1u) << "nothing restarted";
#ifdef _WIN32
  // "" where an argument would begin is skipped: one argument, so a restore run.
  EXPECT_EQ(Content("data.txt"), "old data");
  EXPECT_EQ(Copies(), std::vector<std::string>{});
  EXPECT_TRUE(Exists(Manifest()));
#else
  ExpectUpdated();
#endif
}

#ifdef _WIN32
// The manifest cannot be opened: the run ends cleanly with nothing touched.
TEST_F(EndToEndTest, AManifestHeldOpenWithoutSharingTouchesNothing) {
  StageUpdate();
  const auto before = Snapshot();
  support::Process app = StartApp(app_);
  {
    support::HeldFile held(Manifest());
    EXPECT_EQ(RunFinisher({app_, std::to_string(app.pid)}), 0);
    ExpectRestarted(1);
    ExpectRemovedItself();
  }
  auto after = Snapshot();
  for (const std::string& name : {app_, app_ + ".starts", std::string("stop-standin")}) after.erase(name);
  auto expected = before;
  for (const std::string& name : {app_, app_ + ".starts", std::string("finisher.exe")}) expected.erase(name);
  EXPECT_EQ(after, expected);
}
#endif

#ifndef _WIN32
// A target that is a link to a program elsewhere: a user runs that program from its
// own place, and the finisher, which ends only what runs from the application
// directory once every link is resolved, leaves it running; the link is updated.
TEST_F(EndToEndTest, ALinkToAProgramElsewhereEndsNothingThere) {
  const std::string tool = support::Join(elsewhere_, "tool");
  support::CopyFile(support::HelperPath(std::string("standin_app") + support::kExeSuffix), tool);
  MakeExecutable(tool);
  ASSERT_EQ(symlink(tool.c_str(), Path("tool").c_str()), 0);
  Stage("tool", "new tool");
  WriteManifest({Line("tool")});
  support::Process outside = support::StartProcess(tool, {}, elsewhere_);
  ASSERT_TRUE(support::WaitFor([&] { return support::Exists(tool + ".starts"); }, 20000));
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({app_, std::to_string(app.pid)}), 0);
  EXPECT_TRUE(support::ProcessAlive(outside.pid)) << "a program outside the directory was ended";
  EXPECT_EQ(Content("tool"), "new tool");
  support::WriteFile(support::Join(elsewhere_, "stop-standin"), "");
  EXPECT_GE(support::WaitProcess(outside, 10000), 0);
  ExpectRemovedItself();
}
#endif

// The example application stages a new build of itself and a data file, and starts
// the finisher; the new build comes up.
TEST_F(EndToEndTest, TheExampleApplicationUpdatesItself) {
  const std::string exe = "example_app" + std::string(support::kExeSuffix);
  CopyProgram("example_app", exe);
  Install("data.txt", "data 1");
  const std::string next = support::Join(elsewhere_, "next");
  support::MakeDirectory(next);
  support::CopyFile(support::HelperPath("example_app_v2" + std::string(support::kExeSuffix)), support::Join(next, exe));
  MakeExecutable(support::Join(next, exe));
  support::WriteFile(support::Join(next, "data.txt"), "data 2");
  running_.push_back(support::StartProcess(Path(exe), {"--update", next, exe, "data.txt"}, elsewhere_));
  const bool updated = support::WaitFor([&] { return ReadFile(Path("example_app.log")).find("version 2") != std::string::npos; }, 30000);
  support::WriteFile(Path("stop"), "");
  ASSERT_TRUE(updated) << ReadFile(Path("example_app.log"));
  EXPECT_EQ(Content("data.txt"), "data 2");
  EXPECT_EQ(Copies(), std::vector<std::string>{});
  EXPECT_FALSE(Exists(Manifest()));
  ExpectRemovedItself();
}

TEST_F(EndToEndTest, AnExistingScriptIsReplaced) {
  support::WriteFile(Path(kScriptName), "@echo off\r\necho stale script\r\n");
  EXPECT_EQ(RunFinisher({}), 0);
  ExpectRemovedItself();
}

TEST_F(EndToEndTest, AScriptThatCannotBeCreatedEndsWithCodeOneAfterTheUpdate) {
  support::MakeDirectory(Path(kScriptName));  // the script's name is taken by a directory
  StageUpdate();
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({app_, std::to_string(app.pid)}), 1);
  ExpectUpdated();
  ExpectRestarted(1);
  support::SleepMs(500);
  EXPECT_TRUE(Exists(Finisher())) << "no script, so the finisher stays";
}

// Two instances of an application started an update at once: the finishers take
// turns, and the second finds the manifest consumed.
TEST_F(EndToEndTest, TwoFinishersAtOnceTakeTurns) {
#ifdef _WIN32
  const int entries = 2000;
#else
  const int entries = 20000;
#endif
  std::string manifest;
  for (int i = 0; i < entries; ++i) {
    const std::string name = "f" + std::to_string(i);
    Install(name, "old");
    Stage(name, "new");
    manifest += Line(name) + "\r\n";
  }
  support::WriteFile(Manifest(), manifest);
  support::Process gone = StartApp(app_);
  support::WriteFile(Path("stop-standin"), "");
  ASSERT_GE(support::WaitProcess(gone, 10000), 0);
  support::RemoveTree(Path("stop-standin"));
  const std::vector<std::string> arguments = {app_, std::to_string(gone.pid)};
  support::Process first = support::StartProcess(Finisher(), arguments, elsewhere_);
  support::Process second = support::StartProcess(Finisher(), arguments, elsewhere_);
  const int first_code = support::WaitProcess(first, 120000), second_code = support::WaitProcess(second, 120000);
#ifdef _WIN32
  // Wine's interpreter keeps the first finisher's script open while it waits for the
  // executable, which the second one still runs: the second cannot write its script
  // (exit code 1). Windows' interpreter reads a script line by line and lets go of it.
  EXPECT_TRUE(first_code == 0 || second_code == 0) << first_code << ", " << second_code;
  EXPECT_TRUE(first_code <= 1 && second_code <= 1 && first_code >= 0 && second_code >= 0);
#else
  EXPECT_EQ(first_code, 0);
  EXPECT_EQ(second_code, 0);
#endif
  int wrong = 0;
  for (int i = 0; i < entries; ++i) wrong += Content("f" + std::to_string(i)) != "new";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Copies(), std::vector<std::string>{});
  EXPECT_FALSE(Exists(Manifest()));
}

#ifdef _WIN32
// A lock that never goes: the wait for it ends, the update rolls back and the run ends.
// The wait before the first swap (30 s) and the swap's own (5 s), then the rollback.
TEST_F(EndToEndTest, ATargetHeldForTheWholeRunRollsBackAfterTheWaits) {
  for (const char* name : {"one", "two", "three"}) {
    Install(name, std::string("old ") + name);
    Stage(name, std::string("new ") + name);
  }
  WriteManifest({Line("one"), Line("two"), Line("three")});
  support::Process app = StartApp(app_);
  double seconds;
  {
    support::HeldFile held(Path("two"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunFinisher({app_, std::to_string(app.pid)}), 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::printf("finisher ended after %.1f s\n", seconds);
  EXPECT_LT(seconds, 30.0 + 5.0 + 5.0);
  EXPECT_EQ(Content("one"), "old one");
  EXPECT_EQ(Content("two"), "old two");
  EXPECT_EQ(Content("three"), "old three");
  EXPECT_EQ(Copies(), std::vector<std::string>{});
  ExpectRestarted(1);
}

// A whole run with a target past MAX_PATH, deep in the application directory.
TEST_F(EndToEndTest, ATargetPastMaxPathIsUpdated) {
  const std::string deep = Path(std::string(120, 'D'));
  support::MakeDirectory(deep);
  const std::string deeper = support::Join(deep, std::string(120, 'E'));
  support::MakeDirectory(deeper);
  const std::string target = support::Join(deeper, std::string(80, 'L') + ".dll");
  ASSERT_GT(target.size(), 300u);
  support::WriteFile(target, "old long");
  support::WriteFile(target + kStagedSuffix, "new long");
  support::WriteFile(Manifest(), "\xEF\xBB\xBF" "0=" + target + "\r\n");
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({app_, std::to_string(app.pid)}), 0);
  EXPECT_EQ(support::ReadFile(target), "new long");
  EXPECT_FALSE(Exists(target + kStagedSuffix));
  EXPECT_FALSE(Exists(target + kBackupSuffix));
  ExpectRestarted(1);
  ExpectRemovedItself();
}

// Application directories around the limits of process starts (a program of fewer than
// MAX_PATH characters, a current directory of fewer than MAX_PATH - 1): the finisher
// goes by the short forms, and the update, the restart and the self-removal happen.
class LongDirectoryTest : public EndToEndTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    outer_ = dir_;
    const size_t fill = GetParam() - outer_.size() - 1;
    ASSERT_LT(outer_.size() + 10, GetParam());
    dir_ = support::Join(outer_, std::string(fill, 'L'));
    support::MakeDirectory(dir_);
    ASSERT_EQ(dir_.size(), GetParam());
    CopyProgram("standin_app", app_);
    CopyProgram("finisher", "finisher" + std::string(support::kExeSuffix));
  }
  void TearDown() override {
    EndToEndTest::TearDown();
    support::RemoveTree(outer_);
  }
  std::string outer_;
};

TEST_P(LongDirectoryTest, TheUpdateRestartsAndTheFinisherGoes) {
  StageUpdate();
  support::Process app = StartApp(app_);
  EXPECT_EQ(RunFinisher({app_, std::to_string(app.pid)}), 0);
  EXPECT_GE(support::WaitProcess(app, 10000), 0) << "the application was not ended";
  ExpectUpdated();
  ASSERT_TRUE(support::WaitFor([&] { return Starts(app_).size() == 2; }, 20000)) << "not restarted";
  ExpectRemovedItself();
}

// Up to the longest from which Wine starts the finisher at all (it starts no program of
// MAX_PATH characters or more, by any form); past it, the choice of forms is a pure
// function, tested with the platform's rules.
INSTANTIATE_TEST_SUITE_P(Lengths, LongDirectoryTest, ::testing::Values(size_t(236), size_t(246)));
#endif

// An application directory and a program name in any script.
class AnyNameTest : public EndToEndTest {
 protected:
  std::string DirectoryName() const override {
    return "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5 "
           "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF \xF0\x9F\x98\x80";  // "Приложение データ 😀"
  }
};

TEST_F(AnyNameTest, TheUpdateRunsAndTheFinisherGoes) {
  const std::string name = "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB3\xE3\x83\x97\xF0\x9F\x98\x80" + std::string(support::kExeSuffix);
  CopyProgram("standin_app", name);
  Install("\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.txt", "old data");
  Stage("\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.txt", "new data");
  support::WriteFile(Manifest(), "\xEF\xBB\xBF" + Line("\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.txt") + "\r\n");
  support::Process app = StartApp(name);
  EXPECT_EQ(RunFinisher({name, std::to_string(app.pid)}), 0);
  EXPECT_GE(support::WaitProcess(app, 10000), 0) << "the application was not ended";
  EXPECT_EQ(Content("\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.txt"), "new data");
  EXPECT_EQ(Copies(), std::vector<std::string>{});
  ASSERT_TRUE(support::WaitFor([&] { return Starts(name).size() == 2; }, 20000)) << "not restarted";
  EXPECT_EQ(Starts(name).back().path, Path(name));
  ExpectRemovedItself();
  support::WriteFile(Path("stop-standin"), "");
  EXPECT_TRUE(support::WaitFor([&] { return !support::ProcessAlive(Starts(name).back().pid); }, 10000));
}

// Directory names the script's interpreter would misread without care.
struct DirectoryCase {
  const char* name;
  const char* directory;
  bool script_deletes_itself;
};
void PrintTo(const DirectoryCase& c, std::ostream* out) { *out << c.name; }

class ScriptDirectoryTest : public EndToEndTest, public ::testing::WithParamInterface<DirectoryCase> {
 protected:
  std::string DirectoryName() const override { return GetParam().directory; }
};

TEST_P(ScriptDirectoryTest, TheFinisherIsDeletedThere) {
  EXPECT_EQ(RunFinisher({}), 0);
  EXPECT_TRUE(support::WaitFor([&] { return !Exists(Finisher()); }, 20000)) << dir_;
  if (GetParam().script_deletes_itself) {
    EXPECT_TRUE(support::WaitFor([&] { return !Exists(Path(kScriptName)); }, 20000));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptDirectoryTest,
    // The script goes by its name in its directory: no text of the directory reaches the
    // interpreter's command line or %0, so it deletes itself in any directory.
    ::testing::Values(DirectoryCase{"Diaeresis", "No\xc3\xabl finisher", true},
                      DirectoryCase{"Percent", "100% Sure %PATH%", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
