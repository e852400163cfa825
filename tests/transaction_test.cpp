#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "os/os.h"
#include "support/fault_seam.h"
#include "support/transaction_fixture.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

using support::TransactionTest;
using Names = std::vector<std::string>;

TEST_F(TransactionTest, NoManifestChangesNothing) {
  Install("a", "old");
  Stage("a", "new");
  Back("b", "backup");
  const auto before = Snapshot();
  ApplyUpdate(Manifest());
  EXPECT_EQ(Snapshot(), before);
  RestoreFromManifest(Manifest());
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(TransactionTest, AnEmptyManifestIsDeletedAndNothingElseChanges) {
  Install("a", "old");
  Stage("a", "new");
  const auto untouched = Snapshot();
  WriteManifest({});
  ApplyUpdate(Manifest());
  EXPECT_EQ(Snapshot(), untouched);
}

TEST_F(TransactionTest, OneEntryIsSwappedAndItsBackupDeleted) {
  Install("core.dll", "old");
  Stage("core.dll", "new");
  WriteManifest({Line("core.dll")});
  ApplyUpdate(Manifest());
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"core.dll", "new"}}));
}

TEST_F(TransactionTest, SeveralFilesWithAnAddedOneAnUnstagedOneAndADirectory) {
  Install("a.dll", "old a");
  Stage("a.dll", "new a");
  Stage("added.dll", "new added");        // the update adds this file
  Install("unstaged.dll", "unstaged");    // listed without a staged copy: left alone...
  Back("unstaged.dll", "old backup");     // ...but its backup copy is purged
  Install("b.dll", "old b");
  Stage("b.dll", "new b");
  support::MakeDirectory(Path("Plugins"));  // directory entries are ignored on success
  WriteManifest({Line("a.dll"), Line("added.dll"), Line("unstaged.dll"), "1=" + Path("Plugins"),
                 Line("b.dll")});
  ApplyUpdate(Manifest());
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"Plugins/", "<dir>"},
                                                            {"a.dll", "new a"},
                                                            {"added.dll", "new added"},
                                                            {"b.dll", "new b"},
                                                            {"unstaged.dll", "unstaged"}}));
}

// The second of three swaps fails as it does when its target is held open: the
// target cannot become the backup, so the staged copy cannot take its name.
struct RollbackCase {
  const char* name;
  bool first_is_added;
};
void PrintTo(const RollbackCase& c, std::ostream* out) { *out << c.name; }

class RollbackTest : public TransactionTest, public ::testing::WithParamInterface<RollbackCase> {
 protected:
  void Prepare() {
    if (!GetParam().first_is_added) Install("one", "old 1");
    Stage("one", "new 1");
    Install("two", "old 2");
    Stage("two", "new 2");
    Install("three", "old 3");
    Stage("three", "new 3");
    WriteManifest({Line("one"), Line("two"), Line("three")});
  }
  void ExpectRolledBack() {
    auto expected = std::map<std::string, std::string>{{"one", "old 1"}, {"two", "old 2"}, {"three", "old 3"}};
    if (GetParam().first_is_added) expected["one"] = "new 1";  // an added file stays
    EXPECT_EQ(Snapshot(), expected);
  }
};

TEST_P(RollbackTest, ThroughTheSeam) {
  Prepare();
  {
    seam::ScopedSeam seam(seam::FailMovesOf(Path("two")));
    ApplyUpdate(Manifest());
    EXPECT_GE(seam.failed(), 1);
  }
  ExpectRolledBack();
}

// Another process holds the target for good: each try finds it busy, the wait for it
// ends, and the update rolls back.
TEST_P(RollbackTest, WhileTheTargetStaysBusy) {
  Prepare();
  {
    seam::ScopedSeam seam(nullptr, seam::FailMovesOf(Path("two")));
    ApplyUpdate(Manifest());
    EXPECT_EQ(seam.paused_ms(), os::kBusyWaitMs) << "one call waited, and only so long";
  }
  ExpectRolledBack();
}

#ifdef _WIN32
TEST_P(RollbackTest, WithTheTargetHeldOpenByAnotherProcess) {
  Prepare();
  {
    support::HeldFile held(Path("two"));
    ApplyUpdate(Manifest());
  }
  ExpectRolledBack();
}
#endif

#ifdef _WIN32
// A scanner's moment: the second target is held for about 2 s, and the wait for it
// lets the update through.
// The same for a holder that shares everything (an indexer, a sync client): the system
// then refuses the replacing move with a plain access denial, which is waited out too.
TEST_F(TransactionTest, ATargetHeldForTwoSecondsIsSwappedOnceFree) {
  for (const support::Sharing sharing : {support::Sharing::kNone, support::Sharing::kAll}) {
    SCOPED_TRACE(sharing == support::Sharing::kAll ? "held sharing all" : "held sharing nothing");
    for (const char* name : {"one", "two", "three"}) {
      Install(name, std::string("old ") + name);
      Stage(name, std::string("new ") + name);
    }
    WriteManifest({Line("one"), Line("two"), Line("three")});
    support::HeldFile held(Path("two"), 2000, sharing);
    ApplyUpdate(Manifest());
    EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{
                              {"one", "new one"}, {"three", "new three"}, {"two", "new two"}}));
  }
}

// A scanner that holds a file without sharing for 12 s (endpoint protection does): the
// wait before the first swap lets the update through. Held for good, the update rolls
// back after that wait and one swap's wait.
TEST_F(TransactionTest, ATargetHeldForTwelveSecondsIsUpdatedAndOneHeldForGoodRollsBack) {
  for (const unsigned hold_ms : {12000u, 120000u}) {
    SCOPED_TRACE(hold_ms);
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    for (const char* name : {"one", "two"}) {
      Install(name, std::string("old ") + name);
      Stage(name, std::string("new ") + name);
    }
    WriteManifest({Line("one"), Line("two")});
    double seconds;
    {
      support::HeldFile held(Path("two"), hold_ms);
      const auto start = std::chrono::steady_clock::now();
      ApplyUpdate(Manifest());
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const char* version = hold_ms == 12000 ? "new " : "old ";
    EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"one", std::string(version) + "one"},
                                                              {"two", std::string(version) + "two"}}));
    std::printf("held %u ms: the run took %.1f s\n", hold_ms, seconds);
    if (hold_ms == 12000) {
      EXPECT_GT(seconds, 11.0);
      EXPECT_LT(seconds, 16.0);
    } else {
      EXPECT_LT(seconds, 30.0 + 5.0 + 3.0);
    }
  }
}

TEST_F(TransactionTest, ATargetHeldSharingAllForTheWholeRunRollsBackWithinTheWait) {
  for (const char* name : {"one", "two", "three"}) {
    Install(name, std::string("old ") + name);
    Stage(name, std::string("new ") + name);
  }
  WriteManifest({Line("one"), Line("two"), Line("three")});
  double seconds;
  {
    support::HeldFile held(Path("two"), 120000, support::Sharing::kAll);
    const auto start = std::chrono::steady_clock::now();
    ApplyUpdate(Manifest());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }  // a deleted name of a file held open goes with its holder's handle (before Windows 10)
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{
                            {"one", "old one"}, {"three", "old three"}, {"two", "old two"}}));
  EXPECT_LT(seconds, 8.0) << "one wait of 5 s for the held file";
}

// A manifest held sharing reading and writing only can be read but not deleted at once:
// the update goes on, and the manifest is deleted once let go, later in the run.
TEST_F(TransactionTest, AManifestThatCannotBeDeletedAtOnceIsDeletedLaterInTheRun) {
  Install("a", "old a");
  Stage("a", "new a");
  WriteManifest({Line("a")});
  {
    support::HeldFile held(Manifest(), 7000, support::Sharing::kReadWrite);
    ApplyUpdate(Manifest());
  }
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"a", "new a"}}));
}

// A put-back that fails: the first file is held sharing all once it is new, the second
// file's swap fails. The rollback cannot put the first one's backup back, so it keeps
// the staged copies: the files say the rollback is unfinished, and the documented
// recovery, once the holder lets go, ends all old.
TEST_F(TransactionTest, APutBackThatFailsKeepsTheStagedCopiesUntilTheRecovery) {
  for (const char* name : {"one", "two"}) {
    Install(name, std::string("old ") + name);
    Stage(name, std::string("new ") + name);
  }
  WriteManifest({Line("one"), Line("two")});
  {
    support::HeldFile one(Path("one"), 120000, support::Sharing::kAll, "new one");
    support::HeldFile two(Path("two"));
    ApplyUpdate(Manifest());
    EXPECT_TRUE(one.Holding()) << "the first file was not held once new";
    const bool all_old = Content("one") == "old one" && Content("two") == "old two";
    EXPECT_TRUE(all_old || support::Exists(Path("two") + kStagedSuffix)) << "mixed, and no staged copy says so";
    EXPECT_EQ(Content("one.~bf"), "old one");
  }
  WriteManifest({Line("one"), Line("two")});
  RestoreFromManifest(Manifest());
  support::RemoveTree(Manifest());
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"one", "old one"}, {"two", "old two"}}));
}

TEST_F(TransactionTest, AManifestHeldForTwoSecondsIsReadOnceFree) {
  Install("a", "old a");
  Stage("a", "new a");
  WriteManifest({Line("a")});
  support::HeldFile held(Manifest(), 2000);
  ApplyUpdate(Manifest());
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"a", "new a"}}));
}
#endif

INSTANTIATE_TEST_SUITE_P(Cases, RollbackTest,
                         ::testing::Values(RollbackCase{"FirstReplaced", false},
                                           RollbackCase{"FirstAdded", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransactionTest, RestoreFromManifestPutsBackupsBackAndKeepsTheManifest) {
  Install("a", "new a");
  Back("a", "old a");
  Stage("b", "never applied");
  Install("c", "c");  // no backup: stays
  WriteManifest({Line("a"), Line("b"), Line("c")});
  RestoreFromManifest(Manifest());
  auto expected = std::map<std::string, std::string>{{"a", "old a"}, {"c", "c"}};
  expected[kManifestName] = support::ReadFile(Manifest());
  EXPECT_EQ(Snapshot(), expected);
}

TEST_F(TransactionTest, DirectoryEntriesRemoveOnlyEmptyDirectoriesChildFirstFails) {
  // Sorted, the parent comes first and fails while it still holds the child.
  support::MakeDirectory(Path("Plugins"));
  support::MakeDirectory(Path("Plugins") + os::kPathDelimiter + "Sub");
  support::MakeDirectory(Path("Full"));
  support::WriteFile(Path("Full") + os::kPathDelimiter + "keep", "kept");
  WriteManifest({"1=" + Path("Plugins") + os::kPathDelimiter + "Sub", "1=" + Path("Plugins"),
                 "=" + Path("Full")});
  RestoreFromManifest(Manifest());
  EXPECT_TRUE(support::IsDirectory(Path("Plugins")));
  EXPECT_FALSE(support::Exists(Path("Plugins") + os::kPathDelimiter + "Sub"));
  EXPECT_EQ(support::ReadFile(Path("Full") + os::kPathDelimiter + "keep"), "kept");
}

// A backup copy left by an earlier run.
struct LeftoverCase {
  const char* name;
  bool target_exists;
  bool later_entry_fails;
  std::map<std::string, std::string> after;
};
void PrintTo(const LeftoverCase& c, std::ostream* out) { *out << c.name; }

class LeftoverBackupTest : public TransactionTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverBackupTest, IsDroppedWhenStaleAndKeptWhenTheOnlyCopy) {
  const LeftoverCase& c = GetParam();
  if (c.target_exists) Install("a", "current");
  Back("a", "leftover");
  Stage("a", "new");
  Install("b", "old b");
  Stage("b", "new b");
  WriteManifest({Line("a"), Line("b")});
  {
    seam::ScopedSeam seam(seam::FailMovesOf(c.later_entry_fails ? Path("b") + kStagedSuffix : ""));
    ApplyUpdate(Manifest());
  }
  EXPECT_EQ(Snapshot(), c.after);
}

// The update fails before it reaches the entry with the leftover backup copy.
TEST_F(TransactionTest, ARollbackNeverPutsAnEarlierRunsBackupOverTheTarget) {
  Install("a", "old a");
  Stage("a", "new a");
  Install("b", "current");
  Back("b", "leftover");
  Stage("b", "new b");
  WriteManifest({Line("a"), Line("b")});
  {
    seam::ScopedSeam seam(seam::FailMovesOf(Path("a") + kStagedSuffix));
    ApplyUpdate(Manifest());
  }
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{
                            {"a", "old a"}, {"b", "current"}, {"b.~bf", "leftover"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftoverBackupTest,
    ::testing::Values(
        LeftoverCase{"StaleBackupOfAnExistingTarget", true, false, {{"a", "new"}, {"b", "new b"}}},
        LeftoverCase{"StaleBackupThenRollback", true, true, {{"a", "current"}, {"b", "old b"}}},
        LeftoverCase{"OnlyCopyOfAMissingTarget", false, false, {{"a", "new"}, {"b", "new b"}}},
        LeftoverCase{"OnlyCopyThenRollback", false, true, {{"a", "leftover"}, {"b", "old b"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes the manifest exist yet refuse to open: a socket file here, a file held
// open without sharing by another process on Windows.
class UnopenableManifestTest : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    Install("a", "old");
    Stage("a", "new");
    Back("b", "backup");
#ifdef _WIN32
    WriteManifest({Line("a"), Line("b")});
    held_.reset(new support::HeldFile(Manifest()));
#else
    socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    Manifest().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << Manifest();
#endif
    before_ = Snapshot();
  }
  void TearDown() override {
    held_.reset();
#ifndef _WIN32
    close(socket_);
#endif
    TransactionTest::TearDown();
  }
  void ExpectOpenFailure(void (*operation)(const std::string&)) {
    try {
      operation(Manifest());
      ADD_FAILURE() << "no failure raised";
    } catch (const std::runtime_error& failure) {
      const std::string prefix = "Cannot open file \"" + Manifest() + "\". ";
      EXPECT_EQ(std::string(failure.what()).substr(0, prefix.size()), prefix);
    }
    EXPECT_EQ(Snapshot(), before_) << "nothing is touched and the manifest is kept";
  }
  std::unique_ptr<support::HeldFile> held_;
  int socket_ = -1;
  std::map<std::string, std::string> before_;
};

TEST_F(UnopenableManifestTest, ApplyUpdateRaisesAndTouchesNothing) { ExpectOpenFailure(ApplyUpdate); }
TEST_F(UnopenableManifestTest, RestoreFromManifestRaisesAndTouchesNothing) {
  ExpectOpenFailure(RestoreFromManifest);
}

// A plan that finds the calls of `plan` busy `times` times, then lets them through.
seam::Plan BusyFor(int times, seam::Plan plan) {
  auto left = std::make_shared<int>(times);
  return [=](const seam::Call& call) { return plan(call) && (*left)-- > 0; };
}

// Every file of a large update held for good, and every copy too: the waits of the
// whole run, swaps and rollback, stay within the run's one budget, and nothing is lost.
TEST_F(TransactionTest, TheWaitsOfARunShareOneBudget) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "file" + std::to_string(i);
    Install(name, "old");
    Stage(name, "new");
    lines.push_back(Line(name));
  }
  WriteManifest(lines);
  const unsigned budget = 30000;
  os::busy_budget_ms = os::busy_waited_ms + budget;
  {
    seam::ScopedSeam seam(nullptr, [](const seam::Call& call) {
      const std::string kind = call.name;
      return kind == "link" || kind == "rename" || kind == "replace" || kind == "remove";
    });
    ApplyUpdate(Manifest());
    EXPECT_LE(seam.paused_ms(), budget) << "200 entries waited past the run's budget";
    EXPECT_GE(seam.paused_ms(), os::kBusyWaitMs) << "the first held file was waited for";
  }
  os::busy_budget_ms = ~0u;
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Content("file" + std::to_string(i)), "old");
}

// A rollback after the run's budget is spent still waits out a brief hold of each file
// it puts back, with a wait of its own: six swaps held for most of 5 s each spend the
// budget, the seventh is refused, and every put-back finds its file held once.
TEST_F(TransactionTest, ARollbackAfterASpentBudgetPutsEveryFileBack) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 7; ++i) {
    const std::string name = "file" + std::to_string(i);
    Install(name, "old " + name);
    Stage(name, "new " + name);
    lines.push_back(Line(name));
  }
  WriteManifest(lines);
  const auto before = Snapshot();
  const unsigned budget = 30000;
  os::busy_budget_ms = os::busy_waited_ms + budget;
  {
    std::map<std::string, int> tries;
    seam::ScopedSeam seam(nullptr, [&](const seam::Call& call) {
      if (std::string(call.name) != "replace") return false;
      const bool swap = call.path.size() > 4 && call.path.compare(call.path.size() - 4, 4, kStagedSuffix) == 0;
      const int held = swap ? (call.other == Path("file7") ? 1000 : 12) : 1;  // 12 tries: 4.75 s of pauses
      return tries[call.path]++ < held;
    });
    ApplyUpdate(Manifest());
    EXPECT_GE(seam.paused_ms(), budget) << "the swaps did not spend the budget";
  }
  os::busy_budget_ms = ~0u;
  auto after = before;
  after.erase(kManifestName);
  for (int i = 1; i <= 7; ++i) after.erase("file" + std::to_string(i) + kStagedSuffix);
  EXPECT_EQ(Snapshot(), after);
}

// A program that cannot be ended: nothing is swapped, the staged copies go as in a
// rollback, and the status tells the first file why.
TEST_F(TransactionTest, ARefusedUpdateSwapsNothingAndSaysWhy) {
  Install("a", "old a");
  Stage("a", "new a");
  Stage("b", "new b");
  WriteManifest({Line("a"), Line("b")});
  support::WriteFile(Path(kStatusName), "");
  RefuseUpdate(Manifest(), "end", os::kAccessDenied);
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{
                            {"a", "old a"},
                            {kStatusName, "failed\t" + Path("a") + "\tend\t" + std::to_string(os::kAccessDenied) +
                                              "\t" + os::ErrorText(os::kAccessDenied) + "\t0\t" +
                                              os::HoldersOf(Path("a")) + "\npassed over\t" + Path("b") + "\n"}}));
}

TEST_F(TransactionTest, ABriefLockIsWaitedOut) {
  Install("one", "old 1");
  Stage("one", "new 1");
  Install("two", "old 2");
  Stage("two", "new 2");
  WriteManifest({Line("one"), Line("two")});
  {
    seam::ScopedSeam seam(nullptr, BusyFor(4, seam::FailMovesOf(Path("two"))));
    ApplyUpdate(Manifest());
    EXPECT_EQ(seam.paused_ms(), 50u + 100 + 200 + 400) << "pauses double from 50 ms";
  }
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"one", "new 1"}, {"two", "new 2"}}));
}

// Before the first swap the run waits until no target and no staged copy is in use, at
// most 30 s in all; a file in use after that leaves it to the swaps' own waits.
TEST_F(TransactionTest, TheFilesInUseAreWaitedForBeforeTheFirstSwap) {
  struct Case {
    int busy_checks;  // how many "in use" checks find a file held
    unsigned paused_ms;
  } const cases[] = {{0, 0}, {3, 50 + 100 + 200}, {1000000, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy_checks);
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    Install("one", "old 1");
    Stage("one", "new 1");
    Stage("two", "new 2");
    WriteManifest({Line("one"), Line("two")});
    auto checks = [](const seam::Call& call) { return std::string(call.name) == "inuse"; };
    int last_check = 0, first_move = 0;
    {
      auto left = std::make_shared<int>(c.busy_checks);
      seam::ScopedSeam seam(
          [&](const seam::Call& call) {
            const std::string name = call.name;
            if (name == "inuse") last_check = call.index;
            if (!first_move && (name == "link" || name == "rename" || name == "replace")) first_move = call.index;
            return false;
          },
          [=](const seam::Call& call) { return checks(call) && (*left)-- > 0; });
      ApplyUpdate(Manifest());
      EXPECT_EQ(seam.paused_ms(), c.paused_ms);
    }
    EXPECT_LT(last_check, first_move) << "a file touched before the wait ended";
    EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"one", "new 1"}, {"two", "new 2"}}));
  }
}

TEST_F(TransactionTest, AManifestIsReadOnceItIsFree) {
  Install("a", "old a");
  Stage("a", "new a");
  WriteManifest({Line("a")});
  auto reads = [](const seam::Call& call) { return std::string(call.name) == "read"; };
  {
    seam::ScopedSeam seam(nullptr, BusyFor(3, reads));
    ApplyUpdate(Manifest());
  }
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"a", "new a"}}));
  WriteManifest({Line("a")});
  const auto before = Snapshot();
  seam::ScopedSeam seam(nullptr, reads);
  EXPECT_THROW(ApplyUpdate(Manifest()), std::runtime_error);
  EXPECT_EQ(Snapshot(), before) << "a manifest busy for good touches nothing";
}

// Names in any script, from manifests in each encoding: UTF-8 with its mark, and
// UTF-16 with its mark as PowerShell writes it, up to a NUL character.
TEST_F(TransactionTest, MarkedManifestsNameAnyFile) {
  const std::string names[] = {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5.dll",
                               "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF.dat", "\xF0\x9F\x98\x80.txt"};
  auto lay = [&] {
    for (const std::string& name : names) {
      Install(name, "old " + name);
      Stage(name, "new " + name);
    }
  };
  auto expect_new = [&] {
    std::map<std::string, std::string> expected;
    for (const std::string& name : names) expected[name] = "new " + name;
    EXPECT_EQ(Snapshot(), expected);
  };
  std::string text;
  for (const std::string& name : names) text += Line(name) + "\r\n";
  lay();
  support::WriteFile(Manifest(), "\xEF\xBB\xBF" + text);
  ApplyUpdate(Manifest());
  expect_new();
  lay();
  std::string utf16 = "\xFF\xFE";
  for (std::size_t i = 0; i < text.size();) {  // UTF-8 to UTF-16 LE
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    unsigned code = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += more + 1;
    auto unit = [&](unsigned u) { utf16 += char(u & 0xFF), utf16 += char(u >> 8); };
    if (code < 0x10000) unit(code);
    else unit(0xD800 + ((code - 0x10000) >> 10)), unit(0xDC00 + ((code - 0x10000) & 0x3FF));
  }
  support::WriteFile(Manifest(), utf16 + std::string("\0\0", 2) + "garbage");
  ApplyUpdate(Manifest());
  expect_new();
}

TEST_F(TransactionTest, AMarkedManifestThatIsNotValidTouchesNothing) {
  Install("a", "old a");
  Stage("a", "new a");
  support::WriteFile(Manifest(), "\xEF\xBB\xBF" + Line("a") + "\xFF\r\n");
  const auto before = Snapshot();
  EXPECT_THROW(ApplyUpdate(Manifest()), std::runtime_error);
  EXPECT_THROW(RestoreFromManifest(Manifest()), std::runtime_error);
  EXPECT_EQ(Snapshot(), before) << "nothing touched, the manifest kept";
}

// Leftovers of earlier runs beside entries this run does not swap.
TEST_F(TransactionTest, APurgeKeepsABackupWhoseTargetIsAbsent) {
  Back("only", "only copy");
  Install("a", "old a");
  Stage("a", "new a");
  WriteManifest({Line("only"), Line("a")});
  ApplyUpdate(Manifest());
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"a", "new a"}, {"only.~bf", "only copy"}}));
}

TEST_F(TransactionTest, ARollbackLeavesEveryEntryItNeverSwapped) {
  Install("u", "current u");  // no staged copy
  Back("u", "leftover u");
  Install("d", "current d");  // its staged "copy" is a directory
  Back("d", "leftover d");
  support::MakeDirectory(Path("d") + kStagedSuffix);
  Install("a", "old a");
  Stage("a", "new a");
  Install("b", "old b");
  Stage("b", "new b");
  WriteManifest({Line("u"), Line("d"), Line("a"), Line("b")});
  {
    seam::ScopedSeam seam(seam::FailMovesOf(Path("b")));
    ApplyUpdate(Manifest());
  }
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"a", "old a"},
                                                            {"b", "old b"},
                                                            {"d", "current d"},
                                                            {"d.~bf", "leftover d"},
                                                            {"d.~up/", "<dir>"},
                                                            {"u", "current u"},
                                                            {"u.~bf", "leftover u"}}));
}

// Listed staged or backup copies, the manifest and this executable are no targets:
// such an entry is passed over and its copies are left alone.
TEST_F(TransactionTest, EntriesNamingTheUpdatesOwnFilesArePassedOver) {
  Install("a.txt", "old a");
  Stage("a.txt", "new a");
  Stage("a.txt.~up", "staged of staged");
  Install("b", "old b");
  Stage("b", "new b");
  Stage("b.~bf", "staged of backup");
  support::WriteFile(Manifest() + kStagedSuffix, "staged of manifest");
  const std::string self = os::ModuleFileName();
  support::WriteFile(self + kStagedSuffix, "staged of self");
  std::vector<std::string> lines = {Line("a.txt.~up"), Line("a.txt"), Line("b"), Line("b.~bf"),
                                    "0=" + Manifest(), "0=" + self};
  std::map<std::string, std::string> expected = {{"a.txt", "new a"},
                                                  {"a.txt.~up.~up", "staged of staged"},
                                                  {"b", "new b"},
                                                  {"b.~bf.~up", "staged of backup"},
                                                  {std::string(kManifestName) + ".~up", "staged of manifest"}};
#ifdef _WIN32
  lines.push_back(Line("A.TXT.~UP"));  // names compare without case here
  // Other spellings of the same files: by identity, the extended form, a second drive
  // letter (Y: is C: in the test prefix), and a name the system makes whole by
  // dropping its final dot.
  lines.insert(lines.begin(), {"0=" + os::ExtendedPathForm(self), "0=Y:" + Manifest().substr(2), Line("a.txt.~up.")});
  Stage("a.txt.~up.", "staged of a staged copy's other name");  // "a.txt.~up..~up"
  expected["a.txt.~up..~up"] = "staged of a staged copy's other name";
  ASSERT_EQ(Manifest().rfind("C:\\", 0), 0u);
#endif
  WriteManifest(lines);
  const auto start = std::chrono::steady_clock::now();
  ApplyUpdate(Manifest());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0)
      << "waited on an own file";
  EXPECT_EQ(support::ReadFile(self + kStagedSuffix), "staged of self");
  support::RemoveTree(self + kStagedSuffix);
  EXPECT_EQ(Snapshot(), expected);
}

#ifdef _WIN32
// A listed short (8.3) name: the file keeps its long name, and so does its backup.
TEST_F(TransactionTest, AShortNameIsSwappedUnderTheLongOne) {
  Install("LongFileName.dll", "old");
  const std::string short_name = os::ShortFileName(Path("LongFileName.dll"));
  ASSERT_FALSE(short_name.empty());
  ASSERT_NE(short_name, "LongFileName.dll");
  Stage(short_name, "new");
  WriteManifest({Line(short_name)});
  ApplyUpdate(Manifest());
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"LongFileName.dll", "new"}}));
}
#endif

// Kinds other than "0" differ only in their place in the sort: a child listed with
// kind 1 and its parent with kind 2 go child first, and neither is left.
TEST_F(TransactionTest, DirectoryEntriesOfRisingKindsRemoveChildThenParent) {
  support::MakeDirectory(Path("plugins"));
  support::MakeDirectory(Path("plugins") + os::kPathDelimiter + "sub");
  Stage("plugins" + std::string(1, os::kPathDelimiter) + "sub" + os::kPathDelimiter + "x.dll", "new x");
  WriteManifest({"2=" + Path("plugins"), Line("plugins" + std::string(1, os::kPathDelimiter) + "sub" +
                                              os::kPathDelimiter + "x.dll"),
                 "1=" + Path("plugins") + os::kPathDelimiter + "sub"});
  RestoreFromManifest(Manifest());
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{kManifestName, support::ReadFile(Manifest())}}));
}

TEST(PassesWithoutAManifest, RestoreAndPurgeAcceptNoneOrAnEmptyOne) {
  RestoreBackups(nullptr);
  PurgeBackups(nullptr);
  UpdateManifest empty;
  seam::ScopedSeam seam;
  RestoreBackups(&empty);
  PurgeBackups(&empty);
  EXPECT_EQ(seam.calls(), 0);
}

}  // namespace
