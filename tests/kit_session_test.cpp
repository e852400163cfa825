// One update at a time: while another instance (a process, or another handle) stages
// an update, every other call touches nothing; an update given up takes back all it
// staged; what staging refuses and what the volume's free space allows.
#include "kit_fixture.h"

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace kit_test;

class SessionTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    control_ = support::MakeTempDirectory("finisher-control");
  }
  void TearDown() override {
    support::RemoveTree(control_);
    KitTest::TearDown();
  }
  // Lets the stager take its next step and returns its code.
  int Step(const std::string& step) {
    support::WriteFile(support::Join(control_, step + ".go"), "");
    const std::string done = support::Join(control_, step + ".done");
    EXPECT_TRUE(support::WaitFor([&] { return support::Exists(done); }, 60000)) << step;
    return std::atoi(support::ReadFile(done).c_str());
  }
  // Every call of another instance while an update is staged (or committed and not
  // handed to a finisher) by someone else: nothing is touched.
  void ExpectKeptOut(bool committed) {
    const Files before = Snapshot();
    EXPECT_EQ(fk_begin(dir_.c_str()), nullptr);
    EXPECT_EQ(fk_last_code(), FK_BUSY);
    EXPECT_EQ(Outcome(), committed ? FK_IN_PROGRESS : FK_NONE);
    int outcome = -1;
    EXPECT_EQ(fk_recover(dir_.c_str(), "app", 1, &outcome), FK_BUSY);
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_BUSY);
    EXPECT_EQ(fk_confirm(dir_.c_str()), FK_BUSY);
    EXPECT_EQ(fk_revert(dir_.c_str(), "app", 1), FK_BUSY);
    EXPECT_EQ(Snapshot(), before);
  }
  // The update the other instance committed and never handed to a finisher: the next
  // start recovers it, all old.
  void ExpectRecoveredAllOld() {
    EXPECT_EQ(Outcome(), FK_INTERRUPTED);
    EXPECT_EQ(Recover(), FK_ROLLED_BACK);
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(Snapshot(), (Files{{"x.txt", "old x"}}));
  }
  std::string control_;
};

TEST_F(SessionTest, AnotherProcessStagingIsNeverDisturbed) {
  Install("x.txt", "old x");
  support::Process stager = support::StartProcess(support::HelperPath(std::string("kit_stager") + support::kExeSuffix),
                                                  {dir_, control_}, support::CurrentDirectory());
  ASSERT_EQ(Step("begin"), FK_OK);
  {
    SCOPED_TRACE("begun");
    ExpectKeptOut(false);
  }
  ASSERT_EQ(Step("stage"), FK_OK);
  {
    SCOPED_TRACE("staged");
    ExpectKeptOut(false);
  }
  ASSERT_EQ(Step("commit"), FK_OK);
  {
    SCOPED_TRACE("committed");
    ExpectKeptOut(true);
  }
  Step("end");
  EXPECT_EQ(support::WaitProcess(stager, 10000), 0);
  ExpectRecoveredAllOld();
}

TEST_F(SessionTest, AnotherHandleStagingIsNeverDisturbed) {
  Install("x.txt", "old x");
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  ExpectKeptOut(false);
  EXPECT_EQ(fk_stage_memory(update, Path("x.txt").c_str(), "my x", 4), FK_OK) << fk_last_error();
  ExpectKeptOut(false);
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  ExpectKeptOut(true);
  fk_end(update);
  ExpectRecoveredAllOld();
}

// A process that dies while it stages loses the lock; the next start recovers what it
// staged.
TEST_F(SessionTest, AStagerThatDiesLosesTheLock) {
  Install("x.txt", "old x");
  support::Process stager = support::StartProcess(support::HelperPath(std::string("kit_stager") + support::kExeSuffix),
                                                  {dir_, control_}, support::CurrentDirectory());
  ASSERT_EQ(Step("begin"), FK_OK);
  ASSERT_EQ(Step("stage"), FK_OK);
  support::KillProcess(stager);
  EXPECT_TRUE(support::WaitFor([&] { return Outcome() == FK_INTERRUPTED; }, 10000));
  EXPECT_EQ(Recover(), FK_ROLLED_BACK);
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  EXPECT_EQ(Snapshot(), (Files{{"x.txt", "old x"}}));
}

// An update given up after any of its staging calls (fk_end before fk_commit), a
// refused download among them, takes back all it staged: the tree as it was, the
// outcome FK_NONE, and the next update begins.
TEST_F(SessionTest, AnUpdateGivenUpTakesBackAllItStaged) {
  const std::string deep = support::Join(support::Join(Path("plugins"), "x"), "b");
  const std::string wrong = std::string(64, '0');
  for (int calls = 0; calls <= 5; ++calls) {
    SCOPED_TRACE(std::to_string(calls) + " staging calls");
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    Install("a", "old a");
    Install("r", "old r");
    Install("a.source", "new a");
    const Files before = Snapshot();
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    const std::function<int()> staging[] = {
        [&] { return fk_stage_memory(update, Path("a").c_str(), "new a", 5); },
        [&] { return fk_stage_file(update, deep.c_str(), Path("a.source").c_str()); },
        [&] { return fk_stage_removal(update, Path("r").c_str()); },
        [&] { return fk_stage_file_checked(update, Path("c").c_str(), Path("a.source").c_str(), wrong.c_str()); },
        [&] { return fk_stage_memory(update, Path("d").c_str(), "new d", 5); },
    };
    for (int i = 0; i < calls; ++i) EXPECT_EQ(staging[i](), i == 3 ? FK_MISMATCH : FK_OK) << i << ": " << fk_last_error();
    fk_end(update);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Outcome(), FK_NONE);
    fk_update* next = fk_begin(dir_.c_str());
    EXPECT_NE(next, nullptr) << fk_last_error();
    fk_end(next);
  }
}

// A target outside the application directory, once "." and ".." are resolved, is
// refused; one that comes back inside is not.
TEST_F(SessionTest, TargetsOutsideTheDirectoryAreRefused) {
  const std::string sep(1, os::kPathDelimiter);
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  struct Case {
    std::string target;
    int code;
  } const cases[] = {
      {dir_ + sep + ".." + sep + "escape.txt", FK_BAD_ARGUMENT},
      {dir_ + sep + "sub" + sep + ".." + sep + ".." + sep + "escape.txt", FK_BAD_ARGUMENT},
      {dir_ + "-twin" + sep + "x.txt", FK_BAD_ARGUMENT},
      {dir_, FK_BAD_ARGUMENT},
      {dir_ + sep + "sub" + sep + ".." + sep + "inside.txt", FK_OK},
      {dir_ + sep + "." + sep + "dot.txt", FK_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fk_stage_memory(update, c.target.c_str(), "x", 1), c.code) << c.target << ": " << fk_last_error();
    if (c.code != FK_OK) {
      EXPECT_EQ(fk_stage_removal(update, c.target.c_str()), c.code) << c.target;
    }
  }
  fk_end(update);
  EXPECT_FALSE(support::Exists(support::Join(support::Join(dir_, ".."), "escape.txt")));
}

// The finisher placed from a download must be a program of the platform; natively the
// placed copy can run though the download had no run bit.
TEST_F(SessionTest, ThePlacedFinisherIsAProgramThatRuns) {
  const std::string program = Path("downloaded");
  support::CopyFile(support::HelperPath(std::string("finisher") + support::kExeSuffix), program);
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
#ifndef _WIN32
  chmod(program.c_str(), 0644);
#endif
  support::WriteFile(Path("plain"), "plain text");
  EXPECT_EQ(fk_place_finisher(update, Path("plain").c_str()), FK_BAD_ARGUMENT);
  EXPECT_NE(std::string(fk_last_error()).find(Path("plain")), std::string::npos) << fk_last_error();
  EXPECT_FALSE(support::Exists(Path(kit::kFinisherName)));
  EXPECT_EQ(fk_place_finisher(update, program.c_str()), FK_OK) << fk_last_error();
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(Path(kit::kFinisherName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u) << "the placed finisher cannot run";
#endif
  fk_end(update);
}

#ifndef _WIN32
// A small volume (a tmpfs, where the tests run as root): the free-space check counts
// the bytes of a staged copy that the new copy replaces, and a commit whose kept copy
// does not fit says FK_NO_SPACE and takes back what it wrote.
TEST_F(SessionTest, TheFreeSpaceRulesOnASmallVolume) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string volume = Path("volume");
  support::MakeDirectory(volume);
  ASSERT_EQ(mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
  const std::string big = support::Join(volume, "big.bin"), program = support::Join(volume, "program");
  {
    const std::string six(6 << 20, 'n');
    support::WriteFile(big + kStagedSuffix, six);  // a download given up earlier left it
    fk_update* update = fk_begin(volume.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, big.c_str(), six.data(), six.size()), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, support::Join(volume, "more.bin").c_str(), six.data(), six.size()), FK_NO_SPACE);
    fk_end(update);
  }
  EXPECT_EQ(support::ListDirectory(volume), std::vector<std::string>{}) << "given up: nothing left";
  {
    // A program's old version is kept as a copy: 5 MiB and the margin do not fit.
    support::CopyFile(support::HelperPath("finisher"), program);
    support::WriteFile(program, support::ReadFile(program) + std::string(5 << 20, 'p'));
    const Files before = {{"program", support::ReadFile(program)}};
    fk_update* update = fk_begin(volume.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, program.c_str(), "new program", 11), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_commit(update), FK_NO_SPACE);
    EXPECT_NE(std::string(fk_last_error()).find("program"), std::string::npos) << fk_last_error();
    EXPECT_FALSE(support::Exists(support::Join(volume, kManifestName)));
    EXPECT_FALSE(support::Exists(program + kit::kKeptOldSuffix));
    fk_end(update);
    EXPECT_EQ(support::ListDirectory(volume), std::vector<std::string>{"program"});
  }
  EXPECT_EQ(umount(volume.c_str()), 0);
}
#endif

}  // namespace
