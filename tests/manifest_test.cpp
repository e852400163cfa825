/*
 * Checks the path a manifest takes from raw bytes to sorted entries: the bytes are decoded to
 * text, the text is cut into lines, a line is read as a kind and a path around "=", and whole
 * lines are sorted by the system's text order. Splitting and decoding run as parameterized tests,
 * one per table row, while the entry and order tables are looped over inside a single test. The
 * last tests take real files through ReadManifest and look at the lines it gives or the failure it
 * raises.
 */
#include <string>
#include <vector>

#include "common/common.h"
#include "os/os.h"
#include "support/support.h"
#include "text_order_cases.h"

namespace {

using Lines = std::vector<std::string>;

struct SplitCase {
  std::string text;
  Lines lines;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SplitCase. PrintToString escapes CR, LF and NUL, which would otherwise be invisible in a failure
// message.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.text); }

class SplitLinesTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLinesTest, FollowsTheLineRules) { EXPECT_EQ(SplitLines(GetParam().text), GetParam().lines); }

// CR LF, a lone CR and a lone LF each end one line, and the first NUL ends the whole text. The
// rows with a NUL give their length, since a plain literal would stop there: of the 13 bytes
// "one\0two\nthree" only "one" comes back, and "\0a" gives no line.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitLinesTest,
    ::testing::Values(SplitCase{"", {}}, SplitCase{"a", {"a"}}, SplitCase{"a\r\nb", {"a", "b"}},
                      SplitCase{"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
                      SplitCase{"a\r\n", {"a"}},                      // no empty entry at the end
                      SplitCase{"a\n\n", {"a", ""}},                  // but one from an empty line
                      SplitCase{"\r\n\r\n\r\n", {"", "", ""}},
                      SplitCase{"a\n\rb", {"a", "", "b"}},            // LF CR is two line ends
                      SplitCase{"a\r\r\nb", {"a", "", "b"}},
                      SplitCase{" a \t\r\n", {" a \t"}},              // taken as it stands
                      SplitCase{"a\r\nb\r\na\r\n", {"a", "b", "a"}},  // duplicates stay
                      SplitCase{std::string("one\0two\nthree", 13), {"one"}},
                      SplitCase{std::string("one\n\0two", 8), {"one"}},
                      SplitCase{std::string("one\r\0\ntwo", 9), {"one"}},
                      SplitCase{std::string("\0a", 2), {}}));

struct EntryCase {
  std::string line, kind, path;
  bool file;
};

// The kind is what stands before the first "=", and the path starts one character after it.
// Without "=" the kind is empty and the path still starts at the second character, so "0" is no
// file entry. "0=" is one although its path is empty: the kind alone decides.
TEST(EntryFields, KindAndPathOfEachLineShape) {
  const EntryCase cases[] = {
      {"0=C:\\App\\core.dll", "0", "C:\\App\\core.dll", true},
      {"0=C:\\App\\a=b.txt", "0", "C:\\App\\a=b.txt", true},  // further "=" belong to the path
      {"=C:\\App\\Plugins", "", "C:\\App\\Plugins", false},
      {"C:\\App\\Plugins", "", ":\\App\\Plugins", false},     // no "=": the first character goes
      {"1=C:\\App\\Plugins", "1", "C:\\App\\Plugins", false},
      {"", "", "", false},
      {"0", "", "", false},
      {"0=", "0", "", true},
      {"=", "", "", false},
      {" 0=C:\\x", " 0", "C:\\x", false},  // the comparison with "0" is exact
      {"0 =C:\\x", "0 ", "C:\\x", false},
      {"00=C:\\x", "00", "C:\\x", false},
      {"dir=C:\\x=y", "dir", "C:\\x=y", false},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(EntryKind(c.line), c.kind);
    EXPECT_EQ(EntryPath(c.line), c.path);
    EXPECT_EQ(IsFileEntry(c.line), c.file);
  }
}

TEST(EntryFields, ByIndexOfAManifest) {
  const UpdateManifest manifest{{"0=C:\\a", "x=C:\\b"}};
  ASSERT_EQ(EntryCount(manifest), 2u);
  EXPECT_EQ(EntryLine(manifest, 1), "x=C:\\b");
  EXPECT_EQ(EntryKind(manifest, 1), "x");
  EXPECT_EQ(EntryPath(manifest, 0), "C:\\a");
}

TEST(TextOrder, MatchesTheSystemsCollation) {
  for (const TextOrderCase& c : kTextOrderCases) {
    // Only the sign of CompareText counts, so its result is reduced to -1, 0 or 1 before it is
    // compared with the table.
    const int sign = (os::CompareText(c.a, c.b) > 0) - (os::CompareText(c.a, c.b) < 0);
    EXPECT_EQ(sign, c.sign) << '"' << c.a << "\" vs \"" << c.b << '"';
    // Swapping the operands must flip the sign, and equal texts must stay equal; a sort relies on
    // this.
    const int reverse = os::CompareText(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << "reversed";
  }
}

TEST(SortLines, SortsWholeLinesKeepingDuplicates) {
  UpdateManifest manifest{{"0=C:\\B\\x", "1=C:\\A", "0=C:\\A\\y"}};
  SortLines(manifest);
  EXPECT_EQ(manifest.lines, (Lines{"0=C:\\A\\y", "0=C:\\B\\x", "1=C:\\A"}));

  manifest.lines = {"b", "0=C:\\x", "a", "0=C:\\x", "", "0=C:\\X"};
  SortLines(manifest);
  // Fatal on a wrong count, because the lines below index up to 5.
  ASSERT_EQ(manifest.lines.size(), 6u);
  EXPECT_EQ(manifest.lines[0], "");
  EXPECT_EQ(manifest.lines[4], "a");
  EXPECT_EQ(manifest.lines[5], "b");
  // The three "0=" lines compare equal although one has a capital X, so their order among
  // themselves is left open.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(os::CompareText(manifest.lines[i], "0=C:\\x"), 0);
}

// The three encodings a manifest may come in, and what each gives as UTF-8 text.
struct DecodeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string bytes;
  bool valid;
  std::string text;
};
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesTheTextOrRefusesIt) {
  // DecodeManifestText rewrites its argument in place, hence the copy. What a refused text is left
  // as is not checked.
  std::string text = GetParam().bytes;
  ASSERT_EQ(DecodeManifestText(text), GetParam().valid);
  if (GetParam().valid) {
    EXPECT_EQ(text, GetParam().text);
  }
}

const std::string kMark8 = "\xEF\xBB\xBF", kMark16 = "\xFF\xFE";
// For ASCII only: each character becomes its own byte and then a zero byte, low byte first as the
// FF FE mark announces.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string(1, c) + '\0';
  return out;
}

// Nothing after a NUL is validated, but the encodings differ in what they keep: UTF-8 text retains
// the bytes behind it, even an invalid FF, while UTF-16 text is cut there. In "Utf16Letters" the
// pair D83D DE00 joins into one character, U+1F600, of four UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"Utf8MarkIsNoPartOfTheFirstLine", kMark8 + "0=C:\\a\r\n", true, "0=C:\\a\r\n"},
        DecodeCase{"Utf8Letters", kMark8 + "0=\xD0\x9F \xE3\x83\x87 \xF0\x9F\x98\x80", true,
                   "0=\xD0\x9F \xE3\x83\x87 \xF0\x9F\x98\x80"},
        DecodeCase{"Utf8EndsAtNul", kMark8 + std::string("a\0\xFF", 3), true, std::string("a\0\xFF", 3)},
        DecodeCase{"Utf8MarkAlone", kMark8, true, ""},
        DecodeCase{"Utf8InvalidByte", kMark8 + "0=\xFF", false, ""},
        DecodeCase{"Utf8Overlong", kMark8 + "0=\xC0\xAF", false, ""},
        DecodeCase{"Utf8Surrogate", kMark8 + "\xED\xA0\x80", false, ""},
        DecodeCase{"Utf8CutShort", kMark8 + "\xE3\x83", false, ""},
        DecodeCase{"Utf16", kMark16 + Utf16("0=C:\\a\r\n1=b"), true, "0=C:\\a\r\n1=b"},
        DecodeCase{"Utf16Letters", kMark16 + "\x1F\x04\xC7\x30\x3D\xD8" + std::string("\x00\xDE", 2), true,
                   "\xD0\x9F\xE3\x83\x87\xF0\x9F\x98\x80"},
        DecodeCase{"Utf16EndsAtNulCharacter", kMark16 + Utf16("a") + std::string("\0\0", 2) + std::string("\x00\xD8x", 3), true,
                   "a"},
        DecodeCase{"Utf16LoneSurrogate", kMark16 + Utf16("a") + std::string("\x00\xD8", 2) + Utf16("b"), false, ""},
        DecodeCase{"Utf16HalfCharacter", kMark16 + Utf16("ab") + "c", false, ""},
        DecodeCase{"Utf16MarkAlone", kMark16, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, AnUnmarkedManifestIsTheSystemsCodePage) {
  std::string text = "0=C:\\No\xEBl";
  ASSERT_TRUE(DecodeManifestText(text));
#ifdef _WIN32
  // Byte EB is U+00EB in that code page, which is C3 AB in UTF-8. The expectation holds only where
  // the system's code page maps EB this way.
  EXPECT_EQ(text, "0=C:\\No\xC3\xABl");  // code page 1252
#else
  EXPECT_EQ(text, "0=C:\\No\xEBl");  // bytes as they stand
#endif
}

class ReadManifestTest : public support::TempDirTest {};

TEST_F(ReadManifestTest, AMarkedTextThatIsNotValidCannotBeRead) {
  support::WriteFile(Path("m"), kMark8 + "0=C:\\a\xFF\r\n");
  try {
    ReadManifest(Path("m"));
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& failure) {
    // The message names the expanded path, not the one passed in. Only the prefix is compared, so
    // the wording of the reason is free.
    const std::string prefix = "Cannot read file \"" + os::ExpandFileName(Path("m")) + "\". ";
    EXPECT_EQ(std::string(failure.what()).substr(0, prefix.size()), prefix);
  }
}

TEST_F(ReadManifestTest, ReadsTheLinesOfARealFile) {
  support::WriteFile(Path("m"), "0=C:\\B\\x\r\n1=C:\\A\r\n0=C:\\A\\y\r\n");
  // The lines come back in file order: reading does not sort, SortLines is a separate step.
  EXPECT_EQ(ReadManifest(Path("m")).lines, (Lines{"0=C:\\B\\x", "1=C:\\A", "0=C:\\A\\y"}));
  support::WriteFile(Path("empty"), "");
  EXPECT_EQ(EntryCount(ReadManifest(Path("empty"))), 0u);
}

TEST_F(ReadManifestTest, AFileThatCannotBeOpenedRaisesTheOpenFailure) {
  const std::string missing = Path("no such manifest");
  try {
    ReadManifest(missing);
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& failure) {
    const std::string prefix = "Cannot open file \"" + os::ExpandFileName(missing) + "\". ";
    const std::string message = failure.what();
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_GT(message.size(), prefix.size()) << "the system's text for the error follows";
    // Windows ends its system messages with a line break, which must not reach the failure's text.
    EXPECT_NE(message.back(), '\n');
  }
}

}  // namespace
