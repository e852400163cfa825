// One update at a time: while another instance (a process, or another handle) stages
// an update, every other call touches nothing; an update given up takes back all it
// staged; what staging refuses and what the volume's free space allows.
#include "kit_fixture.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#undef CopyFile  // the system's macro, not support::CopyFile
#endif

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

// Restart arguments that a process start cannot carry are refused when they are set,
// not found out after the update, when the program is never started again.
TEST_F(SessionTest, RestartArgumentsTheSystemCannotPassAreRefused) {
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
#ifdef _WIN32
  const std::size_t too_long = 40000, fits = 20000;  // UTF-16 units of one command line: 32,767
#else
  const std::size_t too_long = 200000, fits = 100000;  // bytes of one argument: 131,072
#endif
  const std::string big(too_long, 'a'), small(fits, 'a');
  const char* const one_big[] = {big.c_str()};
  const char* const two_small[] = {small.c_str(), "--flag"};
  const char* const many_small[] = {small.c_str(), small.c_str(), small.c_str(), small.c_str(), small.c_str(),
                                    small.c_str(), small.c_str(), small.c_str(), small.c_str(), small.c_str(),
                                    small.c_str(), small.c_str()};
  EXPECT_EQ(fk_set_restart_arguments(update, one_big, 1), FK_BAD_ARGUMENT);
  EXPECT_EQ(fk_set_restart_arguments(update, many_small, 12), FK_BAD_ARGUMENT);
  EXPECT_EQ(fk_set_restart_arguments(update, two_small, 2), FK_OK) << fk_last_error();
  fk_end(update);
}

std::string Sha256Of(const std::string& data) {
  os::Sha256 hash;
  hash.Add(data.data(), data.size());
  return hash.HexDigest();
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
  EXPECT_EQ(Outcome(), FK_NONE) << "a stage never committed, taken back: nothing pending";
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  EXPECT_EQ(Snapshot(), (Files{{"x.txt", "old x"}}));
}

// An update given up after any of its staging calls (fk_end before fk_commit), a
// refused download and the placed finisher among them, takes back all it staged: the
// tree as it was, the outcome FK_NONE, and the next update begins.
TEST_F(SessionTest, AnUpdateGivenUpTakesBackAllItStaged) {
  const std::string deep = support::Join(support::Join(Path("plugins"), "x"), "b");
  const std::string wrong = std::string(64, '0');
  const std::string finisher = support::HelperPath(std::string("finisher") + support::kExeSuffix);
  for (int calls = 0; calls <= 6; ++calls) {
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
        [&] { return fk_place_finisher(update, finisher.c_str()); },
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

// Security: a download changed while it is staged (by the progress callback here, by
// anyone who may write the download folder in the field) cannot be installed under a
// hash it does not have: it is moved in under the kit's name first and hashed where it
// lies, so the bytes checked are the bytes staged.
TEST_F(SessionTest, SecurityADownloadChangedWhileItIsHashedInstallsTheHashedBytes) {
  support::MakeDirectory(Path("downloads"));
  const std::string download = support::Join(Path("downloads"), "asset.part");
  const std::string data = std::string(20u << 20, 'g');  // progress calls while it is read
  support::WriteFile(download, data);
  struct Tamper {
    std::string path;
    int calls = 0;
  } tamper{download};
  const fk_progress callback = [](void* context, uint64_t, uint64_t) -> int {
    Tamper& t = *static_cast<Tamper*>(context);
    if (t.calls++ == 0) support::WriteFile(t.path, "tampered");
    return 0;
  };
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_set_progress(update, callback, &tamper), FK_OK);
  EXPECT_EQ(fk_stage_download(update, Path("asset").c_str(), download.c_str(), Sha256Of(data).c_str()), FK_OK)
      << fk_last_error();
  EXPECT_GT(tamper.calls, 1);
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_TRUE(Content("asset") == data) << "installed bytes that were never hashed";
}

#ifndef _WIN32
// Security: links are not files. A download that is a symbolic link is staged by its
// content, never as the link (the installed file would point where its user may write),
// and only the link goes at the commit; a target reached through a link to a directory
// elsewhere is refused, and nothing is written or deleted there.
TEST_F(SessionTest, SecurityLinksAreNotFiles) {
  const std::string elsewhere = support::MakeTempDirectory("finisher-elsewhere");
  support::WriteFile(support::Join(elsewhere, "victim.txt"), "victim");
  ASSERT_EQ(symlink(elsewhere.c_str(), Path("ext").c_str()), 0);
  support::MakeDirectory(Path("downloads"));
  const std::string real = support::Join(Path("downloads"), "real"), link = support::Join(Path("downloads"), "link.part");
  support::WriteFile(real, "the bytes");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_download(update, Path("asset").c_str(), link.c_str(), Sha256Of("the bytes").c_str()), FK_OK)
      << fk_last_error();
  struct stat st;
  ASSERT_EQ(lstat(Path("asset.~up").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was staged";
  const std::string victim = support::Join(Path("ext"), "victim.txt"), added = support::Join(Path("ext"), "new.txt");
  EXPECT_EQ(fk_stage_memory(update, victim.c_str(), "overwritten", 11), FK_BAD_ARGUMENT);
  EXPECT_EQ(fk_stage_memory(update, added.c_str(), "planted", 7), FK_BAD_ARGUMENT);
  EXPECT_EQ(fk_stage_removal(update, victim.c_str()), FK_BAD_ARGUMENT);
  EXPECT_NE(std::string(fk_last_error()).find("links"), std::string::npos) << fk_last_error();
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  EXPECT_FALSE(support::Exists(link)) << "the link was not taken over";
  EXPECT_EQ(support::ReadFile(real), "the bytes") << "what the link pointed to went with it";
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  ASSERT_EQ(lstat(Path("asset").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Content("asset"), "the bytes");
  EXPECT_EQ(support::ListDirectory(elsewhere), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(support::ReadFile(support::Join(elsewhere, "victim.txt")), "victim");
  support::RemoveTree(elsewhere);
}
#endif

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

// The finisher starts the program again with the arguments the kit was given: a blank,
// quotes and backslashes come back as they were; and the revert's finisher starts the
// old build with the same ones.
TEST_F(SessionTest, TheProgramIsStartedAgainWithItsRestartArgumentsAfterTheUpdateAndItsRevert) {
  const std::string app = std::string("app") + support::kExeSuffix, starts = Path(app + ".starts");
  support::CopyFile(support::HelperPath(std::string("standin_app") + support::kExeSuffix), Path(app));
#ifndef _WIN32
  chmod(Path(app).c_str(), 0755);
#endif
  Install("x.txt", "old x");
  support::Process running = support::StartProcess(Path(app), {}, control_);
  ASSERT_TRUE(support::WaitFor([&] { return support::Exists(starts); }, 20000));
  const char* const arguments[] = {"--updated", "with blank", "a \"quote\"", "back\\slash", "trailing\\",
                                   "\\\"both\\\""};
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_memory(update, Path("x.txt").c_str(), "new x", 5), FK_OK) << fk_last_error();
  EXPECT_EQ(fk_place_finisher(update, support::HelperPath(std::string("finisher") + support::kExeSuffix).c_str()),
            FK_OK) << fk_last_error();
  const char* const broken[] = {"a\nb"};
  EXPECT_EQ(fk_set_restart_arguments(update, broken, 1), FK_BAD_ARGUMENT);
  EXPECT_EQ(fk_set_display_name(update, broken[0]), FK_BAD_ARGUMENT) << "a name with a line break";
  EXPECT_EQ(fk_set_display_name(update, "\xff"), FK_BAD_ARGUMENT) << "a name that is not UTF-8";
  EXPECT_EQ(fk_set_restart_arguments(update, arguments, 6), FK_OK) << fk_last_error();
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  EXPECT_EQ(fk_set_restart_arguments(update, arguments, 1), FK_BAD_ARGUMENT) << "after the commit";
  EXPECT_EQ(fk_set_display_name(update, "App"), FK_BAD_ARGUMENT) << "after the commit";
  EXPECT_EQ(fk_start_finisher(update, app.c_str(), uint32_t(running.pid)), FK_OK) << fk_last_error();
  fk_end(update);
  EXPECT_GE(support::WaitProcess(running, 20000), 0) << "not ended";
  auto lines = [&] {
    std::vector<std::string> all;
    std::string text = support::ReadFile(starts);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      all.push_back(text.substr(at, end - at));
    return all;
  };
  ASSERT_TRUE(support::WaitFor([&] { return lines().size() == 2; }, 30000)) << support::ReadFile(starts);
  std::vector<std::string> fields;
  const std::string restarted = lines()[1];
  for (std::size_t at = 0;;) {
    const std::size_t end = restarted.find('|', at);
    fields.push_back(restarted.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 3, fields.end()),
            std::vector<std::string>(std::begin(arguments), std::end(arguments)));
  EXPECT_EQ(Content("x.txt"), "new x");
  EXPECT_TRUE(support::WaitFor([&] { return !support::Exists(Path(kit::kFinisherName)); }, 20000));
  // The revert starts the old build with the arguments it chose for the update.
  const int new_build = std::atoi(lines()[1].c_str());
  EXPECT_EQ(fk_revert(dir_.c_str(), app.c_str(), uint32_t(new_build)), FK_OK) << fk_last_error();
  ASSERT_TRUE(support::WaitFor([&] { return lines().size() == 3; }, 30000)) << support::ReadFile(starts);
  EXPECT_EQ(lines()[2].substr(lines()[2].find('|')), restarted.substr(restarted.find('|')));
  EXPECT_TRUE(support::WaitFor([&] { return !support::ProcessAlive(new_build); }, 20000));
  EXPECT_EQ(Content("x.txt"), "old x");
  support::WriteFile(Path("stop-standin"), "");
  EXPECT_TRUE(support::WaitFor([&] { return !support::Exists(Path(kit::kFinisherName)); }, 20000));
}

// Progress is told at least every 8 MiB and once at the end, by every staging call and
// by the commit's reading of the old versions; a callback that asks to stop cancels
// the call in progress, which stages (or commits) nothing, and the update goes on.
TEST_F(SessionTest, ProgressIsToldAndACancelStagesNothing) {
  struct Seen {
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    uint64_t cancel_at = 0;  // 0: never
  } seen;
  const fk_progress callback = [](void* context, uint64_t done, uint64_t total) -> int {
    Seen& s = *static_cast<Seen*>(context);
    s.reports.emplace_back(done, total);
    return s.cancel_at && done >= s.cancel_at;
  };
  // Each report no more than 8 MiB after the one before, the last the whole.
  auto expect_told = [&](uint64_t total) {
    ASSERT_FALSE(seen.reports.empty());
    uint64_t before = 0;
    for (const auto& report : seen.reports) {
      EXPECT_EQ(report.second, total);
      EXPECT_LE(report.first - before, uint64_t(8 << 20));
      before = report.first;
    }
    EXPECT_EQ(seen.reports.back().first, total) << "no report at the end";
    seen.reports.clear();
  };
  const uint64_t size = 48u << 20;
  const std::string source = Path("big.source"), data(size, 'b');
  support::WriteFile(source, data);
  Install("old.bin", std::string(20 << 20, 'o'));
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_set_progress(update, callback, &seen), FK_OK);
  EXPECT_EQ(fk_stage_file(update, Path("big").c_str(), source.c_str()), FK_OK) << fk_last_error();
  expect_told(size);
  EXPECT_EQ(fk_stage_memory(update, Path("memory").c_str(), data.data(), data.size()), FK_OK) << fk_last_error();
  expect_told(size);
  EXPECT_EQ(fk_stage_memory(update, Path("old.bin").c_str(), "new", 3), FK_OK) << fk_last_error();
  expect_told(3);
  const Files before = Snapshot();
  seen.cancel_at = 16u << 20;
  EXPECT_EQ(fk_stage_file(update, support::Join(support::Join(Path("plugins"), "x"), "cancelled").c_str(),
                          source.c_str()), FK_CANCELLED);
  EXPECT_EQ(fk_stage_memory(update, Path("cancelled").c_str(), data.data(), data.size()), FK_CANCELLED);
  EXPECT_EQ(Snapshot(), before) << "a cancelled call staged something";
  // A cancel at the final call, for a small file the only one, stages nothing either,
  // and the same call goes through again.
  seen.cancel_at = 1;
  support::WriteFile(Path("small.source"), "small");
  const Files with_source = Snapshot();
  EXPECT_EQ(fk_stage_file(update, Path("small").c_str(), Path("small.source").c_str()), FK_CANCELLED);
  EXPECT_EQ(fk_stage_memory(update, Path("tiny").c_str(), "tiny", 4), FK_CANCELLED);
  EXPECT_EQ(Snapshot(), with_source) << "a cancel at the final call staged something";
  seen.cancel_at = 0;
  EXPECT_EQ(fk_stage_file(update, Path("small").c_str(), Path("small.source").c_str()), FK_OK) << fk_last_error();
  EXPECT_EQ(fk_stage_memory(update, Path("tiny").c_str(), "tiny", 4), FK_OK) << fk_last_error();
  support::RemoveTree(Path("small.source"));
  seen.cancel_at = 16u << 20;
  seen.reports.clear();
  seen.cancel_at = 1;
  const Files staged = Snapshot();
  EXPECT_EQ(fk_commit(update), FK_CANCELLED);
  EXPECT_FALSE(support::Exists(Manifest()));
  EXPECT_EQ(Snapshot(), staged);
  seen = Seen();
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  expect_told(20u << 20);
  fk_end(update);
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(Content("big"), data);
  EXPECT_EQ(Content("small"), "small");
}

// A download on the application's volume is moved into place, read once for its hash;
// one that does not have the hash given stays where it was, and nothing is staged.
TEST_F(SessionTest, ADownloadIsTakenOverWhereItLies) {
  support::MakeDirectory(Path("downloads"));
  const std::string download = support::Join(Path("downloads"), "asset.part"), data = "the asset's bytes";
  support::WriteFile(download, data);
  os::FileId before, after;
  ASSERT_TRUE(os::IdentifyFile(download, before));
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  const std::string wrong(64, 'a');
  EXPECT_EQ(fk_stage_download(update, Path("asset").c_str(), download.c_str(), wrong.c_str()), FK_MISMATCH);
  EXPECT_EQ(support::ReadFile(download), data) << "the download is left where it was";
  EXPECT_FALSE(support::Exists(Path("asset") + kStagedSuffix));
  EXPECT_EQ(fk_stage_download(update, Path("asset").c_str(), download.c_str(), Sha256Of(data).c_str()), FK_OK)
      << fk_last_error();
  EXPECT_FALSE(support::Exists(download)) << "taken over";
  ASSERT_TRUE(os::IdentifyFile(Path("asset") + kStagedSuffix, after));
  EXPECT_TRUE(before == after) << "copied, not moved";
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(Content("asset"), data);
}

// A download on the application's volume is the staged copy until the commit: an update
// given up (by fk_end, a cancel at any progress call, a hash it does not have) moves it
// back whole, and so does the recovery after a stop at any moment before the commit.
TEST_F(SessionTest, ADownloadIsBackWholeWhereverTheUpdateIsGivenUpBeforeItsCommit) {
  support::MakeDirectory(Path("downloads"));
  const std::string download = support::Join(Path("downloads"), "asset.part");
  const std::string data = std::string(9u << 20, 'd') + "the asset";  // two progress calls
  const std::string hash = Sha256Of(data);
  // The tree, the download told by its hash alone.
  auto look = [&] {
    Files files = Snapshot();
    if (files.count("downloads/asset.part")) files["downloads/asset.part"] = Sha256Of(files["downloads/asset.part"]);
    return files;
  };
  const fk_progress cancel_at_end = [](void*, uint64_t done, uint64_t total) -> int { return done == total; };
  const fk_progress cancel_at_once = [](void*, uint64_t, uint64_t) -> int { return 1; };
  struct Way {
    const char* name;
    fk_progress progress;
    const char* sha256;
    int code;
  } const ways[] = {{"fk_end", nullptr, hash.c_str(), FK_OK},
                    {"a cancel at the final progress call", cancel_at_end, hash.c_str(), FK_CANCELLED},
                    {"a cancel at the first progress call", cancel_at_once, nullptr, FK_CANCELLED},
                    {"another hash", nullptr, "0000000000000000000000000000000000000000000000000000000000000000",
                     FK_MISMATCH}};
  Install("asset", "old asset");
  support::WriteFile(download, data);
  const Files before = look();
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_set_progress(update, way.progress, nullptr), FK_OK);
    EXPECT_EQ(fk_stage_download(update, Path("asset").c_str(), download.c_str(), way.sha256), way.code)
        << fk_last_error();
    if (way.code != FK_OK) {
      Files staging = look();
      staging.erase(os::kLockName);  // the update's, held
      EXPECT_EQ(staging["~update.kit"], "staging\n");
      staging.erase("~update.kit");
      EXPECT_EQ(staging, before) << "the call staged something";
    }
    fk_end(update);
    EXPECT_EQ(look(), before);
    EXPECT_EQ(Outcome(), FK_NONE);
  }
  // A stop after any file call: the next start's recovery puts it back.
  bool stopped = true;
  for (int n = 1; stopped; ++n) {
    SCOPED_TRACE("stopped after call " + std::to_string(n));
    stopped = StopAfter(n, [&] {
      fk_update* update = fk_begin(dir_.c_str());
      if (!update) return;
      fk_stage_download(update, Path("asset").c_str(), download.c_str(), hash.c_str());
      fk_end(update);
    });
    if (Outcome() == FK_INTERRUPTED) Recover();
    EXPECT_EQ(Outcome(), FK_NONE);
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(look(), before);
  }
}

#ifndef _WIN32
// A staged copy takes the mode of the file it replaces, whatever its source's; a file
// new to the directory keeps its source's mode, and one from memory is an ordinary file.
TEST_F(SessionTest, AStagedCopyTakesTheModeOfTheFileItReplaces) {
  const mode_t mask = umask(022);
  struct Case {
    const char* name;
    mode_t installed;  // 0: a file new to the directory
    mode_t source;
    mode_t expected;
  } const cases[] = {{"program", 0755, 0644, 0755}, {"private", 0600, 0666, 0600}, {"added", 0, 0750, 0750}};
  const char* const calls[] = {"file", "checked", "download", "memory"};
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  std::map<std::string, mode_t> expected;
  for (const Case& c : cases) {
    for (const std::string call : calls) {
      const std::string name = std::string(c.name) + "-" + call, source = Path(name + ".source");
      if (c.installed) Install(name, "old " + name), chmod(Path(name).c_str(), c.installed);
      support::WriteFile(source, "new " + name);
      chmod(source.c_str(), c.source);
      int code = FK_FAILED;
      if (call == "file") code = fk_stage_file(update, Path(name).c_str(), source.c_str());
      if (call == "checked") code = fk_stage_file_checked(update, Path(name).c_str(), source.c_str(), nullptr);
      if (call == "download") code = fk_stage_download(update, Path(name).c_str(), source.c_str(), nullptr);
      if (call == "memory") code = fk_stage_memory(update, Path(name).c_str(), "new", 3);
      EXPECT_EQ(code, FK_OK) << name << ": " << fk_last_error();
      expected[name] = call == "memory" && !c.installed ? 0644 : c.expected;
    }
  }
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  for (const auto& file : expected) {
    struct stat st;
    ASSERT_EQ(stat(Path(file.first).c_str(), &st), 0) << file.first;
    EXPECT_EQ(st.st_mode & 07777, file.second) << file.first;
  }
  umask(mask);
}
#endif

#ifdef _WIN32
// A volume where no file can be made (a tmpfs whose inodes are all in use, laid out by
// the test run): the lock file cannot be created, and that is no finisher at work and
// no other stager. The outcome is read as usual; a call that would change the files
// fails with the system's reason.
TEST(LockFile, AVolumeWhereNoFileCanBeMadeIsNoFinisherAtWork) {
  const std::string app = support::HelperPath("full-volume\\app");
  if (!support::IsDirectory(app)) GTEST_SKIP() << "no full volume: the test run could not mount one";
  int outcome = -1;
  EXPECT_EQ(fk_outcome(app.c_str(), &outcome, nullptr, 0), FK_OK) << fk_last_error();
  EXPECT_EQ(outcome, FK_NONE);
  EXPECT_EQ(fk_begin(app.c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_NO_SPACE) << fk_last_error();
  EXPECT_NE(std::string(fk_last_error()).find(os::kLockName), std::string::npos) << fk_last_error();
  EXPECT_EQ(fk_recover(app.c_str(), "app", 1, &outcome), FK_NO_SPACE) << fk_last_error();
  EXPECT_EQ(fk_forget(app.c_str()), FK_NO_SPACE) << fk_last_error();
}

// A portable application at a drive's root (Y:, the test prefix's second letter for
// C:'s root): an update adds a folder there, applies, and is confirmed.
TEST_F(SessionTest, AnApplicationAtADrivesRootAddsAFolder) {
  const std::string root = "Y:\\", folder = root + "finisher-root-" + std::to_string(GetCurrentProcessId());
  const std::string target = folder + "\\plugin.dll";
  ASSERT_EQ(os::ProbeFile(root), os::Presence::kDirectory) << "a root is a directory";
  fk_update* update = fk_begin(root.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_memory(update, target.c_str(), "plugin", 6), FK_OK) << fk_last_error();
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  ApplyUpdate(root + kManifestName);
  int outcome = -1;
  EXPECT_EQ(fk_outcome(root.c_str(), &outcome, nullptr, 0), FK_OK) << fk_last_error();
  EXPECT_EQ(outcome, FK_APPLIED);
  EXPECT_EQ(support::ReadFile(target), "plugin");
  EXPECT_EQ(fk_confirm(root.c_str()), FK_OK) << fk_last_error();
  for (const char* name : {kit::kRecordName, kStatusName, kManifestName})
    EXPECT_FALSE(support::Exists(root + name)) << name;
  support::RemoveTree(folder);
}
#endif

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
    // A program's old version is kept as a copy: 5 MiB and the margin do not fit. Its
    // image begins as an ELF program does, whatever the size of the build's own.
    support::WriteFile(program, "\x7f" "ELF" + std::string(5 << 20, 'p'));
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

// A download on another volume is copied, hashed as it is written, and then deleted.
TEST_F(SessionTest, ADownloadOnAnotherVolumeIsCopiedAndTakenOver) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string volume = support::MakeTempDirectory("finisher-downloads");
  ASSERT_EQ(mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  const std::string download = support::Join(volume, "asset.part"), data = "bytes from elsewhere";
  support::WriteFile(download, data);
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_download(update, Path("asset").c_str(), download.c_str(), std::string(64, 'b').c_str()),
            FK_MISMATCH);
  EXPECT_EQ(support::ReadFile(download), data);
  EXPECT_EQ(fk_stage_download(update, Path("asset").c_str(), download.c_str(), nullptr), FK_OK) << fk_last_error();
  EXPECT_EQ(Content("asset.~up"), data);
  EXPECT_EQ(support::ReadFile(download), data) << "deleted before the commit";
  fk_end(update);
  EXPECT_EQ(support::ReadFile(download), data) << "lost with an update given up";
  update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_download(update, Path("asset").c_str(), download.c_str(), nullptr), FK_OK) << fk_last_error();
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  EXPECT_FALSE(support::Exists(download)) << "not taken over at the commit";
  fk_end(update);
  EXPECT_EQ(umount(volume.c_str()), 0);
  support::RemoveTree(volume);
}
#endif

// A round of the kit with the real finisher: the stand-in application runs, an update of
// x.txt is handed to the finisher, which ends it, swaps and starts it again.
class FinisherRoundTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    support::CopyFile(support::HelperPath(std::string("standin_app") + support::kExeSuffix), Path(App()));
#ifndef _WIN32
    chmod(Path(App()).c_str(), 0755);
#endif
    Install("x.txt", "old x");
  }
  void TearDown() override {
    support::WriteFile(Path("stop-standin"), "");
    const int last = LastPid();
    support::WaitFor([&] { return last <= 0 || !support::ProcessAlive(last); }, 20000);
    SessionTest::TearDown();
  }
  static std::string App() { return std::string("app") + support::kExeSuffix; }
  int Starts() const { return StartsIn(Path(App() + ".starts")); }
  int LastPid() const { return LastStartIn(Path(App() + ".starts")); }
  // Runs the round to the application's second start; `watch` is called meanwhile.
  void RunRound(const char* display, const std::function<void()>& before, const std::function<void()>& watch) {
    support::Process running = support::StartProcess(Path(App()), {}, control_);
    ASSERT_TRUE(support::WaitFor([&] { return Starts() == 1; }, 20000));
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, Path("x.txt").c_str(), "new x", 5), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_place_finisher(update, support::HelperPath(kit::kFinisherName).c_str()), FK_OK) << fk_last_error();
    if (display) {
      EXPECT_EQ(fk_set_display_name(update, display), FK_OK) << fk_last_error();
    }
    EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    before();
    EXPECT_EQ(fk_start_finisher(update, App().c_str(), uint32_t(running.pid)), FK_OK) << fk_last_error();
    fk_end(update);
    EXPECT_TRUE(support::WaitFor([&] { return watch(), Starts() == 2; }, 60000)) << "not started again";
    EXPECT_GE(support::WaitProcess(running, 20000), 0) << "not ended";
  }
  std::vector<std::string> SetAside() const {
    std::vector<std::string> names;
    for (const std::string& name : support::ListDirectory(dir_))
      if (IsSetAsideName(name)) names.push_back(name);
    return names;
  }
};

#ifdef _WIN32
// Whether a process of this image name runs (Toolhelp's list of every process).
bool Running(const wchar_t* image) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
    found = _wcsicmp(entry.szExeFile, image) == 0;
  CloseHandle(snapshot);
  return found;
}
#endif

// Where the kit placed the finisher, no script is written and no interpreter started:
// the finisher sets itself aside, and the restarted application's first outcome
// deletes it.
TEST_F(FinisherRoundTest, AKitRoundWritesNoScriptAndStartsNoInterpreter) {
  bool script = false, interpreter = false;
  RunRound(nullptr, [] {}, [&] {
    script |= support::Exists(Path(kScriptName));
#ifdef _WIN32
    interpreter |= Running(L"cmd.exe");
#endif
  });
  EXPECT_FALSE(script) << kScriptName << " appeared";
  EXPECT_FALSE(interpreter) << "cmd.exe ran";
  EXPECT_EQ(Content("x.txt"), "new x");
  EXPECT_FALSE(support::Exists(Path(kit::kFinisherName)));
  EXPECT_EQ(Outcome(), FK_APPLIED);  // the restarted application's first call
  EXPECT_EQ(SetAside(), std::vector<std::string>()) << "the set-aside finisher is left";
  EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK) << fk_last_error();
  EXPECT_EQ(Snapshot(), (Files{{"app" + std::string(support::kExeSuffix), support::ReadFile(Path(App()))},
                               {App() + ".starts", support::ReadFile(Path(App() + ".starts"))}, {"x.txt", "new x"}}));
}

#ifdef _WIN32
// A set-aside finisher that someone holds open when the application starts stays, and
// goes at the following start.
TEST_F(FinisherRoundTest, ASetAsideFinisherHeldOpenGoesAtTheFollowingStart) {
  std::vector<std::string> aside;
  RunRound(nullptr, [] {}, [&] { aside = SetAside(); });
  ASSERT_TRUE(support::WaitFor([&] { return (aside = SetAside()).size() == 1; }, 5000));
  std::string finisher = aside[0].substr(10, aside[0].size() - 14);
  ASSERT_TRUE(support::WaitFor([&] { return !support::ProcessAlive(std::atoi(finisher.c_str())); }, 10000));
  {
    support::HeldFile held(Path(aside[0]), 120000);
    EXPECT_EQ(Outcome(), FK_APPLIED);
    EXPECT_EQ(SetAside(), aside) << "deleted while held";
  }
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(SetAside(), std::vector<std::string>()) << "left at the following start";
}
#endif

// With the application's name and no display (as every other test runs), the run goes
// on as before: no window can be made, and the update is applied.
TEST_F(FinisherRoundTest, WithADisplayNameAndNoDisplayTheUpdateIsApplied) {
  std::unique_ptr<support::HeldFile> held;
  RunRound("Приложение", [&] {
#ifdef _WIN32  // a run long enough for the window: held as an indexer holds a file
    held.reset(new support::HeldFile(Path("x.txt"), 2000, support::Sharing::kReadWrite));
#endif
  }, [] {});
  EXPECT_EQ(Content("x.txt"), "new x");
  EXPECT_EQ(Outcome(), FK_APPLIED);
}

}  // namespace
