// The main application's half through the kit's C interface: staging, commit, the
// outcome after each thing the finisher may have done, recovery, and crashes.
#include "kit_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace kit_test;

TEST_F(KitTest, StagesAndCommitsAManifestInUtf8WithItsMark) {
  StageUpdate();
  EXPECT_EQ(Content("a.~up"), "new a");
  EXPECT_EQ(Content("c.~up"), "new c");
  EXPECT_EQ(support::ReadFile(Manifest()),
            "\xEF\xBB\xBF" "0=" + Path("a") + "\r\n0=" + Path("b") + "\r\n0=" + Path("c") + "\r\n");
  const std::string record = Content("~update.kit");
  EXPECT_EQ(record.rfind("committed\n", 0), 0u) << record;
  EXPECT_NE(record.find(Path("b") + "\t-\t-\t5\t"), std::string::npos) << "an added file has no old version";
  EXPECT_EQ(Outcome(), FK_INTERRUPTED) << "committed, the finisher not run yet";
  fk_update* again = fk_begin(dir_.c_str());
  EXPECT_EQ(again, nullptr) << "an update is pending";
  EXPECT_EQ(fk_last_code(), FK_PENDING) << "distinct from a failure";
  EXPECT_NE(std::string(fk_last_error()).find("committed"), std::string::npos) << fk_last_error();
}

// Staging refuses what would break the update, says why, and stages nothing.
TEST_F(KitTest, StagingRefusesWhatWouldBreakTheUpdate) {
  support::MakeDirectory(Path("folder"));
  support::WriteFile(Path("source"), "new a");
  const std::string right = "e8a3f2c3b81b2e2d3c2dc3a7d1df8a0e7f1b3d71c9ae0b8c4b77dba4a5d8c9a1";  // not its hash
  struct Case {
    const char* what;
    std::string target;
    int code;
  } const cases[] = {
      {"relative", "a", FK_BAD_ARGUMENT},
      {"a directory", Path("folder"), FK_BAD_ARGUMENT},
      {"the finisher", Path(kit::kFinisherName), FK_BAD_ARGUMENT},
      {"the manifest", Path(kManifestName), FK_BAD_ARGUMENT},
      {"the script", Path(kScriptName), FK_BAD_ARGUMENT},
      {"the status", Path(kStatusName), FK_BAD_ARGUMENT},
      {"the record", Path(kit::kRecordName), FK_BAD_ARGUMENT},
      {"the kept finisher", Path(kit::kKeptFinisher), FK_BAD_ARGUMENT},
      {"a staged copy", Path("b.~up"), FK_BAD_ARGUMENT},
      {"a backup", Path("b.~bf"), FK_BAD_ARGUMENT},
      {"a temporary", Path("b.~kit"), FK_BAD_ARGUMENT},
      {"a kept old version", Path("b.~old.kit"), FK_BAD_ARGUMENT},
      {"staged twice", Path("a"), FK_BAD_ARGUMENT},
  };
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  ASSERT_EQ(fk_stage_memory(update, Path("a").c_str(), "new a", 5), FK_OK);
  const Files before = Snapshot();
  for (const Case& c : cases) {
    EXPECT_EQ(fk_stage_memory(update, c.target.c_str(), "x", 1), c.code) << c.what;
    EXPECT_EQ(fk_stage_file(update, c.target.c_str(), Path("source").c_str()), c.code) << c.what;
    EXPECT_NE(std::string(fk_last_error()).find("arget"), std::string::npos) << c.what << ": " << fk_last_error();
  }
  EXPECT_EQ(fk_stage_file_checked(update, Path("c").c_str(), Path("source").c_str(), right.c_str()), FK_MISMATCH);
  EXPECT_EQ(Snapshot(), before) << "nothing staged";
  const std::string hash = "fbb6b30b41732026a9073fd355103e207f6b3c7c1adc086724df42e286417adf";  // of "new a"
  std::string upper = hash;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(fk_stage_file_checked(update, Path("c").c_str(), Path("source").c_str(), upper.c_str()), FK_OK)
      << fk_last_error();
  EXPECT_EQ(fk_start_finisher(update, "app", 1), FK_BAD_ARGUMENT) << "before the commit";
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  EXPECT_EQ(fk_commit(update), FK_BAD_ARGUMENT) << "twice";
  EXPECT_EQ(fk_stage_memory(update, Path("d").c_str(), "x", 1), FK_BAD_ARGUMENT) << "after the commit";
  // A staged copy that a scanner took away: nothing is started.
  support::RemoveTree(Path("c.~up"));
  EXPECT_EQ(fk_start_finisher(update, "app", 1), FK_FAILED);
  EXPECT_NE(std::string(fk_last_error()).find(Path("c")), std::string::npos) << fk_last_error();
  fk_end(update);
}

// A file already under the staged copy's name is replaced whole, never written through:
// an earlier try's copy, a link to another file, or the very source, which an
// application that wrote its own copies hands to the kit.
TEST_F(KitTest, AFileUnderTheStagedNameIsReplacedWholeNeverWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void()> lay;
    std::string source;
  } const cases[] = {
      {"an earlier try's copy", [&] { support::WriteFile(Path("a.~up"), "a longer copy of an earlier try"); },
       Path("source")},
      {"the source itself", [&] { support::WriteFile(Path("a.~up"), "new a"); }, Path("a.~up")},
#ifndef _WIN32
      {"a link to another file", [&] { ASSERT_EQ(link(Path("other").c_str(), Path("a.~up").c_str()), 0); },
       Path("source")},
#endif
  };
  for (const Case& c : cases) {
    Install("a", "old a");
    support::WriteFile(Path("source"), "new a");
    support::WriteFile(Path("other"), "another file");
    c.lay();
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_file(update, Path("a").c_str(), c.source.c_str()), FK_OK) << c.what << ": " << fk_last_error();
    EXPECT_EQ(Content("a.~up"), "new a") << c.what;
    EXPECT_EQ(Content("other"), "another file") << c.what;
    fk_end(update);  // given up: the copy goes
    EXPECT_FALSE(support::Exists(Path("a.~up"))) << c.what;
    EXPECT_EQ(Content("a"), "old a") << c.what;
  }
}

// A directory argument that names no directory is refused as such, never taken for a
// directory that another holds, and nothing is made for it.
TEST_F(KitTest, ADirectoryThatIsNoneIsRefused) {
  support::WriteFile(Path("file"), "x");
  for (const std::string& directory : {Path("missing"), Path("file"), std::string("relative-missing")}) {
    EXPECT_EQ(fk_begin(directory.c_str()), nullptr) << directory;
    EXPECT_EQ(fk_last_code(), FK_BAD_ARGUMENT) << directory << ": " << fk_last_error();
    EXPECT_NE(std::string(fk_last_error()).find(directory), std::string::npos) << fk_last_error();
    int outcome = -1;
    EXPECT_EQ(fk_outcome(directory.c_str(), &outcome, nullptr, 0), FK_BAD_ARGUMENT) << directory;
    EXPECT_EQ(fk_recover(directory.c_str(), "app", 1, &outcome), FK_BAD_ARGUMENT) << directory;
    EXPECT_EQ(fk_confirm(directory.c_str()), FK_BAD_ARGUMENT) << directory;
    EXPECT_EQ(fk_revert(directory.c_str(), "app", 1), FK_BAD_ARGUMENT) << directory;
    EXPECT_EQ(fk_forget(directory.c_str()), FK_BAD_ARGUMENT) << directory;
  }
  EXPECT_FALSE(support::Exists(Path("missing")));
  EXPECT_FALSE(support::Exists("relative-missing"));
  EXPECT_EQ(Content("file"), "x");
  // A directory's path may end in its separator, as the program's directory often does.
  for (const std::string& directory : {dir_ + os::kPathDelimiter, dir_ + os::kPathDelimiter + os::kPathDelimiter}) {
    int outcome = -1;
    EXPECT_EQ(fk_outcome(directory.c_str(), &outcome, nullptr, 0), FK_OK) << directory << ": " << fk_last_error();
    fk_update* update = fk_begin(directory.c_str());
    EXPECT_NE(update, nullptr) << directory << ": " << fk_last_error();
    fk_end(update);
  }
}

// A directory planted under one of the protocol's names locks nothing out: an empty one
// is removed and every call works; any other is named by each call that would change
// files, at once, and the outcome is FK_NONE, never interrupted or in progress.
TEST_F(KitTest, APlantedDirectoryLocksNothingOut) {
  const std::string names[] = {kit::kRecordName, kManifestName, os::kLockName};
  for (const std::string& name : names) {
    for (const bool empty : {true, false}) {
      SCOPED_TRACE(name + (empty ? ", empty" : ", not empty"));
      support::RemoveTree(dir_);
      support::MakeDirectory(dir_);
      support::MakeDirectory(Path(name));
      if (!empty) support::WriteFile(support::Join(Path(name), "inside"), "someone's");
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Outcome(), FK_NONE);
      fk_update* update = fk_begin(dir_.c_str());
      EXPECT_EQ(update != nullptr, empty) << fk_last_error();
      if (!empty) {
        EXPECT_EQ(fk_last_code(), FK_FAILED);
        EXPECT_NE(std::string(fk_last_error()).find(Path(name)), std::string::npos) << fk_last_error();
        EXPECT_EQ(fk_forget(dir_.c_str()), FK_FAILED);
        EXPECT_EQ(support::ReadFile(support::Join(Path(name), "inside")), "someone's");
      }
      fk_end(update);
      EXPECT_EQ(support::IsDirectory(Path(name)), !empty);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "waited for a directory";
    }
  }
}

#ifdef _WIN32
// A manifest that another process holds open without delete sharing for the finisher's
// whole run stays after it, yet its update is done: the next start says applied, the
// confirm goes through, and no later start takes it for an unfinished update.
TEST_F(KitTest, AManifestHeldThroughTheRunIsNoUnfinishedUpdate) {
  StageUpdate();
  {
    support::HeldFile held(Manifest(), 60000, support::Sharing::kReadWrite);
    ApplyUpdate(Manifest());
    EXPECT_TRUE(support::Exists(Manifest())) << "the test's holder did not hold it";
    EXPECT_EQ(Outcome(), FK_APPLIED);
    EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(Outcome(), FK_NONE);
  }
  EXPECT_EQ(Outcome(), FK_NONE);
  fk_update* next = fk_begin(dir_.c_str());
  EXPECT_NE(next, nullptr) << fk_last_error();
  fk_end(next);
  for (const auto& file : kNew) EXPECT_EQ(Content(file.first), file.second) << file.first;
}
#endif

// While a finisher holds the directory's lock, it is at work: the outcome says so, and
// the calls that would touch files touch nothing and say it is busy.
TEST_F(KitTest, AFinisherAtWorkIsNoInterruption) {
  StageUpdate();
  long long held = 0;
  std::thread holder([&] {  // another holder of the lock, as a finisher is
    held = os::LockDirectory(dir_, 0);
    while (!support::Exists(Path("let go"))) support::SleepMs(10);
    os::UnlockDirectory(held);
  });
  ASSERT_TRUE(support::WaitFor([&] { return held != 0; }, 5000));
  const Files before = Snapshot();  // with the lock's file, where the lock is one
  EXPECT_EQ(Outcome(), FK_IN_PROGRESS);
  int outcome = -1;
  EXPECT_EQ(fk_recover(dir_.c_str(), "app", 1, &outcome), FK_BUSY);
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_BUSY);
  EXPECT_EQ(fk_begin(dir_.c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_BUSY);
  EXPECT_EQ(Snapshot(), before);
  support::WriteFile(Path("let go"), "");
  holder.join();
  support::RemoveTree(Path("let go"));
  EXPECT_EQ(Outcome(), FK_INTERRUPTED) << "let go: the finisher did not finish";
}

// The start's one call: nothing, an update a finisher works on (exit), one interrupted
// that it recovers here, one applied.
TEST_F(KitTest, TheStartsOneCallRecoversWhatWasInterrupted) {
  int outcome = -1;
  EXPECT_EQ(fk_startup(dir_.c_str(), "app", 1, &outcome), FK_OK) << fk_last_error();
  EXPECT_EQ(outcome, FK_NONE);
  StageUpdate();
  {
    long long held = 0;
    std::thread holder([&] {  // a finisher at work
      held = os::LockDirectory(dir_, 0);
      while (!support::Exists(Path("let go"))) support::SleepMs(10);
      os::UnlockDirectory(held);
    });
    ASSERT_TRUE(support::WaitFor([&] { return held != 0; }, 5000));
    EXPECT_EQ(fk_startup(dir_.c_str(), "app", 1, &outcome), FK_OK) << fk_last_error();
    EXPECT_EQ(outcome, FK_IN_PROGRESS);
    support::WriteFile(Path("let go"), "");
    holder.join();
    support::RemoveTree(Path("let go"));
  }
  // The finisher swapped "a" and stopped: the manifest left says unfinished, all old.
  ASSERT_TRUE(os::RenameFile(Path("a"), Path("a.~bf")));
  ASSERT_TRUE(os::RenameFile(Path("a.~up"), Path("a")));
  EXPECT_EQ(fk_startup(dir_.c_str(), "app", 1, &outcome), FK_OK) << fk_last_error();
  EXPECT_EQ(outcome, FK_ROLLED_BACK);
  EXPECT_EQ(Installed(), kOld);
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK);
  StageUpdate();
  ApplyUpdate(Manifest());
  EXPECT_EQ(fk_startup(dir_.c_str(), "app", 1, &outcome), FK_OK);
  EXPECT_EQ(outcome, FK_APPLIED);
  EXPECT_EQ(fk_startup(nullptr, "app", 1, &outcome), FK_BAD_ARGUMENT);
}

// What the restarted program learns after each thing the finisher does.
TEST_F(KitTest, TellsAppliedRolledBackAndNone) {
  StageUpdate();
  ApplyUpdate(Manifest());
  EXPECT_EQ(Installed(), WithKept(kNew, kOld));
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK);
  EXPECT_EQ(Outcome(), FK_NONE);
  EXPECT_EQ(Snapshot(), kNew);

  // Applied, and the user edits a file before the new build takes note: still applied,
  // with the file named, and forgotten with its old version kept beside it.
  for (const char* name : {"a", "b", "c"}) support::RemoveTree(Path(name));
  StageUpdate();
  ApplyUpdate(Manifest());
  Install("c", "user c");
  std::string names;
  EXPECT_EQ(Outcome(&names), FK_APPLIED);
  EXPECT_EQ(names, Path("c") + "\n");
  char cut[4] = "xxx";
  int outcome = -1;
  EXPECT_EQ(fk_outcome(dir_.c_str(), &outcome, cut, sizeof cut), FK_OK);
  EXPECT_EQ(std::string(cut), Path("c").substr(0, 3)) << "cut at the buffer's size, with its NUL";
  EXPECT_EQ(fk_names_size(), names.size() + 1) << "the size the whole list needs";
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK);
  EXPECT_EQ(Snapshot(), (Files{{"a", "new a"}, {"b", "new b"}, {"c", "user c"}, {"c.~bf", "old c"}}));
  support::RemoveTree(Path("c.~bf"));

  support::RemoveTree(Path("b"));
  StageUpdate();
  {
    seam::ScopedSeam seam(seam::FailMovesOf(Path("c")));
    ApplyUpdate(Manifest());
  }
  Files rolled_back = kOld;
  rolled_back["b"] = "new b";  // the finisher keeps an added file
  EXPECT_EQ(Installed(), WithKept(rolled_back, kOld));
  EXPECT_EQ(Outcome(), FK_ROLLED_BACK);
  EXPECT_EQ(Installed(), kOld) << "the kit deletes it with the rolled-back outcome";
  EXPECT_EQ(Outcome(), FK_ROLLED_BACK) << "and says so again";
}

// The old version that a forget left beside an edited file is no copy of the next
// update's: rolled back before that file, the update ends rolled back at every start,
// the file named and its old version still beside it; applied, the finisher's swap
// replaces it.
TEST_F(KitTest, AnOldVersionLeftBesideAnEditedFileIsNoCopyOfTheNextUpdate) {
  for (const bool applied : {false, true}) {
    SCOPED_TRACE(applied ? "applied" : "rolled back");
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    StageUpdate();
    ApplyUpdate(Manifest());
    Install("c", "user c");
    ASSERT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
    ASSERT_EQ(Content("c.~bf"), "old c");
    CommitFromMemory({{"a", "newer a"}, {"c", "newer c"}});
    {
      seam::ScopedSeam seam(applied ? [](const seam::Call&) { return false; } : seam::FailMovesOf(Path("a")));
      ApplyUpdate(Manifest());
    }
    for (int start = 0; start < 2; ++start) {
      std::string names;
      EXPECT_EQ(Outcome(&names), applied ? FK_APPLIED : FK_ROLLED_BACK) << "start " << start;
      EXPECT_EQ(names, applied ? "" : Path("c") + "\n");
    }
    EXPECT_EQ(applied ? fk_confirm(dir_.c_str()) : fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
    Files expected = applied ? Files{{"a", "newer a"}, {"b", "new b"}, {"c", "newer c"}}
                             : Files{{"a", "new a"}, {"b", "new b"}, {"c", "user c"}, {"c.~bf", "old c"}};
    EXPECT_EQ(Snapshot(), expected);
  }
}

// The outcome reads no file whose size, last write and identity tell its version: a
// file held by a scanner costs no wait, and a large one no hash. An edit of the same
// size is still told apart by its content.
TEST_F(KitTest, TheOutcomeTellsVersionsByTheirStampsWithoutReading) {
  StageUpdate();
  ApplyUpdate(Manifest());
  const std::string record = Path(kit::kRecordName);
  auto reads = [&](const seam::Call& call) {
    return call.path != record && (std::strcmp(call.name, "read") == 0 || std::strcmp(call.name, "blocks") == 0);
  };
  {
    seam::ScopedSeam seam(reads);
    std::string names;
    EXPECT_EQ(Outcome(&names), FK_APPLIED);
    EXPECT_EQ(names, "");
    EXPECT_EQ(seam.failed(), 0) << "no file read";
  }
  support::SleepMs(20);  // a later write time, where the file system counts coarsely
  support::WriteFile(Path("c"), "mine!");  // the size of "new c"
  std::string names;
  EXPECT_EQ(Outcome(&names), FK_APPLIED);
  EXPECT_EQ(names, Path("c") + "\n");
}

#ifdef _WIN32
// A file that another process holds without sharing (a scanner) cannot be read, but an
// open that asks for no access is still granted: its stamp tells its version at once.
TEST_F(KitTest, AFileHeldWithoutSharingIsToldByItsStampAtOnce) {
  StageUpdate();
  ApplyUpdate(Manifest());
  support::HeldFile held(Path("c"));
  const auto start = std::chrono::steady_clock::now();
  std::string names;
  EXPECT_EQ(Outcome(&names), FK_APPLIED);
  EXPECT_EQ(names, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no wait for the holder";
  std::string content, error;
  EXPECT_NE(os::file_calls.read_file(Path("c"), content, error), os::IoResult::kOk) << "held: not readable";
}
#endif

TEST_F(KitTest, FailuresAreCodesWithTheirText) {
  EXPECT_EQ(fk_begin(nullptr), nullptr);
  EXPECT_EQ(fk_outcome("", nullptr, nullptr, 0), FK_BAD_ARGUMENT);
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(fk_commit(update), FK_BAD_ARGUMENT) << "nothing staged";
  const std::string missing = Path("no such source");
  EXPECT_EQ(fk_stage_file(update, Path("a").c_str(), missing.c_str()), FK_FAILED);
  EXPECT_NE(std::string(fk_last_error()).find(missing), std::string::npos) << fk_last_error();
  fk_end(update);
}
// all old, or all new where every swap had gone through, and no copy left.
TEST_F(KitTest, RecoversAfterACrashAtAnyPointOfTheTransaction) {
  int positions = 0;
  for (int n = 0;; ++n) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    StageUpdate();
    if (!StopAfter(n, Manifest())) break;
    ++positions;
    SCOPED_TRACE("stopped after call " + std::to_string(n));
    const bool all_new = Content("a") == "new a" && Content("c") == "new c";
    std::string differing;
    const int outcome = Outcome(&differing);
    EXPECT_TRUE(outcome == FK_INTERRUPTED || outcome == FK_APPLIED) << outcome;
    if (outcome == FK_INTERRUPTED) {
      EXPECT_EQ(Recover(), all_new ? FK_APPLIED : FK_ROLLED_BACK);
    }
    EXPECT_EQ(Installed(), all_new ? WithKept(kNew, kOld) : kOld) << "an added file goes with the rollback";
    if (HasFailure()) return;
  }
  std::printf("kit recovery after the finisher stopped: %d positions\n", positions);
  EXPECT_GT(positions, 5);
}


TEST_F(WideUpdateTest, NewDirectoriesAndRemovalsFollowTheOutcome) {
  StageWide();
  const std::string x = support::Join(Path("plugins"), "x");
  EXPECT_EQ(Content(kManifestName), "\xEF\xBB\xBF" "0=" + Path("a") + "\r\n0=" + Deep() + "\r\n0=" + Path("z") +
                                        "\r\n8=" + x + "\r\n9=" + Path("plugins") + "\r\n")
      << "files, then directories, a child with a lower kind than its parent; no removal";
  ApplyUpdate(Manifest());
  EXPECT_EQ(Content("r"), "obsolete r") << "a removal waits for the outcome";
  std::string names;
  EXPECT_EQ(Outcome(&names), FK_APPLIED);
  EXPECT_EQ(names, "");
  EXPECT_EQ(Installed(), kWideNew);
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK);

  // Rolled back after the added file went in: it goes, then its directories.
  support::RemoveTree(dir_);
  support::MakeDirectory(dir_);
  StageWide();
  {
    seam::ScopedSeam seam(seam::FailMovesOf(Path("z")));
    ApplyUpdate(Manifest());
  }
  EXPECT_EQ(support::ReadFile(Deep()), "new b") << "the finisher keeps an added file";

  EXPECT_EQ(Outcome(), FK_ROLLED_BACK);
  EXPECT_EQ(Installed(), kWideOld) << "the tree is as it was";

  // A file to remove that someone changed since the commit stays, and is named.
  support::RemoveTree(dir_);
  support::MakeDirectory(dir_);
  StageWide();
  ApplyUpdate(Manifest());
  Install("r", "user's r");
  EXPECT_EQ(Outcome(&names), FK_APPLIED);
  EXPECT_EQ(names, Path("r") + "\n");
  EXPECT_EQ(Content("r"), "user's r");
}

// A stop anywhere in the finisher's run, then the next start: all new with the removal
// done, or the tree as it was, directories included.
TEST_F(WideUpdateTest, EndsAsATreeAfterACrashAnywhere) {
  int positions = 0;
  for (int n = 0;; ++n) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    StageWide();
    if (!StopAfter(n, Manifest())) break;
    ++positions;
    SCOPED_TRACE("stopped after call " + std::to_string(n));
    int outcome = Outcome();
    if (outcome == FK_INTERRUPTED) outcome = Recover();
    ASSERT_TRUE(outcome == FK_APPLIED || outcome == FK_ROLLED_BACK) << outcome;
    EXPECT_EQ(Outcome(), outcome);
    EXPECT_EQ(Installed(), outcome == FK_APPLIED ? kWideNew : kWideOld);
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK);
    if (HasFailure()) return;
  }
  std::printf("kit: an update with directories and a removal stopped: %d positions\n", positions);
  EXPECT_GT(positions, 10);
}

// A stop anywhere in staging and commit: the next start leaves the installed tree as
// it was, with no directory made for the update.
TEST_F(WideUpdateTest, ACrashWhileStagingLeavesTheTreeAsItWas) {
  int positions = 0;
  for (int n = 0;; ++n) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    if (!StopAfter(n, [&] { StageWide(true); })) break;
    ++positions;
    SCOPED_TRACE("stopped after call " + std::to_string(n));
    if (Outcome() == FK_INTERRUPTED) {
      EXPECT_EQ(Recover(), FK_ROLLED_BACK);
    }
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK);
    EXPECT_EQ(Snapshot(), kWideOld);
    if (HasFailure()) return;
  }
  std::printf("kit: staging with directories and a removal stopped: %d positions\n", positions);
  EXPECT_GT(positions, 10);
}

// Applied stays applied, with every old version kept, until the new build confirms it
// (fk_confirm, fk_forget or fk_begin); until then it can be reverted.
TEST_F(WideUpdateTest, AnAppliedUpdateIsKeptUntilConfirmedAndCanBeReverted) {
  const Files kNewOnly = {{"a", "new a"}, {"plugins/", "<dir>"}, {"plugins/x/", "<dir>"},
                          {"plugins/x/b", "new b"}, {"z", "new z"}};
  for (int confirm = 0; confirm < 3; ++confirm) {
    SCOPED_TRACE(confirm);
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    StageWide();
    ApplyUpdate(Manifest());
    EXPECT_EQ(Outcome(), FK_APPLIED);
    EXPECT_EQ(Outcome(), FK_APPLIED) << "at every start";
    EXPECT_EQ(Installed(), kWideNew);
#ifndef _WIN32
    EXPECT_TRUE(os::SameFile(Path("z.~old.kit"), Path("z.~bf")) || !support::Exists(Path("z.~bf")));
#endif
    const int confirmed = confirm == 0   ? fk_confirm(dir_.c_str())
                          : confirm == 1 ? fk_forget(dir_.c_str())
                                         : (fk_end(fk_begin(dir_.c_str())), fk_last_code());
    EXPECT_EQ(confirmed, FK_OK) << fk_last_error();
    EXPECT_EQ(Outcome(), FK_NONE);
    EXPECT_EQ(Snapshot(), kNewOnly);
  }
  EXPECT_EQ(fk_revert(dir_.c_str(), "app", 1), FK_BAD_ARGUMENT) << "nothing to revert";

  support::RemoveTree(dir_);
  support::MakeDirectory(dir_);
  StageWide();
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  {  // a revert that the finisher rolls back leaves the new build, still revertible
    seam::ScopedSeam seam(seam::FailMovesOf(Path("z")));
    RunRevert(dir_);
  }
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(Installed(), kWideNew);
  RunRevert(dir_);
  EXPECT_EQ(Outcome(), FK_REVERTED);
  EXPECT_EQ(Installed(), WithKept(kWideOld, kWideOld)) << "the added file and its directories gone, the removed one back";
  EXPECT_EQ(fk_revert(dir_.c_str(), "app", 1), FK_BAD_ARGUMENT) << "reverted already";
  EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK);
  EXPECT_EQ(Snapshot(), kWideOld);
}

// A stop anywhere in a revert, its staging and the finisher's run: the next start
// ends reverted or applied, whole either way.
TEST_F(WideUpdateTest, ARevertStoppedAnywhereEndsWhole) {
  int positions = 0;
  for (int n = 0;; ++n) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    StageWide();
    ApplyUpdate(Manifest());
    ASSERT_EQ(Outcome(), FK_APPLIED);
    if (!StopAfter(n, [&] { RunRevert(dir_); })) break;
    ++positions;
    SCOPED_TRACE("stopped after call " + std::to_string(n));
    int outcome = Outcome();
    if (outcome == FK_INTERRUPTED) outcome = Recover();
    ASSERT_TRUE(outcome == FK_APPLIED || outcome == FK_REVERTED) << outcome;
    EXPECT_EQ(Outcome(), outcome);
    EXPECT_EQ(Installed(), outcome == FK_APPLIED ? kWideNew : WithKept(kWideOld, kWideOld));
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK);
    if (HasFailure()) return;
  }
  std::printf("kit: a revert stopped: %d positions\n", positions);
  EXPECT_GT(positions, 10);
}

// A staged copy that a scanner took away before its swap: the finisher passes the file
// over and the update ends mixed, and the kept old versions bring it back all old.
TEST_F(KitTest, AStagedCopyTakenAwayBeforeItsSwapEndsAllOld) {
  StageUpdate();
  support::RemoveTree(Path("c.~up"));
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_INTERRUPTED);
  EXPECT_EQ(Recover(), FK_ROLLED_BACK);
  EXPECT_EQ(Installed(), kOld);
}

// After a stop anywhere in the finisher's transaction the user edits one file (a
// replaced one, the added one) before the next start: the edit is kept, every other
// file ends all old or all new, no copy is left but the edited file's backup, the
// outcome names the file, and no call fails. Forgotten, the edited file keeps its old
// version beside it, wherever a copy of it was whole.
TEST_F(KitTest, AUsersEditAfterACrashIsKeptAndTheRestEndsWhole) {
  int positions = 0;
  for (const std::string edited : {"a", "b", "c"}) {
    for (int n = 0;; ++n) {
      support::RemoveTree(dir_);
      support::MakeDirectory(dir_);
      StageUpdate();
      if (!StopAfter(n, Manifest())) break;
      ++positions;
      SCOPED_TRACE("stopped after call " + std::to_string(n) + ", then " + edited + " edited");
      const std::string kept = edited + kit::kKeptOldSuffix;
      // An edit in place of a file whose kept version is a second name of it changes both.
      const bool linked = os::AreTwoNames(Path(edited), Path(kept));
      Install(edited, "user " + edited);
      int outcome = Outcome();
      if (outcome == FK_INTERRUPTED) outcome = Recover();
      ASSERT_TRUE(outcome == FK_APPLIED || outcome == FK_ROLLED_BACK) << outcome;
      EXPECT_EQ(Content(edited), "user " + edited) << "the edit was overwritten";
      Files files = Installed(), expected = outcome == FK_APPLIED ? WithKept(kNew, kOld) : kOld;
      expected[edited] = "user " + edited;
      if (files.count(kept) && files.at(kept) == "user " + edited) expected[kept] = files.at(kept);  // a second link
      const std::string backup = edited + kBackupSuffix;
      if (files.count(backup) && kOld.count(edited)) expected[backup] = kOld.at(edited);  // its backup may stay
      EXPECT_EQ(files, expected);
      std::string names;
      EXPECT_EQ(Outcome(&names), outcome);
      EXPECT_NE(names.find(Path(edited)), std::string::npos) << names;
      EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
      files = Snapshot();
      if (kOld.count(edited) && !linked) {
        EXPECT_EQ(files[backup], kOld.at(edited)) << "its only old version went";
      }
      for (const auto& file : files) EXPECT_NE(file.first[0], '~') << "left: " << file.first;
      fk_update* next = fk_begin(dir_.c_str());
      EXPECT_NE(next, nullptr) << fk_last_error();
      fk_end(next);
      if (HasFailure()) return;
    }
  }
  std::printf("kit recovery with a user's edit: %d positions\n", positions);
  EXPECT_GT(positions, 30);
}

// A file emptied where a version was (its bytes lost at a power cut, its name kept on a
// new file) is no user's edit: after a stop anywhere in the transaction, or once the
// update is applied, the outcome names it as interrupted, and the recovery gives it a
// whole version from the copies kept, the update whole; a forget gives it its kept
// version back too, never deleting the only whole copy.
TEST_F(KitTest, AFileEmptiedWhereAVersionWasGetsAVersionBackAndIsNamed) {
  int positions = 0;
  for (const std::string emptied : {"a", "c"}) {
    for (int n = 0;; ++n) {
      support::RemoveTree(dir_);
      support::MakeDirectory(dir_);
      StageUpdate();
      const bool stopped = StopAfter(n, Manifest());  // else applied whole
      SCOPED_TRACE((stopped ? "stopped after call " + std::to_string(n) : "applied") + ", then " + emptied + " emptied");
      support::RemoveTree(Path(emptied));
      support::WriteFile(Path(emptied), "");
      std::string names;
      EXPECT_EQ(Outcome(&names), FK_INTERRUPTED) << "an emptied file taken for a version or an edit";
      EXPECT_NE(names.find(Path(emptied)), std::string::npos) << names;
      const int outcome = Recover();
      ASSERT_TRUE(outcome == FK_APPLIED || outcome == FK_ROLLED_BACK) << outcome;
      EXPECT_EQ(Installed(), outcome == FK_APPLIED ? WithKept(kNew, kOld) : kOld);
      EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
      ++positions;
      if (HasFailure() || !stopped) break;
    }
  }
  std::printf("kit recovery of an emptied file: %d positions\n", positions);
  // Applied, then "a" emptied and the update forgotten; `held`: while "a" cannot be
  // replaced, so that its kept version stays beside it.
  for (const bool held : {false, true}) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    StageUpdate();
    ApplyUpdate(Manifest());
    support::RemoveTree(Path("a"));
    support::WriteFile(Path("a"), "");
    {
      seam::ScopedSeam seam(held ? seam::FailMovesOf(Path("a")) : [](const seam::Call&) { return false; });
      EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
    }
    const Files forgotten = held ? Files{{"a", ""}, {"a.~bf", "old a"}, {"b", "new b"}, {"c", "new c"}}
                                 : Files{{"a", "old a"}, {"b", "new b"}, {"c", "new c"}};
    EXPECT_EQ(Installed(), forgotten) << "the forget deleted the only whole version";
  }
}

// The recovery itself stopped after each of its calls, the finisher having stopped
// after its first swap: the next start recovers again and ends all old, with nothing of
// the kit's own left once forgotten.
TEST_F(KitTest, ACrashInsideTheRecoveryIsRecoveredAtTheNextStart) {
  int positions = 0;
  for (int n = 0;; ++n) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    StageUpdate();
    support::RemoveTree(Manifest());
    ASSERT_TRUE(os::RenameFile(Path("a"), Path("a.~bf")));
    ASSERT_TRUE(os::RenameFile(Path("a.~up"), Path("a")));
    int ignored;
    if (!StopAfter(n, [&] { fk_recover(dir_.c_str(), "app", 1, &ignored); })) break;
    ++positions;
    SCOPED_TRACE("recovery stopped after call " + std::to_string(n));
    int outcome = Outcome();
    if (outcome == FK_INTERRUPTED) outcome = Recover();
    EXPECT_EQ(outcome, FK_ROLLED_BACK);
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(Snapshot(), kOld);
    if (HasFailure()) return;
  }
  std::printf("kit recovery stopped: %d positions\n", positions);
  EXPECT_GT(positions, 5);
}

// A record that is not the kit's whole text: the files alone decide, as the documented
// recovery does, and the record can always be forgotten.
TEST_F(KitTest, ADamagedRecordIsRecoveredByTheFilesAlone) {
  struct Damage {
    const char* name;
    std::string (*apply)(const std::string& record);
  } const damages[] = {
      {"empty", [](const std::string&) { return std::string(); }},
      {"first word changed", [](const std::string& r) { return "commited" + r.substr(r.find('\n')); }},
      {"a line cut short", [](const std::string& r) { return r.substr(0, r.size() - 20); }},
      {"a blank line", [](const std::string& r) { return r + "\n"; }},
      {"a field missing", [](const std::string& r) {
         const std::size_t tab = r.find('\t');
         return r.substr(0, tab) + r.substr(r.find('\t', tab + 1));
       }},
      {"bytes not UTF-8", [](const std::string& r) {
         std::string d = r;
         d[d.find('\n') + 4] = '\xFF';
         return d;
       }},
  };
  // kLastSwapped: the last file (the program's place) swapped while the others are still
  // staged, as no run of the finisher leaves them; the files still say "not all new".
  enum Layout { kApplied, kFirstSwapped, kLastSwapped, kNotRun };
  for (const Layout layout : {kApplied, kFirstSwapped, kLastSwapped, kNotRun}) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(damage.name) + (layout == kApplied ? ", applied" : layout == kNotRun ? ", not run"
                                               : layout == kLastSwapped ? ", the last swapped" : ", one swap done"));
      support::RemoveTree(dir_);
      support::MakeDirectory(dir_);
      StageUpdate();
      if (layout == kApplied) ApplyUpdate(Manifest());
      if (layout == kFirstSwapped) {  // the finisher stopped after its first swap
        support::RemoveTree(Manifest());
        ASSERT_TRUE(os::RenameFile(Path("a"), Path("a.~bf")));
        ASSERT_TRUE(os::RenameFile(Path("a.~up"), Path("a")));
      }
      if (layout == kLastSwapped) {
        support::RemoveTree(Manifest());
        ASSERT_TRUE(os::RenameFile(Path("c"), Path("c.~bf")));
        ASSERT_TRUE(os::RenameFile(Path("c.~up"), Path("c")));
      }
      support::WriteFile(Path("~update.kit"), damage.apply(Content("~update.kit")));
      int outcome = Outcome();
      if (outcome == FK_INTERRUPTED) outcome = Recover();
      EXPECT_EQ(outcome, layout == kApplied ? FK_APPLIED : FK_ROLLED_BACK);
      EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
      EXPECT_EQ(Snapshot(), layout == kApplied ? kNew : kOld);
      fk_update* next = fk_begin(dir_.c_str());
      EXPECT_NE(next, nullptr) << fk_last_error();
      fk_end(next);
    }
  }
}

// A damaged first line, the program's file swapped and the data file still staged: the
// recovery goes all old, handing the program's old version to the finisher, and once
// that has run, the next start finds every file old and says so; never a file swapped
// forward, never "applied".
TEST_F(KitTest, ADamagedRecordNeverFinishesAnUpdateForward) {
  Install("app", "old app");
  Install("data", "old data");
  CommitFromMemory({{"app", "new app"}, {"data", "new data"}});
  if (HasFailure()) return;
  support::RemoveTree(Manifest());  // the finisher read it, swapped the program and stopped
  ASSERT_TRUE(os::RenameFile(Path("app"), Path("app.~bf")));
  ASSERT_TRUE(os::RenameFile(Path("app.~up"), Path("app")));
  const std::string record = Content("~update.kit");
  support::WriteFile(Path("~update.kit"), "commited" + record.substr(record.find('\n')));
  std::string named;
  std::vector<std::string> handed;
  EXPECT_EQ(kit::RecoverUpdate(dir_, Path("app"), named, handed), FK_ROLLED_BACK);
  ASSERT_EQ(handed, std::vector<std::string>{Path("app")});
  EXPECT_EQ(Content("app.~up"), "old app") << "the program's old version is not staged for the finisher";
  EXPECT_EQ(Content("data"), "old data");
  support::WriteFile(Manifest(), "0=" + Path("app") + "\n");  // what the hand-over writes
  ApplyUpdate(Manifest());
  EXPECT_EQ(kit::RecoverUpdate(dir_, Path("app"), named, handed), FK_ROLLED_BACK) << "all old, yet applied";
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  EXPECT_EQ(Installed(), (Files{{"app", "old app"}, {"data", "old data"}}));
}

// Staged files of the finisher's or the kit's own, as an earlier kit staged them (it
// refuses them now): the finisher passes the first over and swaps the record like any
// file; either way the next start recovers and leaves none of their copies.
TEST_F(KitTest, StagedOwnFilesAreRecoveredAndLeaveNoCopy) {
  for (const char* own : {kit::kFinisherName, kManifestName, kScriptName, kit::kRecordName}) {
    SCOPED_TRACE(own);
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    Install("a", "old a");
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, Path("a").c_str(), "new a", 5), FK_OK);
    EXPECT_EQ(fk_stage_memory(update, Path(own).c_str(), "not of its kind", 15), FK_BAD_ARGUMENT);
    EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    fk_end(update);
    // The entry as the earlier kit wrote it, in the record and the manifest.
    kit::Entry e = kit::FileEntry(Path(own));
    kit::DescribeOld(e.path, e);
    support::WriteFile(e.path + kStagedSuffix, "not of its kind");
    e.new_size = "15", e.new_hash = "bc4f555be15b40d0e055001ff906c26850213f3889a7c8cd928d54ee7d8c451f";
    const std::string line = e.path + "\t" + e.old_size + "\t" + e.old_hash + "\t" + e.new_size + "\t" + e.new_hash;
    support::WriteFile(Path(kit::kRecordName), Content(kit::kRecordName) + line + "\n");
    support::WriteFile(Manifest(), Content(kManifestName) + "0=" + e.path + "\r\n");
    ApplyUpdate(Manifest());
    int outcome = Outcome();
    if (outcome == FK_INTERRUPTED) outcome = Recover();
    EXPECT_EQ(outcome, FK_APPLIED);
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(Snapshot(), (Files{{"a", "new a"}}));
  }
}

// While the manifest waits for a finisher (committed and not run, or a recovery that
// handed the program's file to the finisher), forgetting is refused and touches nothing.
TEST_F(KitTest, ForgettingAnUnfinishedUpdateIsRefusedAndTouchesNothing) {
  StageUpdate();
  Files before = Snapshot();
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_BAD_ARGUMENT);
  EXPECT_EQ(Snapshot(), before);

  // The finisher swapped "a", the running program's file, and stopped before "c": the
  // recovery hands "a" to a finisher (a stand-in that only waits) with its old version kept.
  const std::string payload = support::MakeTempDirectory("finisher-payload");
  fk_update* update = nullptr;
  support::RemoveTree(dir_);
  support::MakeDirectory(dir_);
  Install("a", "old a");
  update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(fk_stage_memory(update, Path("a").c_str(), "new a", 5), FK_OK);
  EXPECT_EQ(fk_stage_memory(update, Path("c").c_str(), "new c", 5), FK_OK);
  EXPECT_EQ(fk_place_finisher(update, support::HelperPath(std::string("standin_app") + support::kExeSuffix).c_str()),
            FK_OK);
  EXPECT_EQ(fk_commit(update), FK_OK);
  fk_end(update);
  support::RemoveTree(Manifest());
  ASSERT_TRUE(os::RenameFile(Path("a"), Path("a.~bf")));
  ASSERT_TRUE(os::RenameFile(Path("a.~up"), Path("a")));
  int outcome = -1;
  EXPECT_EQ(fk_recover(dir_.c_str(), Path("a").c_str(), 1, &outcome), FK_OK) << fk_last_error();
  EXPECT_EQ(outcome, FK_INTERRUPTED);
  before = Snapshot();
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_BUSY) << "the finisher runs and has yet to read its manifest";
  EXPECT_EQ(Snapshot(), before);
  support::WriteFile(Path("stop-standin"), "");
  EXPECT_TRUE(support::WaitFor([&] { return os::ProcessesRunning({Path(kit::kFinisherName)}).empty(); }, 10000));
  support::RemoveTree(Path("stop-standin"));
  before = Snapshot();
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_BAD_ARGUMENT) << "the manifest still waits for a finisher";
  EXPECT_EQ(Content("a.~old.kit"), "old a") << "the kept copy the finisher needs";
  EXPECT_EQ(Snapshot(), before);
  support::RemoveTree(payload);
}

// The kit's own calls stopped anywhere: the installed files are never touched, and
// the next start clears the partial stage.
TEST_F(KitTest, ACrashWhileStagingLeavesTheInstalledFilesAndIsCleanedUp) {
  const std::string finisher = support::HelperPath(std::string("standin_app") + support::kExeSuffix);
  int positions = 0;
  for (int n = 0;; ++n) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    Install("a", "old a");
    Install("c", "old c");
    const bool stopped = StopAfter(n, [&] {
      if (fk_update* update = fk_begin(dir_.c_str())) {
        fk_stage_memory(update, Path("a").c_str(), "new a", 5);
        fk_stage_memory(update, Path("b").c_str(), "new b", 5);
        fk_place_finisher(update, finisher.c_str());
        fk_stage_memory(update, Path("c").c_str(), "new c", 5);
        fk_commit(update);
        fk_end(update);
      }
    });
    if (!stopped) break;
    ++positions;
    SCOPED_TRACE("stopped after call " + std::to_string(n));
    EXPECT_EQ(Content("a"), "old a");
    EXPECT_EQ(Content("c"), "old c");
    const int outcome = Outcome();
    if (outcome == FK_INTERRUPTED) {
      EXPECT_EQ(Recover(), FK_ROLLED_BACK);
    }
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK);
    EXPECT_EQ(Snapshot(), kOld) << "no copy, temporary file or manifest left";
    if (HasFailure()) return;
  }
  std::printf("kit staging and commit stopped: %d positions\n", positions);
  EXPECT_GT(positions, 5);
}

}  // namespace

namespace {

// The program file among the entries, for real: the finisher's transaction stopped
// after call N (alone, or after a failed swap, inside its rollback), then the example
// program started afresh recovers, through the finisher where its own file needs its
// old version back. It must end all old or all new, with no copy left.
class ProgramRecoveryTest : public support::TempDirTest {
 protected:
  std::string Exe() const { return std::string("example_c") + support::kExeSuffix; }
  std::string Helper(const char* name) const { return support::HelperPath(name + std::string(support::kExeSuffix)); }
  void Lay(const std::string& dir) {
    support::CopyFile(Helper("example_c"), support::Join(dir, Exe()));
    support::WriteFile(support::Join(dir, "data.txt"), "data 1");
#ifndef _WIN32
    chmod(support::Join(dir, Exe()).c_str(), 0755);
#endif
    fk_update* update = fk_begin(dir.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    ASSERT_EQ(fk_stage_file(update, support::Join(dir, Exe()).c_str(), Helper("example_c_v2").c_str()), FK_OK);
    ASSERT_EQ(fk_stage_memory(update, support::Join(dir, "data.txt").c_str(), "data 2", 6), FK_OK);
    ASSERT_EQ(fk_place_finisher(update, Helper("finisher").c_str()), FK_OK);
    ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    fk_end(update);
  }
  // Whole: the program and the data of one version, no copy, manifest or record left;
  // but a file that the user edited holds the edit, and its backup may stay.
  bool Whole(const std::string& dir, bool& is_new, const std::string& edited = "") const {
    const std::string program = support::ReadFile(support::Join(dir, Exe()));
    const std::string data = support::ReadFile(support::Join(dir, "data.txt"));
    const std::string v1 = support::ReadFile(Helper("example_c")), v2 = support::ReadFile(Helper("example_c_v2"));
    const bool program_edited = edited == Exe(), data_edited = edited == "data.txt";
    if (program_edited && program.find(kEdit) == std::string::npos) return false;
    if (data_edited && data != kEdit) return false;
    is_new = (program_edited || program == v2) && (data_edited || data == "data 2");
    const bool old = (program_edited || program == v1) && (data_edited || data == "data 1");
    for (const std::string& name : support::ListDirectory(dir)) {
      const std::string end = name.substr(name.size() > 4 ? name.size() - 4 : 0);
      if (!edited.empty() && name == edited + kBackupSuffix) continue;
      // Without any finisher, a second name of the running program cannot go.
      if (no_finisher_ && name == Exe() + kBackupSuffix &&
          support::ReadFile(support::Join(dir, name)) == program)
        continue;
      // The update is committed here by the test, not by the program, which did not run
      // then: its old version was kept as a second name, which cannot go while the old
      // build runs again (a program that commits its own update keeps a copy).
      if (!is_new && name == Exe() + kit::kKeptOldSuffix && support::ReadFile(support::Join(dir, name)) == program)
        continue;
      // Applied, the update's record and old versions stay until the new build confirms it.
      const bool kept = name == kit::kRecordName || name == kit::kKeptFinisher || name == kSettingsName ||
                        (name.size() > 9 && name.substr(name.size() - 9) == kit::kKeptOldSuffix);
      if (is_new && kept) continue;
      if (end == ".~up" || end == ".~bf" || end == ".kit" || name == kManifestName) return false;
    }
    return is_new || old;
  }
  static constexpr const char* kEdit = "the user's edit";
  // What happens between the stop and the next start.
  enum class Twist { kNone, kDataEdited, kProgramEdited, kKeptFinisherGone, kNoFinisher };
  void Apply(Twist twist, const std::string& dir) const {
    const std::string exe = support::Join(dir, Exe());
    switch (twist) {
      case Twist::kNone: break;
      case Twist::kDataEdited: support::WriteFile(support::Join(dir, "data.txt"), kEdit); break;
      case Twist::kProgramEdited:  // bytes after the image: it still runs
        support::WriteFile(exe, support::ReadFile(exe) + kEdit);
        break;
      case Twist::kNoFinisher: support::RemoveTree(support::Join(dir, kit::kFinisherName)); [[fallthrough]];
      case Twist::kKeptFinisherGone: support::RemoveTree(support::Join(dir, kit::kKeptFinisher)); break;
    }
  }
  std::string Edited(Twist twist) const {
    return twist == Twist::kDataEdited ? "data.txt" : twist == Twist::kProgramEdited ? Exe() : "";
  }
  int through_finisher_ = 0;  // recoveries that went through the finisher
  bool no_finisher_ = false;
  // Returns the positions run.
  int Loop(const seam::Plan& fail, int first, int last, Twist twist = Twist::kNone) {
    int run = 0;
    no_finisher_ = twist == Twist::kNoFinisher;
    for (int n = first;; ++n) {
      const std::string dir = support::MakeTempDirectory("finisher kit");
      Lay(dir);
      auto crashed = std::make_shared<bool>(false);
      {
        seam::ScopedSeam seam([&](const seam::Call& call) {
          if (call.index > n) return *crashed = true;
          return fail && fail(call);
        });
        try {
          ApplyUpdate(support::Join(dir, kManifestName));
        } catch (const std::runtime_error&) {
        }
      }
      if (!*crashed || n > last) {
        support::RemoveTree(dir);
        return run;
      }
      ++run;
      SCOPED_TRACE("stopped after call " + std::to_string(n));
      const bool swapped_all = support::ReadFile(support::Join(dir, "data.txt")) == "data 2" &&
                               support::ReadFile(support::Join(dir, Exe())) == support::ReadFile(Helper("example_c_v2"));
      Apply(twist, dir);
      support::Process started = support::StartProcess(support::Join(dir, Exe()), {}, support::CurrentDirectory());
      bool is_new = false;
      const bool whole = support::WaitFor([&] { return Whole(dir, is_new, Edited(twist)); }, 30000);
      support::SleepMs(100);  // the last line of the log
      const std::string log = support::ReadFile(support::Join(dir, "example.log"));
      std::string names;
      for (const std::string& name : support::ListDirectory(dir)) names += " " + name;
      EXPECT_TRUE(whole) << log << "files:" << names;
      EXPECT_EQ(log.find("failed"), std::string::npos) << log;
      if (twist == Twist::kNone || twist == Twist::kKeptFinisherGone) {
        EXPECT_EQ(is_new, swapped_all) << log;
        EXPECT_NE(log.find(swapped_all ? "outcome=applied" : "outcome=rolled-back"), std::string::npos) << log;
      }
      through_finisher_ += log.find("start", log.find("start") + 1) != std::string::npos;  // started again
      support::WriteFile(support::Join(dir, "example.stop"), "");
      support::WaitProcess(started, 20000);
      support::SleepMs(300);  // a restarted program reads the stop file too
      support::RemoveTree(dir);
      if (HasFailure()) return run;
    }
  }
};

#ifdef _WIN32
// A data file held for good by another process: the update rolls back after the waits,
// the old build's start still learns the outcome, and the reason names the file and
// the sharing violation (32).
TEST_F(ProgramRecoveryTest, AFileHeldForGoodGivesARolledBackOutcomeWithItsReason) {
  const std::string dir = support::MakeTempDirectory("finisher kit"), payload = support::Join(dir, "payload");
  support::CopyFile(Helper("example_c"), support::Join(dir, Exe()));
  support::WriteFile(support::Join(dir, "data.txt"), "data 1");
  support::MakeDirectory(payload);
  support::CopyFile(Helper("example_c_v2"), support::Join(payload, Exe()));
  support::WriteFile(support::Join(payload, "data.txt"), "data 2");
  support::CopyFile(Helper("finisher"), support::Join(payload, kit::kFinisherName));
  const std::string log_path = support::Join(dir, "example.log");
  {
    support::Process first = support::StartProcess(support::Join(dir, Exe()), {"--update", payload, Exe(), "data.txt"},
                                                   support::CurrentDirectory());
    // Held from the commit on (the commit reads it), before the finisher's pause ends.
    ASSERT_TRUE(support::WaitFor([&] { return support::Exists(support::Join(dir, kManifestName)); }, 20000));
    support::HeldFile held(support::Join(dir, "data.txt"));
    EXPECT_TRUE(support::WaitFor(
        [&] { return support::ReadFile(log_path).find("outcome=rolled-back") != std::string::npos; }, 90000))
        << support::ReadFile(log_path);
    support::SleepMs(500);
    support::WaitProcess(first, 1000);
  }
  const std::string log = support::ReadFile(log_path);
  std::printf("%s", log.c_str());
  EXPECT_EQ(log.find("failed "), std::string::npos) << "a call of the kit failed: " << log;
  EXPECT_NE(log.find("reason failed\t" + support::Join(dir, "data.txt") + "\tlink\t32\t"), std::string::npos) << log;
  // The program file comes last in the manifest: the failure before it leaves it untouched.
  EXPECT_NE(log.find("reason passed over\t" + support::Join(dir, Exe())), std::string::npos) << log;
  EXPECT_LT(log.find("reason failed"), log.find("reason passed over")) << log;
  EXPECT_EQ(support::ReadFile(support::Join(dir, Exe())), support::ReadFile(Helper("example_c")));
  support::WriteFile(support::Join(dir, "example.stop"), "");
  support::SleepMs(500);
  support::RemoveTree(dir);
}

// A launcher runs the application in a job that ends its processes when closed, and
// closes it when the application ends: the finisher, started outside the job, lives
// on, applies the update and starts the new build.
TEST_F(ProgramRecoveryTest, AnUpdateOutlivesTheLaunchersJob) {
  const std::string dir = support::MakeTempDirectory("finisher kit"), payload = support::Join(dir, "payload");
  support::CopyFile(Helper("example_c"), support::Join(dir, Exe()));
  support::MakeDirectory(payload);
  support::CopyFile(Helper("example_c_v2"), support::Join(payload, Exe()));
  support::CopyFile(Helper("finisher"), support::Join(payload, "finisher.exe"));
  support::Process launcher = support::StartProcess(
      Helper("job_launcher"), {support::Join(dir, Exe()), "--update", payload, Exe()}, support::CurrentDirectory());
  const std::string log_path = support::Join(dir, "example.log");
  EXPECT_TRUE(support::WaitFor([&] { return support::ReadFile(log_path).find("start v2") != std::string::npos; },
                               60000))
      << support::ReadFile(log_path);
  EXPECT_GE(support::WaitProcess(launcher, 20000), 0);
  EXPECT_EQ(support::ReadFile(support::Join(dir, Exe())), support::ReadFile(Helper("example_c_v2")));
  EXPECT_FALSE(support::Exists(support::Join(dir, Exe()) + kStagedSuffix));
  EXPECT_FALSE(support::Exists(support::Join(dir, Exe()) + kBackupSuffix));
  support::WriteFile(support::Join(dir, "example.stop"), "");
  support::SleepMs(500);
  support::RemoveTree(dir);
}
#endif

// A second instance of the program runs when the first starts an update: the finisher
// ends it too, the update applies, and one instance of the new build runs.
TEST_F(ProgramRecoveryTest, ASecondInstanceIsEndedAndOneNewBuildRuns) {
  const std::string dir = support::MakeTempDirectory("finisher kit"), payload = support::Join(dir, "payload");
  support::CopyFile(Helper("example_c"), support::Join(dir, Exe()));
  support::MakeDirectory(payload);
  support::CopyFile(Helper("example_c_v2"), support::Join(payload, Exe()));
  support::CopyFile(Helper("finisher"), support::Join(payload, kit::kFinisherName));
#ifndef _WIN32
  chmod(support::Join(dir, Exe()).c_str(), 0755);
  chmod(support::Join(payload, Exe()).c_str(), 0755);
  chmod(support::Join(payload, kit::kFinisherName).c_str(), 0755);
#endif
  const std::string log_path = support::Join(dir, "example.log");
  support::Process second = support::StartProcess(support::Join(dir, Exe()), {}, support::CurrentDirectory());
  ASSERT_TRUE(support::WaitFor([&] { return support::ReadFile(log_path).find("start v1") != std::string::npos; }, 20000));
  support::Process first =
      support::StartProcess(support::Join(dir, Exe()), {"--update", payload, Exe()}, support::CurrentDirectory());
  EXPECT_TRUE(support::WaitFor([&] { return support::ReadFile(log_path).find("start v2") != std::string::npos; },
                               60000))
      << support::ReadFile(log_path);
  EXPECT_GE(support::WaitProcess(second, 20000), 0) << "the second instance still runs";
  EXPECT_GE(support::WaitProcess(first, 20000), 0);
  support::SleepMs(500);
  const std::string log = support::ReadFile(log_path);
  EXPECT_EQ(log.find("start v2"), log.rfind("start v2")) << "one new build: " << log;
  EXPECT_EQ(support::ReadFile(support::Join(dir, Exe())), support::ReadFile(Helper("example_c_v2")));
  support::WriteFile(support::Join(dir, "example.stop"), "");
  support::SleepMs(500);
  support::RemoveTree(dir);
}

// The C example as a user runs it: an update that replaces the program and a data file
// and removes another, applied and reported so at every start until confirmed; the
// new build reverts it and the old build starts and learns that; a second update is
// confirmed and leaves nothing of the kit's.
TEST_F(ProgramRecoveryTest, TheNewBuildRevertsOrConfirmsTheUpdate) {
  const std::string dir = support::MakeTempDirectory("finisher kit"), payload = support::Join(dir, "payload");
  const std::string exe = support::Join(dir, Exe()), log_path = support::Join(dir, "example.log");
  support::CopyFile(Helper("example_c"), exe);
  support::WriteFile(support::Join(dir, "data.txt"), "data 1");
  support::WriteFile(support::Join(dir, "obsolete.txt"), "obsolete");
  support::MakeDirectory(payload);
  support::CopyFile(Helper("example_c_v2"), support::Join(payload, Exe()));
  support::WriteFile(support::Join(payload, "data.txt"), "data 2");
  support::CopyFile(Helper("finisher"), support::Join(payload, kit::kFinisherName));
#ifndef _WIN32
  for (const std::string& file : {exe, support::Join(payload, Exe()), support::Join(payload, kit::kFinisherName)})
    chmod(file.c_str(), 0755);
#endif
  // Runs the program with `arguments` until `line` is logged, then stops every instance.
  auto run = [&](const std::vector<std::string>& arguments, const std::string& line) {
    support::Process process = support::StartProcess(exe, arguments, support::CurrentDirectory());
    EXPECT_TRUE(support::WaitFor([&] { return support::ReadFile(log_path).find(line) != std::string::npos; }, 60000))
        << line << " not in:\n" << support::ReadFile(log_path);
    support::SleepMs(200);
    support::WriteFile(support::Join(dir, "example.stop"), "");
    support::WaitProcess(process, 20000);
    support::SleepMs(300);  // a restarted program reads the stop file too
    // The finisher, which lets the lock go before it starts the program, is gone once
    // its script has deleted it and itself.
    EXPECT_TRUE(support::WaitFor([&] {
      return !support::Exists(support::Join(dir, kit::kFinisherName)) && !support::Exists(support::Join(dir, kScriptName));
    }, 30000));
    support::RemoveTree(support::Join(dir, "example.stop"));
    support::RemoveTree(log_path);
  };
  const std::vector<std::string> update = {"--update", payload, Exe(), "data.txt", "--remove", "obsolete.txt"};
  run(update, "start v2 outcome=applied");
  EXPECT_FALSE(support::Exists(support::Join(dir, "obsolete.txt")));
  run({}, "start v2 outcome=applied");  // at every start until confirmed
  run({"--revert"}, "start v1 outcome=reverted");
  EXPECT_EQ(support::ReadFile(exe), support::ReadFile(Helper("example_c")));
  EXPECT_EQ(support::ReadFile(support::Join(dir, "data.txt")), "data 1");
  EXPECT_EQ(support::ReadFile(support::Join(dir, "obsolete.txt")), "obsolete");
  run(update, "start v2 outcome=applied");
  run({"--confirm"}, "confirmed");
  for (const std::string& name : support::ListDirectory(dir))
    EXPECT_TRUE(name == Exe() || name == "data.txt" || name == "payload" || name == kStatusName) << "left: " << name;
  support::RemoveTree(dir);
}

// The user starts the program again and again while it stages a large update: each
// second start runs as usual (or, once the update is committed, leaves it to the
// finisher), none recovers or disturbs the update, and the update lands.
TEST_F(ProgramRecoveryTest, SecondStartsWhileStagingLeaveTheUpdateAlone) {
#ifdef _WIN32
  const std::size_t big = 32u << 20;
#else
  const std::size_t big = 256u << 20;
#endif
  const std::string dir = support::MakeTempDirectory("finisher kit"), payload = support::Join(dir, "payload");
  const std::string exe = support::Join(dir, Exe()), log_path = support::Join(dir, "example.log");
  support::CopyFile(Helper("example_c"), exe);
  support::WriteFile(support::Join(dir, "data.txt"), "data 1");
  support::MakeDirectory(payload);
  support::CopyFile(Helper("example_c_v2"), support::Join(payload, Exe()));
  support::WriteFile(support::Join(payload, "data.txt"), "data 2");
  support::WriteFile(support::Join(payload, "big.bin"), std::string(big, 'b'));
  support::CopyFile(Helper("finisher"), support::Join(payload, kit::kFinisherName));
#ifndef _WIN32
  for (const std::string& file : {exe, support::Join(payload, Exe()), support::Join(payload, kit::kFinisherName)})
    chmod(file.c_str(), 0755);
#endif
  std::vector<support::Process> started = {
      support::StartProcess(exe, {"--update", payload, Exe(), "data.txt", "big.bin"}, support::CurrentDirectory())};
  int starts = 0;
  for (; starts < 30 && support::ReadFile(log_path).find("start v2") == std::string::npos; ++starts) {
    support::SleepMs(100);
    started.push_back(support::StartProcess(exe, {}, support::CurrentDirectory()));
  }
  EXPECT_TRUE(support::WaitFor([&] { return support::ReadFile(log_path).find("start v2") != std::string::npos; },
                               120000));
  support::SleepMs(500);
  const std::string log = support::ReadFile(log_path);
  std::printf("%d second starts while staging and handing over:\n%s", starts, log.c_str());
  EXPECT_NE(log.find("start v2 outcome=applied --updated"), std::string::npos) << log;
  for (const char* never : {"failed", "interrupted", "recovered", "rolled-back"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << " in:\n" << log;
  EXPECT_EQ(support::ReadFile(exe), support::ReadFile(Helper("example_c_v2")));
  EXPECT_EQ(support::ReadFile(support::Join(dir, "big.bin")).size(), big);
  support::WriteFile(support::Join(dir, "example.stop"), "");
  for (support::Process& process : started) support::WaitProcess(process, 20000);
  support::SleepMs(500);
  for (const std::string& name : support::ListDirectory(dir)) {
    const std::string end = name.substr(name.size() > 4 ? name.size() - 4 : 0);
    EXPECT_TRUE(end != ".~up" && end != ".~bf" && end != ".~kit") << "left: " << name;
  }
  support::RemoveTree(dir);
}

TEST_F(ProgramRecoveryTest, AfterACrashAnywhereTheNextStartEndsWhole) {
#ifdef _WIN32
  const int first = 7, last = 13;  // around the program file's swap: real processes under Wine are slow
#else
  const int first = 0, last = 1000;
#endif
  const int run = Loop(nullptr, first, last);
  std::printf("program recovery after the finisher stopped: %d positions, %d through the finisher\n", run,
              through_finisher_);
}

// The same with the user's edit of one file before the next start, and without the
// kept finisher (the placed one serves) or without any: the edit is kept, the rest ends
// whole, and the start never fails.
TEST_F(ProgramRecoveryTest, AfterACrashAnEditOrAMissingFinisherStillEndsWhole) {
#ifdef _WIN32
  const int first = 7, last = 13;
#else
  const int first = 0, last = 1000;
#endif
  for (const Twist twist : {Twist::kDataEdited, Twist::kProgramEdited, Twist::kKeptFinisherGone, Twist::kNoFinisher}) {
    SCOPED_TRACE("twist " + std::to_string(int(twist)));
    const int run = Loop(nullptr, first, last, twist);
    std::printf("program recovery, twist %d: %d positions, %d through the finisher\n", int(twist), run,
                through_finisher_);
    if (HasFailure()) return;
  }
}

// Every link, rename or replace of the data file fails, after the program file's swap
// went through: the rollback runs, and is stopped after each of its calls.
bool DataFileHeld(const seam::Call& call) {
  const std::string kind = call.name, name = "data.txt";
  auto is_data = [&](const std::string& p) {
    return p.size() >= name.size() && p.compare(p.size() - name.size(), name.size(), name) == 0;
  };
  return (kind == "link" || kind == "rename" || kind == "replace") && (is_data(call.path) || is_data(call.other));
}

TEST_F(ProgramRecoveryTest, AfterACrashInsideARollbackTheNextStartEndsAllOld) {
#ifdef _WIN32
  const int first = 12, last = 18;  // around the put-back of the program file
#else
  const int first = 0, last = 1000;
#endif
  const int run = Loop(DataFileHeld, first, last);
  std::printf("program recovery inside a rollback: %d positions, %d through the finisher\n", run, through_finisher_);
}

}  // namespace
