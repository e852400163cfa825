// Input a main application should never write, and what the finisher then does:
// the outcome the rules give, or the sound one, and never a lost file.
#include <chrono>
#include <cstdio>

#include "os/os.h"
#include "support/fault_seam.h"
#include "support/transaction_fixture.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using support::TransactionTest;
using Files = std::map<std::string, std::string>;

class BadInputTest : public TransactionTest {
 protected:
  void StageA() {
    Install("a", "old a");
    Stage("a", "new a");
  }
  void Run(const std::vector<std::string>& lines) {
    WriteManifest(lines);
    ApplyUpdate(Manifest());
  }
};

TEST_F(BadInputTest, AManifestOfAMillionLines) {
  StageA();
  std::string text = Line("a") + "\r\n";
  for (int i = 0; i < 999999; ++i) text += "1=" + Path("gone" + std::to_string(i)) + "\r\n";
  support::WriteFile(Manifest(), text);
  const auto start = std::chrono::steady_clock::now();
  ApplyUpdate(Manifest());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("a million lines applied in %.2f s\n", seconds);
  EXPECT_EQ(Snapshot(), (Files{{"a", "new a"}}));
}

// Such a path cannot name a file: the entry is passed over (Wine) or, where the look
// for it fails (Linux, Windows), the update fails whole. Either way nothing is mixed.
TEST_F(BadInputTest, ALineOfTenMegabytes) {
  StageA();
  Run({Line("a"), "0=" + Path(std::string(10 << 20, 'x'))});
  const Files after = Snapshot();
  EXPECT_TRUE(after == (Files{{"a", "old a"}}) || after == (Files{{"a", "new a"}}));
}

// An unmarked manifest is 8-bit text of the system's code page: each byte names the
// character it stands for there (on Windows "\xEB" is "e" with diaeresis). Split in
// two names: under Wine each byte becomes two or three in the Linux name.
TEST_F(BadInputTest, BytesAbove0x7FInPaths) {
  std::string low, high;
  for (int c = 0x80; c < 0xC0; ++c) low += char(c);
  for (int c = 0xC0; c <= 0xFF; ++c) high += char(c);
  const std::string low_name = os::FromAnsiCodePage(low), high_name = os::FromAnsiCodePage(high);
#ifdef _WIN32
  EXPECT_NE(high_name.find("\xC3\xAB"), std::string::npos) << "0xEB is still e with diaeresis";
#endif
  Install(low_name, "old low");
  Stage(low_name, "new low");
  Install(high_name, "old high");
  Stage(high_name, "new high");
  Run({Line(low), Line(high)});
  EXPECT_EQ(Snapshot(), (Files{{low_name, "new low"}, {high_name, "new high"}}));
}

#ifdef _WIN32
// Past MAX_PATH the calls take the extended form of the full path, so such a target
// is swapped like any other, its copies too.
TEST_F(BadInputTest, ATargetPastMaxPathIsSwapped) {
  StageA();
  const std::string deep = Path(std::string(150, 'D'));
  support::MakeDirectory(deep);
  const std::string target = deep + "\\" + std::string(150, 'L');
  ASSERT_GT(target.size(), 300u);
  support::WriteLongPathFile(target, "old long");
  support::WriteLongPathFile(target + kStagedSuffix, "new long");
  Run({Line("a"), "0=" + target});
  EXPECT_EQ(Content("a"), "new a");
  EXPECT_EQ(support::ReadFile(target), "new long");
  EXPECT_FALSE(support::LongPathFileExists(target + kStagedSuffix));
  EXPECT_FALSE(support::LongPathFileExists(target + kBackupSuffix));
  support::RemoveLongPathFile(target);
}
#else
// A name longer than the file system takes cannot be looked for: the update fails
// whole and every file stays as it was.
TEST_F(BadInputTest, ANameBeyondTheLimitFailsTheUpdate) {
  const size_t limit = 255;  // characters in one name
  // The staged copy's suffix pushes it over, and a target already beyond the limit.
  for (size_t length : {limit - 3, limit}) {
    SCOPED_TRACE(length);
    StageA();
    const std::string target = Path(std::string(length, 'L'));
    support::WriteLongPathFile(target, "old long");
    if (length + 4 <= limit) support::WriteLongPathFile(target + kStagedSuffix, "new long");
    Run({Line("a"), "0=" + target});
    EXPECT_EQ(Content("a"), "old a");
    EXPECT_EQ(support::ReadFile(target), "old long");
    EXPECT_FALSE(support::LongPathFileExists(target + kBackupSuffix));
    support::RemoveLongPathFile(target + kStagedSuffix);
    support::RemoveLongPathFile(target);
  }
}
#endif

// A swap never moves a directory: a file entry that names one fails, and the whole
// update rolls back with the directory where it was.
TEST_F(BadInputTest, AListedPathThatNamesADirectoryFailsTheUpdate) {
  StageA();
  support::MakeDirectory(Path("d"));
  support::WriteFile(Path("d") + os::kPathDelimiter + "inside", "kept");
  Stage("d", "new d");
  Run({Line("a"), Line("d")});
  EXPECT_EQ(Snapshot(), (Files{{"a", "old a"}, {"d/", "<dir>"}, {"d/inside", "kept"}}));
}

TEST_F(BadInputTest, AStagedCopyThatIsADirectoryIsNoStagedCopy) {
  Install("a", "old a");
  support::MakeDirectory(Path("a") + kStagedSuffix);
  Install("b", "old b");
  Stage("b", "new b");
  Run({Line("a"), Line("b")});
  EXPECT_EQ(Snapshot(), (Files{{"a", "old a"}, {"a.~up/", "<dir>"}, {"b", "new b"}}));
}

// Paths are used as they stand: a relative one names a file in the current directory.
TEST_F(BadInputTest, ARelativePathIsTakenFromTheCurrentDirectory) {
  const std::string previous = support::CurrentDirectory();
  support::ChangeDirectory(dir_);
  Install("rel.txt", "old");
  Stage("rel.txt", "new");
  Run({"0=rel.txt"});
  support::ChangeDirectory(previous);
  EXPECT_EQ(Snapshot(), (Files{{"rel.txt", "new"}}));
}

TEST_F(BadInputTest, AManifestPathThatIsADirectoryIsNoManifest) {
  StageA();
  support::MakeDirectory(Manifest());
  ApplyUpdate(Manifest());
  RestoreFromManifest(Manifest());
  EXPECT_EQ(Snapshot(), (Files{{"a", "old a"}, {"a.~up", "new a"}, {std::string(kManifestName) + "/", "<dir>"}}));
}

#ifdef _WIN32
TEST_F(BadInputTest, AStagedCopyHeldOpenRollsTheUpdateBack) {
  StageA();
  Install("b", "old b");
  Stage("b", "new b");
  {
    support::HeldFile held(Path("b") + kStagedSuffix);
    Run({Line("a"), Line("b")});
  }
  // The held staged copy could not be deleted; it stays beside the old file.
  EXPECT_EQ(Snapshot(), (Files{{"a", "old a"}, {"b", "old b"}, {"b.~up", "new b"}}));
}

// The read-only attribute goes with a file through its renames. A backup or placed
// copy that carries it is still deleted, and a file put back keeps its attributes.
TEST_F(BadInputTest, AReadOnlyTargetIsUpdatedAgainAndAgain) {
  StageA();
  support::SetReadOnly(Path("a"));
  Run({Line("a")});
  EXPECT_EQ(Snapshot(), (Files{{"a", "new a"}}));
  Stage("a", "newer a");
  Run({Line("a")});
  EXPECT_EQ(Snapshot(), (Files{{"a", "newer a"}}));
}

TEST_F(BadInputTest, ARollbackOverReadOnlyCopiesPutsEachBackWithItsAttribute) {
  StageA();
  Stage("b", "new b");  // an added file
  Install("c", "old c");
  Stage("c", "new c");
  support::SetReadOnly(Path("a"));      // becomes the backup, then is put back
  support::SetReadOnly(Path("b.~up"));  // placed as a new file, which stays
  support::SetReadOnly(Path("c.~up"));  // thrown away by the rollback
  {
    seam::ScopedSeam seam(seam::FailMovesOf(Path("c")));
    Run({Line("a"), Line("b"), Line("c")});
  }
  EXPECT_EQ(Snapshot(), (Files{{"a", "old a"}, {"b", "new b"}, {"c", "old c"}}));
  EXPECT_TRUE(support::IsReadOnly(Path("a"))) << "the old file keeps its attribute";
}
#endif

}  // namespace
