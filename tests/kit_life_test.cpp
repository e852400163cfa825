// What a user or a scanner does to the files between two runs, at each step the kit
// takes: the user's file ends as they left it, every other file ends all old or all
// new, no copy of the update's is left once it is confirmed or forgotten, and the next
// update works.
#include "kit_fixture.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using namespace kit_test;

enum class Twist { kEdit, kDelete, kCreate, kSameStamp };
enum class Step { kOutcome, kConfirm, kRevert, kRemoval, kRecovery, kRolledBack, kForget };

const char* NameOf(Twist twist) {
  static const char* const names[] = {"edited", "deleted", "created anew", "changed keeping size and time"};
  return names[int(twist)];
}
const char* NameOf(Step step) {
  static const char* const names[] = {"outcome", "confirm", "revert", "removal", "recovery", "rolled back", "forget"};
  return names[int(step)];
}

class LifeTest : public WideUpdateTest {
 protected:
  // The snapshot's key of a file of the update, and its path.
  static std::string KeyOf(const std::string& file) { return file == "b" ? "plugins/x/b" : file; }
  std::string PathOf(const std::string& file) const { return file == "b" ? Deep() : Path(file); }

  // Does `twist` to `file`; returns what the user left there ("" for nothing).
  std::string Do(Twist twist, const std::string& file) {
    const std::string path = PathOf(file);
    std::string content;
    switch (twist) {
      case Twist::kEdit: content = "the user's own edit"; break;
      case Twist::kCreate: content = "the user's new file"; break;
      case Twist::kDelete: support::RemoveTree(path); return "";
      case Twist::kSameStamp:
        content = support::ReadFile(path);
        for (char& c : content) c = c == 'X' ? 'Y' : 'X';
        support::WriteKeepingTime(path, content);
        return content;
    }
    support::WriteFile(path, content);
    return content;
  }

  // The finisher stopped after its last swap, before it deleted the backups.
  void SwapAllByHand() {
    support::RemoveTree(Manifest());
    for (const char* file : {"a", "b", "z"}) {
      const std::string path = PathOf(file);
      if (support::Exists(path)) {
        ASSERT_TRUE(os::LinkFile(path, path + kBackupSuffix) == os::Result::kDone);
      }
      ASSERT_TRUE(os::ReplaceFile(path + kStagedSuffix, path));
    }
  }

  // The files but the user's, the directories and the kit's own: what the state tells.
  static Files Others(Files files, const std::string& file) {
    files.erase(KeyOf(file));
    for (auto it = files.begin(); it != files.end();) {
      const std::string& n = it->first;
      const bool kit = n == kit::kRecordName || n == kStatusName || n == kSettingsName ||
                       (n.size() > 9 && n.compare(n.size() - 9, 9, kit::kKeptOldSuffix) == 0);
      it = n.back() == '/' || kit ? files.erase(it) : std::next(it);
    }
    return files;
  }
  // The copies that no whole state keeps.
  static std::string CopiesIn(const Files& files) {
    std::string copies;
    for (const auto& entry : files) {
      const std::string& n = entry.first;
      for (const std::string suffix : {kStagedSuffix, kBackupSuffix, kit::kTemporarySuffix, kit::kKeptNewSuffix})
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
          copies += " " + n;
    }
    return copies;
  }

  // Runs one cell of the table; returns the outcome the step ended with. `kept`: the
  // file, left holding neither version, keeps its old version beside it as its backup
  // once the outcome is taken note of.
  int Run(Step step, const std::string& file, Twist twist, bool kept) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    StageWide();
    std::string left, names;
    int outcome = -1;
    if (step == Step::kRecovery) {
      SwapAllByHand();
    } else if (step == Step::kRolledBack) {
      seam::ScopedSeam seam(seam::FailMovesOf(Path("z")));
      ApplyUpdate(Manifest());
    } else {
      ApplyUpdate(Manifest());
    }
    if (step == Step::kConfirm || step == Step::kRevert || step == Step::kForget) {
      EXPECT_EQ(Outcome(), FK_APPLIED);
    }
    left = Do(twist, file);
    switch (step) {
      case Step::kOutcome:
      case Step::kRemoval:
      case Step::kRolledBack: outcome = Outcome(&names); break;
      case Step::kConfirm:
        EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK) << fk_last_error();
        outcome = Outcome();
        break;
      case Step::kForget:
        EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
        outcome = Outcome();
        break;
      case Step::kRevert:
        try {
          RunRevert(dir_);
        } catch (const std::exception& failure) {
          ADD_FAILURE() << "the revert failed: " << failure.what();
        }
        outcome = Outcome(&names);
        break;
      case Step::kRecovery:
        EXPECT_EQ(Outcome(), FK_INTERRUPTED);
        EXPECT_EQ(Recover(), FK_APPLIED);
        outcome = Outcome(&names);
        break;
    }
    // The user's file as they left it.
    if (left.empty()) EXPECT_FALSE(support::Exists(PathOf(file))) << "the deleted file came back";
    else EXPECT_EQ(support::ReadFile(PathOf(file)), left) << "the user's file was overwritten or deleted";
    const bool told = step != Step::kConfirm && step != Step::kForget;  // an outcome's names
    if (told && (twist == Twist::kEdit || twist == Twist::kCreate)) {
      EXPECT_NE(names.find(PathOf(file)), std::string::npos) << "not named: " << names;
    }
    // Every other file of one version, the one the outcome tells.
    const bool is_new = outcome == FK_APPLIED || outcome == FK_NONE;
    const Files kNewPlain = {{"a", "new a"}, {"plugins/x/b", "new b"}, {"z", "new z"}};
    const std::string backup = KeyOf(file) + kBackupSuffix;
    Files seen = Snapshot();
    if (kept && (step == Step::kConfirm || step == Step::kForget)) seen.erase(backup);  // told below
    EXPECT_EQ(Others(seen, file), Others(is_new ? kNewPlain : kWideOld, file));
    EXPECT_EQ(CopiesIn(seen), "") << "copies left";
    EXPECT_EQ(Outcome(), outcome) << "the same at the next start";
    // Taken note of, nothing of the update's is left but that backup, and the next
    // update works.
    const int noted = outcome == FK_APPLIED ? fk_confirm(dir_.c_str()) : fk_forget(dir_.c_str());
    EXPECT_EQ(noted, FK_OK) << fk_last_error();
    Files after = Snapshot();
    if (kept) {
      EXPECT_EQ(after.count(backup) ? after.at(backup) : "(none)", kWideOld.at(KeyOf(file)))
          << "the only whole old version went";
      after.erase(backup);
    }
    for (const auto& entry : after)
      EXPECT_EQ(entry.first.find('~'), std::string::npos) << "left: " << entry.first;
    fk_update* next = fk_begin(dir_.c_str());
    EXPECT_NE(next, nullptr) << fk_last_error();
    if (next) {
      EXPECT_EQ(fk_stage_memory(next, Path("a").c_str(), "next a", 6), FK_OK) << fk_last_error();
      EXPECT_EQ(fk_commit(next), FK_OK) << fk_last_error();
      fk_end(next);
    }
    return outcome;
  }
};

TEST_F(LifeTest, WhatAUserOrAScannerDoesBetweenTheRunsIsKeptAndTheRestEndsWhole) {
  struct Cell {
    Step step;
    const char* file;
    Twist twist;
    int outcome;
    // Its old version stays beside it as its backup: it was kept whole, and the file
    // holds neither version. A file the update added has no old version; one edited in
    // place while its kept version was a second name of it changed both names.
    bool kept;
  } const cells[] = {
      {Step::kOutcome, "a", Twist::kEdit, FK_APPLIED, true},
      {Step::kOutcome, "a", Twist::kDelete, FK_APPLIED, false},
      {Step::kOutcome, "a", Twist::kSameStamp, FK_APPLIED, true},
      {Step::kOutcome, "b", Twist::kEdit, FK_APPLIED, false},
      {Step::kOutcome, "b", Twist::kDelete, FK_APPLIED, false},
      {Step::kConfirm, "a", Twist::kEdit, FK_NONE, true},
      {Step::kConfirm, "a", Twist::kDelete, FK_NONE, false},
      {Step::kConfirm, "b", Twist::kDelete, FK_NONE, false},
      {Step::kRevert, "a", Twist::kEdit, FK_REVERTED, true},
      {Step::kRevert, "a", Twist::kDelete, FK_REVERTED, false},
      {Step::kRevert, "a", Twist::kSameStamp, FK_REVERTED, true},
      {Step::kRevert, "b", Twist::kEdit, FK_REVERTED, false},
      {Step::kRevert, "b", Twist::kDelete, FK_REVERTED, false},
      {Step::kRevert, "b", Twist::kSameStamp, FK_REVERTED, false},
      {Step::kRevert, "r", Twist::kCreate, FK_REVERTED, true},
      {Step::kRemoval, "r", Twist::kEdit, FK_APPLIED, false},
      {Step::kRemoval, "r", Twist::kSameStamp, FK_APPLIED, false},
      {Step::kRemoval, "r", Twist::kDelete, FK_APPLIED, false},
      {Step::kRecovery, "a", Twist::kEdit, FK_APPLIED, true},
      {Step::kRecovery, "a", Twist::kDelete, FK_APPLIED, false},
      {Step::kRecovery, "b", Twist::kEdit, FK_APPLIED, false},
      {Step::kRecovery, "b", Twist::kDelete, FK_APPLIED, false},
      {Step::kRecovery, "z", Twist::kSameStamp, FK_APPLIED, true},
      {Step::kRolledBack, "a", Twist::kEdit, FK_ROLLED_BACK, false},
      {Step::kRolledBack, "b", Twist::kEdit, FK_ROLLED_BACK, false},
      {Step::kRolledBack, "b", Twist::kSameStamp, FK_ROLLED_BACK, false},
      {Step::kRolledBack, "b", Twist::kDelete, FK_ROLLED_BACK, false},
      {Step::kForget, "a", Twist::kEdit, FK_NONE, true},
      {Step::kForget, "z", Twist::kDelete, FK_NONE, false},
  };
  for (const Cell& cell : cells) {
    SCOPED_TRACE(std::string(NameOf(cell.step)) + ": " + cell.file + " " + NameOf(cell.twist));
    const int outcome = Run(cell.step, cell.file, cell.twist, cell.kept);
    EXPECT_EQ(outcome, cell.outcome);
    std::printf("%-12s %s %-30s -> outcome %d\n", NameOf(cell.step), cell.file, NameOf(cell.twist), outcome);
  }
}

// A kept old version changed in place, its size and write time kept, is no old version
// any more: a revert refuses and touches nothing.
TEST_F(LifeTest, AKeptVersionChangedKeepingItsStampIsNeverInstalled) {
  StageWide();
  ApplyUpdate(Manifest());
  ASSERT_EQ(Outcome(), FK_APPLIED);
  support::WriteKeepingTime(Path("z") + kit::kKeptOldSuffix, "XXXXX");
  const Files before = Snapshot();
  EXPECT_THROW(kit::StageRevert(dir_), kit::Failure);
  EXPECT_EQ(fk_revert(dir_.c_str(), "app", 1), FK_FAILED);
  EXPECT_NE(std::string(fk_last_error()).find(Path("z")), std::string::npos) << fk_last_error();
  EXPECT_EQ(Snapshot(), before);
}

// A revert stopped once the running program's file went back, and then recovered: the
// program's build goes back through the finisher, and the update's kept old version of
// it stays as it was, so that the revert can be made again.
TEST_F(LifeTest, ARecoveredRevertNeverOverwritesAKeptOldVersion) {
  StageWide();
  ApplyUpdate(Manifest());
  ASSERT_EQ(Outcome(), FK_APPLIED);
  kit::StageRevert(dir_);
  // The finisher swapped "a" (the program) back to its old version and stopped there.
  support::RemoveTree(Manifest());
  ASSERT_TRUE(os::LinkFile(Path("a"), Path("a.~bf")) == os::Result::kDone);
  ASSERT_TRUE(os::ReplaceFile(Path("a.~up"), Path("a")));
  support::CopyFile(support::HelperPath(std::string("standin_app") + support::kExeSuffix), Path(kit::kKeptFinisher));
#ifndef _WIN32
  chmod(Path(kit::kKeptFinisher).c_str(), 0755);
#endif
  int outcome = -1;
  EXPECT_EQ(fk_recover(dir_.c_str(), Path("a").c_str(), 1, &outcome), FK_OK) << fk_last_error();
  EXPECT_EQ(outcome, FK_INTERRUPTED) << "the program's file goes back through the finisher";
  EXPECT_EQ(Content("a.~old.kit"), "old a") << "the kept old version was overwritten";
  EXPECT_EQ(Content(std::string("a") + kit::kKeptNewSuffix), "new a");
  EXPECT_EQ(Content("a.~up"), "new a");
  support::WriteFile(Path("stop-standin"), "");
  support::SleepMs(300);
  // The finisher's run of what it was handed, then the next start: applied, revertible.
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_FALSE(support::Exists(Path(std::string("a") + kit::kKeptNewSuffix)));
  RunRevert(dir_);
  EXPECT_EQ(Outcome(), FK_REVERTED);
  EXPECT_EQ(Content("a"), "old a");
}

// A damaged record beside another program's update in a subdirectory: the recovery
// by the files, and the forgetting, never touch that program's files, and a damaged
// line costs only its own entry.
TEST_F(LifeTest, ADamagedRecordNeverReachesAnotherProgramsFiles) {
  const std::string other = Path("other");
  support::MakeDirectory(other);
  const Files theirs = {{"other/~update.kit", "committed\n"}, {"other/f", "their new f"},
                        {"other/f.~bf", "their old f"},      {"other/g.~up", "their new g"},
                        {"other/g", "their old g"},          {"other/h.~old.kit", "their old h"}};
  for (const auto& file : theirs) support::WriteFile(support::Join(dir_, file.first), file.second);
  StageWide();
  // The finisher stopped after its first swap.
  support::RemoveTree(Manifest());
  ASSERT_TRUE(os::LinkFile(Path("a"), Path("a.~bf")) == os::Result::kDone);
  ASSERT_TRUE(os::ReplaceFile(Path("a.~up"), Path("a")));
  std::string record = Content(kit::kRecordName);
  const std::size_t z = record.find(Path("z") + "\t");
  ASSERT_NE(z, std::string::npos);
  record.insert(z + Path("z").size() + 1, "\x01");  // z's line is damaged, a's is whole
  support::WriteFile(Path(kit::kRecordName), record);
  int outcome = Outcome();
  EXPECT_EQ(outcome, FK_INTERRUPTED);
  EXPECT_EQ(Recover(), FK_ROLLED_BACK);
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  Files expected = kWideOld;
  expected["other/"] = "<dir>";
  expected["plugins/"] = "<dir>";  // the damaged record's directories are not known
  expected["plugins/x/"] = "<dir>";
  for (const auto& file : theirs) expected[file.first] = file.second;
  EXPECT_EQ(Snapshot(), expected);
}

// A power loss that leaves zeros after the readable first line "staging": nothing was
// ever swapped, so the recovery takes back only what the readable lines name. Another
// program's copies, in a subdirectory that holds neither a manifest nor a record (its
// own half of the protocol, between its swaps and its purge), are never touched.
TEST_F(LifeTest, AStagingRecordCutByZerosReachesNoOtherProgramsCopies) {
  const Files theirs = {{"other/f", "their new f"}, {"other/f.~bf", "their old f"}, {"other/g.~up", "their new g"},
                        {"other/g", "their old g"}};
  support::MakeDirectory(Path("other"));
  for (const auto& file : theirs) support::WriteFile(support::Join(dir_, file.first), file.second);
  Install("a", "old a");
  Stage("a", "new a");
  support::WriteFile(Path(kit::kRecordName), "staging\n" + Path("a") + "\n" + std::string(64, '\0'));
  EXPECT_EQ(Outcome(), FK_INTERRUPTED);
  EXPECT_EQ(Recover(), FK_ROLLED_BACK);
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  Files expected = theirs;
  expected["other/"] = "<dir>";
  expected["a"] = "old a";
  EXPECT_EQ(Snapshot(), expected);
}

#ifndef _WIN32
// A target that is a link keeps the link itself as its old version: a revert gives the
// link back, pointing where it pointed, and the file it points to is never written.
TEST_F(LifeTest, ALinkIsKeptAsALinkAndComesBackWithARevert) {
  Install("settings.real", "the settings");
  ASSERT_EQ(symlink("settings.real", Path("settings").c_str()), 0);
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_memory(update, Path("settings").c_str(), "new settings", 12), FK_OK) << fk_last_error();
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  EXPECT_TRUE(os::IsLink(Path("settings") + kit::kKeptOldSuffix));
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_FALSE(os::IsLink(Path("settings")));
  RunRevert(dir_);
  EXPECT_EQ(Outcome(), FK_REVERTED);
  char target[64] = {};
  EXPECT_GT(readlink(Path("settings").c_str(), target, sizeof target - 1), 0) << "not a link";
  EXPECT_STREQ(target, "settings.real");
  EXPECT_EQ(Content("settings.real"), "the settings");
  EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK) << fk_last_error();
}
#endif

// Staging refuses a name the record cannot hold as one line.
TEST_F(LifeTest, StagingRefusesControlCharactersInNames) {
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  std::vector<std::string> names = {"a\tb", "a\nb", "a\rb", "a\x01" "b"};
#ifndef _WIN32
  // A name that is not UTF-8 (a Latin-1 "é"), which the record could name but never read back.
  names.push_back("caf\xE9");
  support::WriteFile(Path("caf\xE9.part"), "x");
  EXPECT_EQ(fk_stage_download(update, Path("b").c_str(), Path("caf\xE9.part").c_str(), nullptr), FK_BAD_ARGUMENT);
  support::RemoveTree(Path("caf\xE9.part"));
#endif
  for (const std::string& name : names) {
    EXPECT_EQ(fk_stage_memory(update, Path(name).c_str(), "x", 1), FK_BAD_ARGUMENT) << name;
    EXPECT_EQ(fk_stage_removal(update, Path(name).c_str()), FK_BAD_ARGUMENT) << name;
  }
  fk_end(update);
  EXPECT_EQ(Snapshot(), Files{});
}

}  // namespace

#ifdef _WIN32
#include <windows.h>
#undef CopyFile  // the system's macro, not support::CopyFile

namespace {

using namespace kit_test;

// An application that loads three of its own libraries and updates them: each old
// version is kept as a copy, since a later start maps it, and the commit waits for
// none; after a revert the old build loads its libraries again, forgetting deletes
// every kept version, and the next update commits.
TEST_F(KitTest, AnApplicationsLoadedLibrariesAreUpdatedRevertedAndForgotten) {
  support::MakeDirectory(Path("plugins"));
  const std::vector<std::string> libraries = {support::Join(Path("plugins"), "core.dll"), Path("lib2.dll"),
                                              Path("lib3.dll")};
  const std::string v1 = support::HelperPath("plugin_v1.dll"), v2 = support::HelperPath("plugin_v2.dll");
  std::vector<HMODULE> loaded;
  auto load = [&](int version) {  // the application runs
    for (const std::string& library : libraries) {
      loaded.push_back(LoadLibraryA(library.c_str()));
      ASSERT_NE(loaded.back(), nullptr) << library;
      auto get = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(loaded.back(), "PluginVersion")));
      ASSERT_NE(get, nullptr);
      EXPECT_EQ(get(), version) << library;
    }
  };
  auto end = [&] {  // the finisher ends it
    for (HMODULE module : loaded) FreeLibrary(module);
    loaded.clear();
  };
  auto update = [&](double* seconds) {
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    for (const std::string& library : libraries)
      EXPECT_EQ(fk_stage_file(update, library.c_str(), v2.c_str()), FK_OK) << fk_last_error();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fk_end(update);
  };
  for (const std::string& library : libraries) support::CopyFile(v1, library);
  load(1);
  double commit = 0;
  update(&commit);
  std::printf("commit with three loaded libraries: %.3f s\n", commit);
  EXPECT_LT(commit, 2.0) << "a loaded library was waited for";
  for (const std::string& library : libraries) EXPECT_FALSE(os::SameFile(library, library + kit::kKeptOldSuffix));
  end();
  ApplyUpdate(Manifest());
  load(2);
  EXPECT_EQ(Outcome(), FK_APPLIED);
  kit::StageRevert(dir_);
  end();
  ApplyUpdate(Manifest());
  load(1);
  EXPECT_EQ(Outcome(), FK_REVERTED);
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  for (const std::string& library : libraries) EXPECT_FALSE(support::Exists(library + kit::kKeptOldSuffix));
  update(nullptr);
  end();
}

// A kept version that cannot be deleted when the update is confirmed (mapped, or held
// by a scanner) is named, put aside where it can be renamed, and never stands in the
// way of the next update; a later start deletes it.
TEST_F(KitTest, AKeptVersionThatCannotGoIsNamedAndPutAside) {
  const std::string library = Path("lib.dll");
  support::CopyFile(support::HelperPath("plugin_v1.dll"), library);
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_file(update, library.c_str(), support::HelperPath("plugin_v2.dll").c_str()), FK_OK);
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  ApplyUpdate(Manifest());
  ASSERT_EQ(Outcome(), FK_APPLIED);
  const std::string kept = library + kit::kKeptOldSuffix;
  HMODULE mapped = LoadLibraryA(kept.c_str());  // maps it: it can be renamed, not deleted
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(fk_confirm(dir_.c_str()), FK_FAILED);
  EXPECT_NE(std::string(fk_last_error()).find(kept), std::string::npos) << fk_last_error();
  EXPECT_FALSE(support::Exists(kept)) << "still in the way";
  EXPECT_EQ(Outcome(), FK_NONE);
  update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_file(update, library.c_str(), support::HelperPath("plugin_v1.dll").c_str()), FK_OK);
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  FreeLibrary(mapped);
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK) << fk_last_error();
  for (const auto& file : Snapshot()) EXPECT_EQ(file.first.find('~'), std::string::npos) << "left: " << file.first;
}

// A kept version held without delete sharing at fk_confirm cannot even be renamed: it is
// named, listed by its own name, and the first start after its holder let go deletes it.
TEST_F(KitTest, AKeptVersionHeldAtTheConfirmGoesAtALaterStart) {
  Install("data", "old data");
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_memory(update, Path("data").c_str(), "new data", 8), FK_OK);
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  ApplyUpdate(Manifest());
  ASSERT_EQ(Outcome(), FK_APPLIED);
  const std::string kept = Path("data") + kit::kKeptOldSuffix;
  {
    support::HeldFile held(kept);
    EXPECT_EQ(fk_confirm(dir_.c_str()), FK_FAILED);
    EXPECT_NE(std::string(fk_last_error()).find(kept), std::string::npos) << fk_last_error();
    EXPECT_EQ(Outcome(), FK_NONE);
  }
  EXPECT_EQ(Outcome(), FK_NONE);
  EXPECT_EQ(Installed(), (Files{{"data", "new data"}}));
}

}  // namespace
#endif
