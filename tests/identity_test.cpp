// Files and directories known by identity, whatever the spelling of their path; and
// the Win32 layer's decisions for errors, code pages and lengths that Wine never gives.
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

class IdentityTest : public support::TempDirTest {
 protected:
  // Other spellings of `path`, a file or a directory in the test's directory.
  std::vector<std::string> OtherSpellings(const std::string& name) {
    std::vector<std::string> spellings;
#ifdef _WIN32
    const std::string path = Path(name);
    std::string upper = path;
    CharUpperBuffA(&upper[0], DWORD(upper.size()));
    spellings.push_back(upper);
    spellings.push_back(os::ExtendedPathForm(path));
    spellings.push_back(dir_ + "\\.\\" + name);
    const std::string short_name = os::ShortFileName(path);
    EXPECT_FALSE(short_name.empty());
    spellings.push_back(Path(short_name));
    // A second drive letter for the same directory: the test script links Y: to C:.
    if (path.rfind("C:\\", 0) == 0 && GetFileAttributesW(L"Y:\\windows") != INVALID_FILE_ATTRIBUTES)
      spellings.push_back("Y:" + path.substr(2));
    else
      ADD_FAILURE() << "no second drive letter Y: for C:";
#else
    const std::string link = support::Join(elsewhere_, "link");
    EXPECT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
    spellings.push_back(support::Join(link, name));
    spellings.push_back(dir_ + "/./" + name);
    spellings.push_back(dir_ + "//" + name);
#endif
    return spellings;
  }
  void SetUp() override {
    TempDirTest::SetUp();
    elsewhere_ = support::MakeTempDirectory("finisher-elsewhere");
  }
  void TearDown() override {
    support::RemoveTree(elsewhere_);
    TempDirTest::TearDown();
  }
  std::string elsewhere_;
};

TEST_F(IdentityTest, EverySpellingOfAFileIsTheSameFile) {
  support::WriteFile(Path("LongFileName.dll"), "a");
  support::WriteFile(Path("other.dll"), "a");
  os::FileId id, other;
  ASSERT_TRUE(os::IdentifyFile(Path("LongFileName.dll"), id));
  ASSERT_TRUE(os::IdentifyFile(Path("other.dll"), other));
  EXPECT_FALSE(id == other) << "two files with the same content";
  for (const std::string& spelling : OtherSpellings("LongFileName.dll")) {
    os::FileId same;
    EXPECT_TRUE(os::IdentifyFile(spelling, same) && same == id) << spelling;
  }
  os::FileId none;
  EXPECT_FALSE(os::IdentifyFile(Path("absent.dll"), none));
}

TEST_F(IdentityTest, ALockTakenThroughOneSpellingRefusesEveryOther) {
  support::MakeDirectory(Path("Application Directory"));
  const long long lock = os::LockDirectory(Path("Application Directory"), 0);
  ASSERT_NE(lock, 0);
  for (const std::string& spelling : OtherSpellings("Application Directory")) {
    long long second = -1;
    std::thread([&] { second = os::LockDirectory(spelling, 100); }).join();  // another holder
    EXPECT_EQ(second, 0) << spelling;
    if (second > 0) os::UnlockDirectory(second);
  }
  os::UnlockDirectory(lock);
  long long after = 0;
  std::thread([&] {
    after = os::LockDirectory(Path("Application Directory"), 0);
    os::UnlockDirectory(after);
  }).join();
  EXPECT_NE(after, 0) << "free once let go";
}

#ifdef _WIN32
// The handle's rename falls back to the move after any refusal but a holder's; a
// denial waits only where the file could be opened for deletion (a holder with delete
// sharing, an image still mapped), and fails at once where not even that is granted
// (its rights, a deny entry, Controlled Folder Access): built from the documented
// errors, which Wine does not show.
TEST(ReplaceVerdict, ADenialWaitsOnlyForAHolder) {
  using os::ReplaceVerdict;
  using os::TargetState;
  struct Case {
    DWORD error;
    bool delete_pending;
    TargetState target;
    bool by_handle, delete_open;
    ReplaceVerdict verdict;
  } const cases[] = {
      {ERROR_INVALID_PARAMETER, false, TargetState::kPresent, true, false, ReplaceVerdict::kTryMove},  // Wine 8
      {ERROR_INVALID_FUNCTION, false, TargetState::kPresent, true, false, ReplaceVerdict::kTryMove},   // FAT
      {ERROR_NOT_SUPPORTED, false, TargetState::kAbsent, true, false, ReplaceVerdict::kTryMove},       // shares
      {ERROR_ACCESS_DENIED, false, TargetState::kPresent, true, false, ReplaceVerdict::kTryMove},  // another file system
      {ERROR_ACCESS_DENIED, false, TargetState::kPresent, true, true, ReplaceVerdict::kBusy},  // a mapped image
      {665 /* ERROR_FILE_SYSTEM_LIMITATION */, false, TargetState::kPresent, true, false, ReplaceVerdict::kTryMove},
      {ERROR_SHARING_VIOLATION, false, TargetState::kPresent, true, false, ReplaceVerdict::kBusy},
      {ERROR_ACCESS_DENIED, true, TargetState::kPresent, true, false, ReplaceVerdict::kBusy},  // delete pending
      {ERROR_INVALID_PARAMETER, false, TargetState::kPresent, false, false, ReplaceVerdict::kFailed},  // the move's own
      {ERROR_LOCK_VIOLATION, false, TargetState::kPresent, false, false, ReplaceVerdict::kBusy},
      {ERROR_ACCESS_DENIED, false, TargetState::kPresent, false, true, ReplaceVerdict::kBusy},    // a holder
      {ERROR_ACCESS_DENIED, false, TargetState::kPresent, false, false, ReplaceVerdict::kFailed},  // for good
      {ERROR_ACCESS_DENIED, false, TargetState::kReadOnly, false, true, ReplaceVerdict::kFailed},
      {ERROR_ACCESS_DENIED, false, TargetState::kAbsent, false, false, ReplaceVerdict::kFailed},
      {ERROR_ACCESS_DENIED, true, TargetState::kAbsent, false, false, ReplaceVerdict::kBusy},  // deleted, not yet gone
      {ERROR_FILE_NOT_FOUND, false, TargetState::kAbsent, false, false, ReplaceVerdict::kFailed},
      {ERROR_DISK_FULL, false, TargetState::kPresent, false, true, ReplaceVerdict::kFailed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(os::JudgeReplace(c.error, c.delete_pending, c.target, c.by_handle, c.delete_open), c.verdict)
        << "error " << c.error << (c.by_handle ? " by handle" : " by move") << (c.delete_open ? ", open granted" : "");
  // Only "not supported" sends the rest of the run's files on a volume to the move: a
  // denial of one file (a mapped image) or a limitation of one name does not.
  for (const DWORD error : {DWORD(ERROR_INVALID_PARAMETER), DWORD(ERROR_NOT_SUPPORTED), DWORD(ERROR_INVALID_FUNCTION)})
    EXPECT_TRUE(os::RefusesHandleRename(error)) << error;
  for (const DWORD error : {DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_SHARING_VIOLATION), DWORD(665), DWORD(ERROR_DISK_FULL)})
    EXPECT_FALSE(os::RefusesHandleRename(error)) << error;
}

// UAC virtualization redirects the writes of a legacy program only inside the folders
// it protects: a program installed per user (under the profile, on another drive) is
// staged where it lies. Built from the documentation: Wine has no virtualization.
TEST(Virtualization, OnlyAProtectedFolderIsRedirected) {
  const std::vector<std::string> folders = {"C:\\Program Files", "C:\\Program Files (x86)\\", "", "C:\\ProgramData",
                                            "C:\\Windows"};
  struct Case {
    bool enabled;
    const char* directory;
    bool redirected;
  } const cases[] = {
      {true, "C:\\Program Files (x86)\\App", true},      {true, "c:\\program files\\App\\bin", true},
      {true, "C:\\ProgramData\\App", true},              {true, "C:\\Windows", true},
      {true, "C:\\Users\\Maria\\AppData\\Local\\App", false}, {true, "C:\\Program Files Extra\\App", false},
      {true, "D:\\Apps\\App", false},                   {false, "C:\\Program Files (x86)\\App", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(os::JudgeVirtualized(c.enabled, c.directory, folders), c.redirected) << c.directory;
}

// A reparse point is a link by its tag alone: a symbolic link, and a mount point where
// it is a directory's (a junction). A cloud placeholder, a compressed (WOF) or a
// deduplicated file is a file. Built from the documented tags: Wine shows only links.
TEST(LinkTag, OnlySymbolicLinksAndJunctionsAreLinks) {
  const DWORD file = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
  const DWORD directory = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    DWORD attributes, tag;
    bool link;
  } const cases[] = {
      {file, IO_REPARSE_TAG_SYMLINK, true},           {directory, IO_REPARSE_TAG_SYMLINK, true},
      {directory, IO_REPARSE_TAG_MOUNT_POINT, true},  {file, IO_REPARSE_TAG_MOUNT_POINT, false},
      {file, 0x9000001A /* a cloud file */, false},   {directory, 0x9000001A, false},
      {file, 0x80000017 /* WOF */, false},            {file, 0x80000013 /* deduplicated */, false},
      {FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK, false},  // no reparse point: the tag means nothing
  };
  for (const Case& c : cases) EXPECT_EQ(os::IsLinkTag(c.attributes, c.tag), c.link) << std::hex << c.attributes << " " << c.tag;
}

// A symbolic link's text from its reparse data as Windows lays it out: the substitute
// name, '/' separated; another tag or data cut short is no link. Built from the
// documented REPARSE_DATA_BUFFER: Wine makes no links to read.
TEST(LinkText, IsTheSubstituteNameOfASymbolicLinkAlone) {
  const auto data = [](unsigned long tag, const std::wstring& substitute, const std::wstring& print) {
    std::vector<unsigned char> d(20);
    const auto put = [&](std::size_t at, unsigned value) { d[at] = value & 0xff, d[at + 1] = (value >> 8) & 0xff; };
    put(0, tag & 0xffff), put(2, tag >> 16);
    const std::wstring names = print + substitute;
    put(4, unsigned(12 + names.size() * 2));
    put(8, unsigned(print.size() * 2)), put(10, unsigned(substitute.size() * 2));  // substitute after print
    put(12, 0), put(14, unsigned(print.size() * 2));
    put(16, 1);  // SYMLINK_FLAG_RELATIVE
    for (wchar_t c : names) d.push_back(c & 0xff), d.push_back(c >> 8);
    return d;
  };
  std::string text;
  auto link = data(IO_REPARSE_TAG_SYMLINK, L"..\\lib\\libx.so", L"shown");
  ASSERT_TRUE(os::LinkTextOf(link.data(), link.size(), text));
  EXPECT_EQ(text, "../lib/libx.so");
  auto wide = data(IO_REPARSE_TAG_SYMLINK, L"b\x00e4r.txt", L"");
  ASSERT_TRUE(os::LinkTextOf(wide.data(), wide.size(), text));
  EXPECT_EQ(text, "b\xc3\xa4r.txt") << "UTF-8";
  auto junction = data(IO_REPARSE_TAG_MOUNT_POINT, L"\\??\\C:\\x", L"C:\\x");
  EXPECT_FALSE(os::LinkTextOf(junction.data(), junction.size(), text)) << "a junction is a folder's";
  EXPECT_FALSE(os::LinkTextOf(link.data(), link.size() - 2, text)) << "cut short";
  EXPECT_FALSE(os::LinkTextOf(link.data(), 19, text)) << "no header";
  // Only a system older than the unprivileged flag is asked again without it.
  EXPECT_TRUE(os::RetriesLinkWithoutFlag(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(os::RetriesLinkWithoutFlag(ERROR_PRIVILEGE_NOT_HELD));
  EXPECT_FALSE(os::RetriesLinkWithoutFlag(ERROR_ACCESS_DENIED));
}

// The lock file's open: waited for only while another holds it or lets it go; where
// this user may create no file, no lock is needed; any other failure is its own and
// reported, never taken for a finisher at work. Built from the documented errors.
TEST(LockVerdict, OnlyAHolderIsWaitedFor) {
  using os::LockVerdict;
  struct Case {
    DWORD error;
    bool exists, delete_pending;
    LockVerdict verdict;
  } const cases[] = {
      {ERROR_SHARING_VIOLATION, true, false, LockVerdict::kHeld},
      {ERROR_ACCESS_DENIED, true, true, LockVerdict::kHeld},     // closed a moment ago
      {ERROR_ACCESS_DENIED, false, false, LockVerdict::kNoLockNeeded},  // no file may be made here
      {ERROR_ACCESS_DENIED, true, false, LockVerdict::kFailed},  // another user's, or read-only from a power loss
      {ERROR_DISK_FULL, false, false, LockVerdict::kFailed},
      {ERROR_HANDLE_DISK_FULL, false, false, LockVerdict::kFailed},
      {ERROR_WRITE_PROTECT, false, false, LockVerdict::kFailed},  // a write-protected stick
      {ERROR_NOT_READY, false, false, LockVerdict::kFailed},
      {ERROR_PATH_NOT_FOUND, false, false, LockVerdict::kFailed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(os::JudgeLock(c.error, c.exists, c.delete_pending), c.verdict)
        << "error " << c.error << (c.exists ? ", there" : ", absent") << (c.delete_pending ? ", delete-pending" : "");
  EXPECT_TRUE(os::IsNoSpace(ERROR_DISK_FULL));
  EXPECT_FALSE(os::IsNoSpace(ERROR_WRITE_PROTECT));
}

// A file's identity: FileIdInfo's 128-bit id where the file system gives one (unique on
// ReFS, where the 64-bit index is not), else the older form; an id of 0 is none, never
// "the same file". Built from the documented structures: Wine shows NTFS's form only.
TEST(FileIdentity, TheWidestIdTheSystemGivesAndNoneForZero) {
  unsigned char ntfs[16] = {0x2a, 0, 0, 0, 0, 0, 0x01, 0}, refs[16] = {7, 0, 0, 0, 0, 0, 0, 0, 0x99}, zero[16] = {};
  const os::FileId from_ntfs = os::ChooseFileId(0x1234, 0x000100000000002aull, ntfs, 0xabcd00001234ull);
  EXPECT_EQ(from_ntfs.volume, 0xabcd00001234ull);
  EXPECT_EQ(from_ntfs.index, 0x000100000000002aull);
  const os::FileId from_refs = os::ChooseFileId(0x1234, 7, refs, 0xabcd00001234ull);
  EXPECT_EQ(from_refs.high, 0x99u) << "two ReFS files with the same low half are told apart";
  EXPECT_FALSE(from_refs == os::ChooseFileId(0x1234, 7, nullptr, 0));
  const os::FileId older = os::ChooseFileId(0x1234, 7, nullptr, 0);
  EXPECT_EQ(older.volume, 0x1234u);
  EXPECT_EQ(older.index, 7u);
  const os::FileId none = os::ChooseFileId(0x1234, 0, zero, 0xabcd);
  EXPECT_EQ(none.index, 0u);
  EXPECT_EQ(none.high, 0u);
}

// Two names of one file only where the file has two links: a file is never a "second
// name" of itself spelled otherwise.
TEST(FileIdentity, TwoNamesNeedTwoLinks) {
  const std::string dir = support::MakeTempDirectory("finisher-names");
  const std::string a = support::Join(dir, "a"), b = support::Join(dir, "b");
  support::WriteFile(a, "x");
  EXPECT_FALSE(os::AreTwoNames(a, a));
  ASSERT_TRUE(os::LinkFile(a, b) == os::Result::kDone);
  EXPECT_TRUE(os::AreTwoNames(a, b));
  support::RemoveTree(dir);
}

TEST(ScriptCodePage, EachCodePageSpellsWhatItHasAndRefusesTheRest) {
  struct Case {
    unsigned code_page;
    const char* text;
    bool spelled;
    const char* bytes;
  } const cases[] = {
      {65001, "C:\\\xd0\x9c\xd0\xb0\xd1\x80\xd0\xb8\xd1\x8f\\f.exe", true,
       "C:\\\xd0\x9c\xd0\xb0\xd1\x80\xd0\xb8\xd1\x8f\\f.exe"},  // "Мария": UTF-8 spells anything
      {65001, "C:\\\xf0\x9f\x98\x80\\f.exe", true, "C:\\\xf0\x9f\x98\x80\\f.exe"},  // an emoji
      {437, "C:\\No\xc3\xabl\\f.exe", true, "C:\\No\x89l\\f.exe"},                    // "Noël"
      {437, "C:\\\xd0\x9c\xd0\xb0\xd1\x80\xd0\xb8\xd1\x8f\\f.exe", false, ""},
      {437, "C:\\\xc4\x81\\f.exe", false, ""},  // "ā" would be a best fit "a"
      {932, "C:\\\xe6\x97\xa5\xe6\x9c\xac\\f.exe", true, "C:\\\x93\xfa\x96\x7b\\f.exe"},  // "日本", two bytes each
      {932, "C:\\No\xc3\xabl\\f.exe", false, ""},
      {437, "", true, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(os::ToCodePage(c.code_page, c.text, out), c.spelled) << c.code_page << " " << c.text;
    if (c.spelled) {
      EXPECT_EQ(out, c.bytes) << c.code_page << " " << c.text;
    }
  }
}

TEST(ProcessPath, ALongPathGoesByItsShortFormWhereThatFits) {
  const std::string fits(259, 'a'), too_long(260, 'a');
  EXPECT_EQ(os::FitForProcess(fits, "", 259), fits);
  EXPECT_EQ(os::FitForProcess(too_long, "C:\\APPLIC~1\\app.exe", 259), "C:\\APPLIC~1\\app.exe");
  EXPECT_EQ(os::FitForProcess(too_long, "", 259), "") << "no short form: no start";
  EXPECT_EQ(os::FitForProcess(too_long, too_long, 259), "") << "a short form too long itself";
  // Counted in UTF-16 units, not bytes: 200 Cyrillic letters are 400 bytes.
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "\xd0\x96";
  EXPECT_EQ(os::FitForProcess(cyrillic, "", 259), cyrillic);
}
#endif

// Who is ended: only a process of this session (another user's work is never ended),
// not one started after the finisher (the program's id reused), and one this user may
// not end is left running, to be waited for: built from the documented calls, which
// Wine cannot refuse.
TEST(Ending, OnlyThisSessionsProgramIsEnded) {
  using os::Ending;
  struct Case {
    unsigned long open_error;
    bool same_session, started_later, is_program;
    Ending ending;
  } const cases[] = {
      {0, true, false, true, Ending::kEnded},
      {0, true, false, false, Ending::kOtherImage},
      {0, false, false, true, Ending::kNotRunning},  // another session's
      {0, true, true, true, Ending::kNotRunning},    // a reused id
      {os::kAccessDenied, true, false, false, Ending::kDenied},
      {os::kAccessDenied, false, false, false, Ending::kNotRunning},
#ifdef _WIN32
      {ERROR_INVALID_PARAMETER, true, false, false, Ending::kNotRunning},  // no such process
#endif
  };
  for (const Case& c : cases)
    EXPECT_EQ(os::JudgeEnding(c.open_error, c.same_session, c.started_later, c.is_program), c.ending)
        << c.open_error << " " << c.same_session << c.started_later << c.is_program;
}

}  // namespace
