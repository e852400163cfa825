// Every run of the transaction again with the N-th platform file call failing, and
// again with the run stopped dead after the N-th call, for N = 1, 2, ... until no
// call is reached. After each run: every file holds its old or its new content,
// never a mix, and nothing is lost.
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>

#include "os/os.h"
#include "support/fault_seam.h"
#include "support/transaction_fixture.h"

namespace {

using support::TransactionTest;

constexpr const char* kNone = nullptr;

struct FileSpec {
  const char* name;
  const char* target;  // the content of each copy before the run; kNone: absent
  const char* staged;
  const char* backup;
  bool directory = false;  // the target is a directory holding a file "inside"
  // The content that a rollback keeps: the target's, or the backup's where the
  // backup copy is the only copy left by an interrupted run.
  const char* old() const { return target ? target : backup; }
};

struct Scenario {
  const char* name;
  std::vector<FileSpec> files;
  std::vector<std::string> lines;  // "0=" or "1=" and a name in the directory
  std::vector<std::string> directories;
};

const Scenario kScenarios[] = {
    {"OneReplaced", {{"a", "old a", "new a", kNone}}, {"0=a"}, {}},
    {"ReplacedAddedReplaced",
     {{"a", "old a", "new a", kNone}, {"b", kNone, "new b", kNone}, {"c", "old c", "new c", kNone}},
     {"0=a", "0=b", "0=c"}, {}},
    {"UnstagedAndStaleBackup",
     {{"a", "old a", "new a", kNone}, {"u", "kept u", kNone, kNone}, {"s", "old s", "new s", "stale s"}},
     {"0=a", "0=u", "0=s"}, {}},
    {"DuplicatesAndADirectory",
     {{"a", "old a", "new a", kNone}, {"b", "old b", "new b", kNone}},
     {"0=a", "1=d", "0=a", "0=b", "0=b"}, {"d"}},
    {"OnlyCopyOfAnInterruptedRun",
     {{"o", kNone, "new o", "old o"}, {"a", "old a", "new a", kNone}},
     {"0=o", "0=a"}, {}},
    {"LeftoversBesideUnstagedEntries",
     {{"a", "old a", "new a", kNone}, {"u", "current u", kNone, "leftover u"}, {"o", kNone, kNone, "only o"},
      {"c", "old c", "new c", kNone}},
     {"0=a", "0=u", "0=o", "0=c"}, {}},
    {"ADirectoryAsATarget",
     {{"a", "old a", "new a", kNone}, {"d", kNone, "new d", kNone, true}, {"c", "old c", "new c", kNone}},
     {"0=a", "0=d", "0=c"}, {}},
    {"SixMixed",
     {{"a", "old a", "new a", kNone}, {"b", kNone, "new b", kNone}, {"u", "kept u", kNone, kNone},
      {"s", "old s", "new s", "stale s"}, {"c", "old c", "new c", kNone}},
     {"0=a", "0=b", "0=u", "0=s", "1=d", "0=c"}, {"d"}},
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class FaultLoopTest : public TransactionTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  void Lay(const Scenario& s, bool interrupted = false) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    for (const FileSpec& f : s.files) {
      if (interrupted && f.staged && f.target && !f.backup) {
        Install(f.name, f.staged);  // an interrupted run swapped this one
        Back(f.name, f.target);
        continue;
      }
      if (f.directory) {
        support::MakeDirectory(Path(f.name));
        support::WriteFile(Path(f.name) + os::kPathDelimiter + "inside", "kept");
      }
      if (f.target) Install(f.name, f.target);
      if (f.staged) Stage(f.name, f.staged);
      if (f.backup) Back(f.name, f.backup);
    }
    for (const std::string& d : s.directories) support::MakeDirectory(Path(d));
    WriteLines(s);
    initial_ = Snapshot();
  }
  void WriteLines(const Scenario& s) {
    std::vector<std::string> lines;
    for (const std::string& l : s.lines) lines.push_back(l.substr(0, 2) + Path(l.substr(2)));
    WriteManifest(lines);
  }
  std::string Read(const std::string& name) const { return support::ReadFile(Path(name)); }
  bool Is(const std::string& name, const char* content) const {
    return content ? Read(name) == content : !support::Exists(Path(name));
  }
  bool WentThrough(const Scenario& s) const {
    for (const FileSpec& f : s.files)
      if (f.staged && !Is(f.name, f.staged)) return false;
    return true;
  }
  bool DirectoryKept(const FileSpec& f) const {
    return support::IsDirectory(Path(f.name)) &&
           support::ReadFile(Path(f.name) + os::kPathDelimiter + "inside") == "kept";
  }
  // The state after a run that may have been cut short by faults: the new version
  // in place, or every old version in place or still in its backup copy.
  // Returns how many entries are not clean (the old version not in place, or a copy
  // left but for a staged copy: a rollback that could not put a backup back keeps them
  // all, so that the files say it is unfinished).
  // A restore run judges by the files alone, so it may put a leftover backup back
  // over an unstaged file.
  int CheckNothingLost(const Scenario& s, bool restoring) {
    if (Snapshot() == initial_) return 0;  // not started: nothing touched
    const bool through = WentThrough(s);
    int unclean = 0;
    for (const FileSpec& f : s.files) {
      SCOPED_TRACE(f.name);
      const std::string up = std::string(f.name) + kStagedSuffix, bf = std::string(f.name) + kBackupSuffix;
      if (f.directory) {
        EXPECT_TRUE(DirectoryKept(f)) << "a directory is never moved";
        EXPECT_TRUE(Is(bf, kNone));
        EXPECT_TRUE(Is(up, kNone) || Is(up, f.staged));
      } else if (!f.staged && restoring) {
        EXPECT_TRUE(Is(f.name, f.target) || Is(f.name, f.backup));
        EXPECT_TRUE(!f.backup || Is(f.name, f.backup) || Is(bf, f.backup)) << "the backup is lost";
      } else if (!f.staged) {
        // Its leftover backup is deleted only beside its target, by a purge.
        EXPECT_TRUE(Is(f.name, f.target)) << "an unstaged file is never changed";
        EXPECT_TRUE(Is(bf, f.backup) || (Is(bf, kNone) && f.target));
      } else if (through) {
        EXPECT_TRUE(Is(up, kNone));
        EXPECT_TRUE(Is(bf, kNone) || Is(bf, f.old())) << "a leftover backup is the old version";
        unclean += !Is(bf, kNone);
      } else if (f.old()) {
        EXPECT_TRUE(Is(f.name, f.old()) || Is(bf, f.old())) << "the old version is lost";
        EXPECT_TRUE(Is(up, kNone) || Is(up, f.staged));
        const bool stale_left = f.target && f.backup && Is(bf, f.backup);
        unclean += !Is(f.name, f.old()) || (!Is(bf, kNone) && !stale_left);
      } else {
        EXPECT_TRUE(Is(f.name, kNone) || Is(f.name, f.staged)) << "an added file stays or goes";
      }
    }
    // Staged copies left with no backup astray: the one fault stopped their deletion.
    return unclean > 0 ? unclean : int(StagedCopiesLeft(s) > 0);
  }
  int StagedCopiesLeft(const Scenario& s) const {
    int left = 0;
    for (const FileSpec& f : s.files) left += f.staged && Is(std::string(f.name) + kStagedSuffix, f.staged);
    return left;
  }
  // Runs `operation` once for each fault position until no fault is reached.
  int LoopFaults(void (*operation)(const std::string&), bool interrupted,
                 std::function<bool(const seam::Call&)> (*plan)(int), bool once) {
    int positions = 0;
    for (int n = 1;; ++n, ++positions) {
      Lay(GetParam(), interrupted);
      int failed;
      {
        seam::ScopedSeam seam(plan(n));
        try {
          operation(Manifest());
        } catch (const std::runtime_error&) {
          EXPECT_EQ(Snapshot(), initial_) << "a manifest that cannot be read touches nothing";
        }
        failed = seam.failed();
      }
      if (failed == 0) return positions;
      SCOPED_TRACE("fault at call " + std::to_string(n) + (once ? " only" : " and after"));
      const int unclean = CheckNothingLost(GetParam(), interrupted);
      if (once) {
        EXPECT_LE(unclean, 1) << "one fault leaves at most one entry unclean";
      }
      if (HasFailure()) return positions;
    }
  }
  // The documented recovery: with a staged copy left the update never finished,
  // so the files that were staged are listed again and the finisher restores (started
  // without arguments); with none left the files are whole and the leftover backups
  // of the listed files go.
  void Recover(const Scenario& s) {
    bool staged_left = false;
    for (const FileSpec& f : s.files) staged_left |= support::Exists(Path(f.name) + kStagedSuffix);
    if (staged_left) {
      std::vector<std::string> lines;
      for (const FileSpec& f : s.files)
        if (f.staged) lines.push_back("0=" + Path(f.name));
      WriteManifest(lines);
      RestoreFromManifest(Manifest());
      support::RemoveTree(Manifest());
    } else {
      for (const FileSpec& f : s.files)
        if (support::Exists(Path(f.name))) support::RemoveTree(Path(f.name) + kBackupSuffix);
    }
  }
  // Stops the run dead after call N, N = 0, 1, ... until the run ends first: from
  // then on the seam performs nothing. `fail` fails calls besides. After each stop:
  // no version is lost and every target that was there is there, whole; then the
  // main application recovers as documented, and all is old, or all new when
  // every swap had gone through.
  int LoopCrashes(const seam::Plan& fail) {
    const Scenario& s = GetParam();
    for (int n = 0;; ++n) {
      Lay(s);
      auto crashed = std::make_shared<bool>(false);
      {
        seam::ScopedSeam seam([&](const seam::Call& call) {
          if (call.index > n) return *crashed = true;
          return fail && fail(call);
        });
        try {
          ApplyUpdate(Manifest());
        } catch (const std::runtime_error&) {
        }
      }
      if (!*crashed) return n;
      SCOPED_TRACE("stopped after call " + std::to_string(n));
      CheckCrashLeftVersions(s);

      Recover(s);
      CheckRecovered(s, WentThroughBefore(s));
      if (HasFailure()) return n;
    }
  }
  // Every replaced file's old version is back at its name: a rollback may throw the
  // new versions away from here on.
  bool AllOldInPlace(const Scenario& s) const {
    for (const FileSpec& f : s.files)
      if (f.staged && f.old() && !OldInPlace(f)) return false;
    return true;
  }
  // The old version at its name; or, for a file whose only copy is a backup left by an
  // interrupted run, that backup as it was, the name still free.
  bool OldInPlace(const FileSpec& f) const {
    const bool only_copy_kept = !f.target && f.backup && Is(f.name, kNone) &&
                                Is(std::string(f.name) + kBackupSuffix, f.backup);
    return Is(f.name, f.old()) || only_copy_kept;
  }
  void CheckCrashLeftVersions(const Scenario& s) {
    swapped_all_ = WentThrough(s);
    const bool rolled_back = AllOldInPlace(s);
    bool staged_left = false;
    for (const FileSpec& f : s.files) staged_left |= f.staged && Is(std::string(f.name) + kStagedSuffix, f.staged);
    // What the recovery goes by: unfinished, a staged copy is left.
    EXPECT_TRUE(staged_left || rolled_back || swapped_all_) << "mixed files, and no staged copy tells";
    for (const FileSpec& f : s.files) {
      SCOPED_TRACE(f.name);
      const std::string up = std::string(f.name) + kStagedSuffix, bf = std::string(f.name) + kBackupSuffix;
      if (f.directory) {
        EXPECT_TRUE(DirectoryKept(f));
        continue;
      }
      // A rollback replaces a new version once the old one is back at its name.
      const bool put_back = f.old() ? OldInPlace(f) : rolled_back;
      if (f.staged && !put_back) {
        EXPECT_TRUE(Is(f.name, f.staged) || Is(up, f.staged)) << "the new version is lost";
      }
      if (f.old() && !swapped_all_) {
        EXPECT_TRUE(Is(f.name, f.old()) || Is(bf, f.old())) << "the old version is lost";
      }
      if (f.target && f.staged) {
        EXPECT_TRUE(Is(f.name, f.target) || Is(f.name, f.staged)) << "the target's name went missing";
      }
    }
  }
  bool WentThroughBefore(const Scenario&) const { return swapped_all_; }
  void CheckRecovered(const Scenario& s, bool swapped_all) {
    for (const FileSpec& f : s.files) {
      SCOPED_TRACE(f.name);
      const std::string up = std::string(f.name) + kStagedSuffix, bf = std::string(f.name) + kBackupSuffix;
      if (f.directory) {
        EXPECT_TRUE(DirectoryKept(f));
        EXPECT_TRUE(Is(up, kNone));
        continue;
      }
      if (!f.staged) {  // not listed again: as it was, but for a purge beside its target
        EXPECT_TRUE(Is(f.name, f.target));
        EXPECT_TRUE(Is(bf, f.backup) || (Is(bf, kNone) && f.target));
        continue;
      }
      const char* expected = swapped_all ? f.staged : f.old();
      if (swapped_all) EXPECT_TRUE(Is(f.name, expected));
      else if (f.old()) EXPECT_TRUE(OldInPlace(f));
      else EXPECT_TRUE(Is(f.name, kNone) || Is(f.name, f.staged)) << "an added file stays or goes";
      EXPECT_TRUE(Is(up, kNone));
      const bool stale_kept = f.target && f.backup && !swapped_all;  // there before the run
      const bool only_copy = !f.target && Is(f.name, kNone);  // a backup whose file is absent stays
      EXPECT_TRUE(Is(bf, kNone) || ((stale_kept || only_copy) && Is(bf, f.backup)));
    }
  }
  std::map<std::string, std::string> initial_;
  bool swapped_all_ = false;
};

TEST_P(FaultLoopTest, ApplyUpdateWithTheNthCallFailing) {
  const int once = LoopFaults(ApplyUpdate, false, seam::FailNth, true);
  const int after = LoopFaults(ApplyUpdate, false, seam::FailFromNth, false);
  std::printf("fault positions tried: %d once, %d from there on\n", once, after);
  EXPECT_GT(once, 0);
}

TEST_P(FaultLoopTest, RestoreFromManifestWithTheNthCallFailing) {
  const int once = LoopFaults(RestoreFromManifest, true, seam::FailNth, true);
  const int after = LoopFaults(RestoreFromManifest, true, seam::FailFromNth, false);
  std::printf("fault positions tried: %d once, %d from there on\n", once, after);
  EXPECT_GT(once, 0);
}

TEST_P(FaultLoopTest, ACrashAfterAnyCallLosesNothingAndRecovers) {
  std::printf("crash positions tried: %d\n", LoopCrashes(nullptr));
}

// The double fault: the swap of the last replaced file fails, and the run is stopped
// after each call of the rollback in turn (and of the swaps before it).
TEST_P(FaultLoopTest, ACrashInsideARollbackLeavesAllOld) {
  const FileSpec* last = nullptr;
  for (const FileSpec& f : GetParam().files)
    if (f.target && f.staged) last = &f;
  ASSERT_NE(last, nullptr);
  std::printf("double-fault positions tried: %d\n", LoopCrashes(seam::FailMovesOf(Path(last->name))));
}

// A rollback whose put-back fails: the swap of the last replaced file fails, and so
// does the N-th call (alone, or with every later one). Afterwards every file is old
// or a staged copy is left, so that the recovery finds the rollback unfinished; the
// documented recovery then ends all old.
TEST_P(FaultLoopTest, APutBackThatFailsLeavesAStagedCopy) {
  const Scenario& s = GetParam();
  const FileSpec* last = nullptr;
  for (const FileSpec& f : s.files)
    if (f.target && f.staged) last = &f;
  ASSERT_NE(last, nullptr);
  const seam::Plan swap_fails = seam::FailMovesOf(Path(last->name));
  int positions = 0;
  for (const bool once : {true, false}) {
    for (int n = 1;; ++n, ++positions) {
      Lay(s);
      int calls;
      {
        const seam::Plan nth = once ? seam::FailNth(n) : seam::FailFromNth(n);
        seam::ScopedSeam seam([&](const seam::Call& call) { return swap_fails(call) || nth(call); });
        try {
          ApplyUpdate(Manifest());
        } catch (const std::runtime_error&) {
        }
        calls = seam.calls();
      }
      if (calls < n) break;
      SCOPED_TRACE("fault at call " + std::to_string(n) + (once ? " only" : " and after"));
      CheckCrashLeftVersions(s);
      EXPECT_FALSE(swapped_all_);
      Recover(s);
      CheckRecovered(s, false);
      if (HasFailure()) return;
    }
  }
  std::printf("put-back fault positions tried: %d\n", positions);
}

INSTANTIATE_TEST_SUITE_P(Manifests, FaultLoopTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
