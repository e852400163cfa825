// The main application's half through the kit's C interface: staging, commit, the
// outcome after each thing the finisher may have done, recovery, and crashes.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "common/common.h"
#include "kit/finisher_kit.h"
#include "os/os.h"
#include "support/fault_seam.h"
#include "support/transaction_fixture.h"

namespace {

using Files = std::map<std::string, std::string>;

class KitTest : public support::TransactionTest {
 protected:
  // Stages a new "a", an added "b" and, from a file, a new "c"; commits.
  void StageUpdate() {
    Install("a", "old a");
    Install("c", "old c");
    support::WriteFile(Path("c.source"), "new c");
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, Path("a").c_str(), "new a", 5), FK_OK);
    EXPECT_EQ(fk_stage_memory(update, Path("b").c_str(), "new b", 5), FK_OK);
    EXPECT_EQ(fk_stage_file(update, Path("c").c_str(), Path("c.source").c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    fk_end(update);
    support::RemoveTree(Path("c.source"));
  }
  int Outcome(std::string* differing = nullptr) {
    int outcome = -1;
    char names[4096];
    EXPECT_EQ(fk_outcome(dir_.c_str(), &outcome, names, sizeof names), FK_OK) << fk_last_error();
    if (differing) *differing = names;
    return outcome;
  }
  int Recover() {
    int outcome = -1;
    EXPECT_EQ(fk_recover(dir_.c_str(), "app", 1, &outcome), FK_OK) << fk_last_error();
    return outcome;
  }
  Files Installed() const {  // the files, without the kit's record
    Files files = Snapshot();
    files.erase("~update.kit");
    return files;
  }
  const Files kOld = {{"a", "old a"}, {"c", "old c"}};
  const Files kNew = {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}};
};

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
  EXPECT_NE(std::string(fk_last_error()).find("pending"), std::string::npos);
}

// What the restarted program learns after each thing the finisher does.
TEST_F(KitTest, TellsAppliedRolledBackAndNone) {
  StageUpdate();
  ApplyUpdate(Manifest());
  EXPECT_EQ(Installed(), kNew);
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK);
  EXPECT_EQ(Outcome(), FK_NONE);
  EXPECT_EQ(Snapshot(), kNew);

  support::RemoveTree(Path("b"));
  StageUpdate();
  {
    seam::ScopedSeam seam(seam::FailMovesOf(Path("c")));
    ApplyUpdate(Manifest());
  }
  Files rolled_back = kOld;
  rolled_back["b"] = "new b";  // an added file stays
  EXPECT_EQ(Installed(), rolled_back);
  EXPECT_EQ(Outcome(), FK_ROLLED_BACK);
}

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

// A run stopped anywhere in the finisher's transaction, then recovered by the kit:
// all old, or all new where every swap had gone through, and no copy left.
TEST_F(KitTest, RecoversAfterACrashAtAnyPointOfTheTransaction) {
  int positions = 0;
  for (int n = 0;; ++n) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    StageUpdate();
    auto crashed = std::make_shared<bool>(false);
    {
      seam::ScopedSeam seam([&](const seam::Call& call) { return call.index > n && (*crashed = true); });
      try {
        ApplyUpdate(Manifest());
      } catch (const std::runtime_error&) {  // the manifest could not be read
      }
    }
    if (!*crashed) break;
    ++positions;
    SCOPED_TRACE("stopped after call " + std::to_string(n));
    const bool all_new = Content("a") == "new a" && Content("c") == "new c";
    std::string differing;
    const int outcome = Outcome(&differing);
    EXPECT_TRUE(outcome == FK_INTERRUPTED || outcome == FK_APPLIED) << outcome;
    if (outcome == FK_INTERRUPTED) {
      EXPECT_EQ(Recover(), all_new ? FK_APPLIED : FK_ROLLED_BACK);
    }
    Files expected = all_new ? kNew : kOld;
    if (!all_new && support::Exists(Path("b"))) expected["b"] = "new b";  // an added file may stay
    EXPECT_EQ(Installed(), expected);
    if (HasFailure()) return;
  }
  std::printf("kit recovery after the finisher stopped: %d positions\n", positions);
  EXPECT_GT(positions, 5);
}

// The kit's own calls stopped anywhere: the installed files are never touched, and
// the next start clears the partial stage.
TEST_F(KitTest, ACrashWhileStagingLeavesTheInstalledFilesAndIsCleanedUp) {
  int positions = 0;
  for (int n = 0;; ++n) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    Install("a", "old a");
    Install("c", "old c");
    auto crashed = std::make_shared<bool>(false);
    {
      seam::ScopedSeam seam([&](const seam::Call& call) { return call.index > n && (*crashed = true); });
      if (fk_update* update = fk_begin(dir_.c_str())) {
        fk_stage_memory(update, Path("a").c_str(), "new a", 5);
        fk_stage_memory(update, Path("b").c_str(), "new b", 5);
        fk_stage_memory(update, Path("c").c_str(), "new c", 5);
        fk_commit(update);
        fk_end(update);
      }
    }
    if (!*crashed) break;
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
