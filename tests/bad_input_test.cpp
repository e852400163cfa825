// Input a main application should never write, and what the finisher then does:
// the outcome the rules give, or the sound one, and never a lost file.
#include <chrono>
#include <cstdio>

#include "os/os.h"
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

// Split in two names: under Wine each byte becomes two or three in the Linux name.
TEST_F(BadInputTest, BytesAbove0x7FInPaths) {
  std::string low, high;
  for (int c = 0x80; c < 0xC0; ++c) low += char(c);
  for (int c = 0xC0; c <= 0xFF; ++c) high += char(c);
  Install(low, "old low");
  Stage(low, "new low");
  Install(high, "old high");
  Stage(high, "new high");
  Run({Line(low), Line(high)});
  EXPECT_EQ(Snapshot(), (Files{{low, "new low"}, {high, "new high"}}));
}

// A copy's path is longer than the calls accept: it cannot be looked for, so the
// update fails whole and every file stays as it was.
TEST_F(BadInputTest, PathsBeyondTheLimitFailTheUpdate) {
#ifdef _WIN32
  const size_t limit = MAX_PATH - 1;  // characters in a whole path, without its NUL
  const size_t base = Path("").size();
  // Wine takes one character more than Windows: go past both.
  const std::vector<size_t> target_lengths = {limit, limit + 40};
#else
  const size_t limit = 255;  // characters in one name
  const size_t base = 0;
  const std::vector<size_t> target_lengths = {limit - 3, limit};
#endif
  // The staged copy's suffix pushes it over, and a target already beyond the limit.
  for (size_t length : target_lengths) {
    SCOPED_TRACE(length);
    StageA();
    const std::string target = Path(std::string(length - base, 'L'));
    support::WriteLongPathFile(target, "old long");
    if (length + 4 - base <= 255) support::WriteLongPathFile(target + kStagedSuffix, "new long");
    Run({Line("a"), "0=" + target});
    EXPECT_EQ(Content("a"), "old a");
    EXPECT_TRUE(support::LongPathFileExists(target));
    if (length <= limit) {
      EXPECT_EQ(support::ReadFile(target), "old long");
    }
    EXPECT_FALSE(support::LongPathFileExists(target + kBackupSuffix));
    support::RemoveLongPathFile(target + kStagedSuffix);
    support::RemoveLongPathFile(target);
  }
}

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

// A read-only file can be renamed but not deleted: its backup outlives the update.
TEST_F(BadInputTest, ABackupThatCannotBeDeletedOutlivesASuccessfulUpdate) {
  StageA();
  SetFileAttributesA(Path("a").c_str(), FILE_ATTRIBUTE_READONLY);
  Run({Line("a")});
  EXPECT_EQ(Snapshot(), (Files{{"a", "new a"}, {"a.~bf", "old a"}}));
  // The next update of that file cannot move it out of the way either: it rolls back.
  Stage("a", "newer a");
  Run({Line("a")});
  EXPECT_EQ(Snapshot(), (Files{{"a", "new a"}, {"a.~bf", "old a"}}));
  SetFileAttributesA(Path("a.~bf").c_str(), FILE_ATTRIBUTE_NORMAL);
}
#endif

}  // namespace
