// Per-machine installs: the decisions, each as a table, and the whole flow through the
// stand-in that makes the application directory one to elevate for. Natively the
// elevation command is a plain "env", under Wine "runas" is a plain start: the boundary
// itself is crossed by tests/per_machine.sh.
#include "finisher.h"
#include "kit_fixture.h"
#include "kit/machine.h"
#include "kit/policy.h"
#include "kit/release.h"
#include "support/fault_seam.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include "os/win32.h"
#undef CopyFile  // the system's macro, not the tests' support::CopyFile
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace kit_test;

TEST(MachineDecisions, TheElevatedRunsExitCodesAreTheStatusReasons) {
  const struct {
    os::Elevation elevation;
    unsigned long code;
    const char* reason;
  } cases[] = {
      {os::Elevation::kRan, kit::kElevatedDone, ""},
      {os::Elevation::kRan, kit::kElevatedSignature, "signature"},
      {os::Elevation::kRan, kit::kElevatedMismatch, "mismatch"},
      {os::Elevation::kRan, kit::kElevatedList, "list"},
      {os::Elevation::kRan, kit::kElevatedBusy, "busy"},
      {os::Elevation::kRan, kit::kElevatedFailed, "failed"},
      {os::Elevation::kRan, kit::kElevatedUnprotected, "unprotected"},
      {os::Elevation::kRan, kit::kElevatedStaging, "staging"},
      {os::Elevation::kRan, kit::kElevatedNotYours, "user"},
      {os::Elevation::kRan, kit::kElevatedUnwritable, "elevation"},  // UAC off: no other token
      {os::Elevation::kRan, 1, "elevation"},                         // sudo -n asked for a password
      {os::Elevation::kRan, 126, "elevation"},                       // pkexec's dismissed prompt
      {os::Elevation::kRan, 127, "elevation"},                       // pkexec: not authorized
      {os::Elevation::kRefused, 0, "elevation"},
      {os::Elevation::kFailed, 0, "elevation"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::ReasonOf(c.elevation, c.code), c.reason) << c.code;
  // In words: the run's own last line where it said one, else the kit's for its code.
  EXPECT_EQ(kit::ElevationWords(1, "sudo: a password is required"), "sudo: a password is required");
  EXPECT_EQ(kit::ElevationWords(kit::kElevatedList, "finisher: The release's version 1 is not newer\tthan 2"),
            "The release's version 1 is not newer than 2");
  EXPECT_EQ(kit::ElevationWords(137, ""), "the elevation ended with exit code 137");
  EXPECT_NE(kit::ElevationWords(kit::kElevatedUnprotected, "").find("others than the administrators"), std::string::npos);
}

TEST(MachineDecisions, TheStagingIsNamedByTheDirectorysIdentityAndItsStateReadsBack) {
  os::FileId a{0x1234, 0x56, 0}, b{0x1234, 0x57, 0}, c{0x1235, 0x56, 0}, wide{0x1234, 0x56, 0x9};
  const std::set<std::string> keys = {kit::StagingKey(a), kit::StagingKey(b), kit::StagingKey(c),
                                      kit::StagingKey(wide)};
  EXPECT_EQ(keys.size(), 4u) << "two directories share a staging";
  EXPECT_EQ(kit::StagingKey(a), kit::StagingKey(os::FileId{0x1234, 0x56, 0}));
  const std::string staging = support::MakeTempDirectory("machine-state");
  const kit::MachineState written{"refused", "install", "elevation", "2.0.0", "1.0", std::string(64, 'a')};
  kit::WriteMachineState(staging, written);
  kit::MachineState read;
  ASSERT_TRUE(kit::ReadMachineState(staging, read));
  EXPECT_EQ(read.state + read.task + read.reason + read.version + read.installed + read.ticket,
            "refusedinstallelevation2.0.01.0" + std::string(64, 'a'));
  support::RemoveTree(staging);
  EXPECT_FALSE(kit::ReadMachineState(staging, read));
}

#ifdef _WIN32
// Whether an update asks for elevation is the access check's answer, not whether the
// user is an administrator: a filtered token is refused by Program Files' DACL as a
// standard user's is, and an elevated one is granted. UAC switched off gives no other
// token through "runas"; a directory an administrator may not write and the policy
// that denies standard users make a consent pointless.
TEST(MachineDecisions, WindowsElevatesWhereTheAccessCheckRefusesAndUacCanAsk) {
  using Plan = os::ElevationPlan;
  const struct {
    bool granted, uac, administrators, denied;
    Plan plan;
  } cases[] = {
      {true, true, true, false, Plan::kNone},          // a per-user install, or an elevated administrator
      {true, false, true, false, Plan::kNone},         // an administrator with UAC off holds a full token
      {true, true, true, true, Plan::kNone},           // a standard user's own directory
      {false, true, true, false, Plan::kConsent},      // a filtered administrator, or a standard user's credentials
      {false, false, true, false, Plan::kUnavailable},  // runas gives the same token
      {false, true, false, false, Plan::kUnavailable},  // TrustedInstaller's alone
      {false, true, true, true, Plan::kUnavailable},    // the policy refuses a standard user at once
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.plan, os::JudgeElevation(c.granted, c.uac, c.administrators, c.denied))
        << c.granted << c.uac << c.administrators << c.denied;
  EXPECT_EQ(os::JudgeElevationStart(true, 0), os::Elevation::kRan);
  EXPECT_EQ(os::JudgeElevationStart(false, ERROR_CANCELLED), os::Elevation::kRefused);  // declined or timed out
  EXPECT_EQ(os::JudgeElevationStart(false, ERROR_FILE_NOT_FOUND), os::Elevation::kFailed);
  EXPECT_EQ(os::JudgeElevationStart(false, ERROR_ACCESS_DENIED), os::Elevation::kFailed);
}

TEST(MachineDecisions, TheElevatedRunGetsItsArgumentsBackAndTakesOnlyALocalStaging) {
  const std::vector<std::vector<std::string>> argument_cases = {
      {"--elevated", "install", "C:\\Users\\A B\\AppData\\Local\\finisher\\k"},
      {"a\"b", "c\\", "", "\\\\server\\d e\\"},
  };
  for (const std::vector<std::string>& arguments : argument_cases) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(os::win32::Wide("finisher.exe " + os::RunasParameters(arguments)).c_str(), &count);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    for (int i = 1; i < count; ++i) back.push_back(os::win32::Narrow(argv[i], wcslen(argv[i])));
    LocalFree(argv);
    EXPECT_EQ(back, arguments);
  }
  const struct {
    const char* path;
    bool local;
  } cases[] = {
      {"C:\\Users\\a\\AppData\\Local\\finisher\\k", true}, {"z:/tmp/k", true},
      {"\\\\server\\share\\k", false}, {"\\\\?\\C:\\k", false}, {"\\\\.\\pipe\\k", false},
      {"\\k", false}, {"k", false}, {"C:k", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::IsLocalFullPath(c.path), c.local) << c.path;
}

// The privileged run's rules, from Microsoft's documentation: Wine has no UAC (every
// process holds the full type) and its DACLs follow Unix modes, so the decisions are
// shown here as tables. The DACLs are the defaults of a Windows 10 installation.
TEST(MachineDecisions, APrivilegedRunTakesOnlyADirectoryThatAdministratorsAloneCanChange) {
  using os::Trustee;
  constexpr unsigned long kRead = 0x1200a9, kModify = 0x1301bf, kFull = 0x1f01ff;
  const os::AccessEntry system{true, Trustee::kSystem, kFull, false},
      administrators{true, Trustee::kAdministrators, kFull, false},
      installer{true, Trustee::kTrustedInstaller, kFull, false}, users_read{true, Trustee::kOther, kRead, false},
      creator_owner{true, Trustee::kOther, GENERIC_ALL, true};
  const std::vector<os::AccessEntry> program_files = {installer, system, administrators, users_read, creator_owner};
  // C:\: Authenticated Users may create folders in it, and modify what they made.
  const std::vector<os::AccessEntry> drive_root = {administrators, system, users_read,
                                                   {true, Trustee::kOther, FILE_APPEND_DATA, false},
                                                   {true, Trustee::kOther, kModify, true}};
  const struct {
    const char* what;
    bool dacl;
    Trustee owner;
    std::vector<os::AccessEntry> entries;
    bool leaf, taken;
  } cases[] = {
      {"Program Files' own DACL", true, Trustee::kTrustedInstaller, program_files, true, true},
      {"an application directory inheriting it", true, Trustee::kAdministrators, program_files, true, true},
      {"the drive's root above it", true, Trustee::kSystem, drive_root, false, true},
      {"the drive's root as the directory itself", true, Trustee::kSystem, drive_root, true, false},
      {"a folder a user made in the root", true, Trustee::kOther, program_files, false, false},
      {"what it inherits from the root", true, Trustee::kAdministrators,
       {administrators, system, {true, Trustee::kOther, kModify, false}}, false, false},
      {"a null DACL", false, Trustee::kAdministrators, {}, true, false},
      {"users may add files", true, Trustee::kAdministrators,
       {administrators, {true, Trustee::kOther, FILE_ADD_FILE, false}}, true, false},
      {"users may write, above", true, Trustee::kAdministrators,
       {administrators, {true, Trustee::kOther, GENERIC_WRITE, false}}, false, true},
      {"users may delete children, above", true, Trustee::kAdministrators,
       {administrators, {true, Trustee::kOther, FILE_DELETE_CHILD, false}}, false, false},
      {"users may delete it, above", true, Trustee::kAdministrators,
       {administrators, {true, Trustee::kOther, DELETE, false}}, false, false},
      {"users may change the DACL", true, Trustee::kAdministrators,
       {administrators, {true, Trustee::kOther, WRITE_DAC, false}}, false, false},
      {"users may take ownership", true, Trustee::kAdministrators,
       {administrators, {true, Trustee::kOther, WRITE_OWNER, false}}, true, false},
      {"users denied writing", true, Trustee::kAdministrators,
       {{false, Trustee::kOther, kFull, false}, administrators}, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os::JudgeProtectedSecurity(c.dacl, c.owner, c.entries, c.leaf), c.taken) << c.what;

  const struct {
    const char* final_path;
    const char* expected;
    bool inside, taken;
  } paths[] = {
      {"\\\\?\\C:\\Program Files\\App", "C:\\Program Files\\App", false, true},
      {"\\\\?\\C:\\Program Files\\App", "c:\\program files\\app\\", false, true},
      {"\\\\?\\C:\\Program Files\\App", "C:\\Users\\u\\junction", false, false},  // a junction to the installation
      {"\\\\?\\D:\\App", "C:\\App", false, false},                                  // a mount point on the way
      {"\\\\?\\UNC\\server\\share\\App", "\\\\server\\share\\App", false, true},
      {"\\\\?\\C:\\Users\\u\\s\\files\\a.dll", "\\\\?\\C:\\Users\\u\\s", true, true},
      {"\\\\?\\C:\\Windows\\System32\\config\\SAM", "\\\\?\\C:\\Users\\u\\s", true, false},
      {"\\\\?\\C:\\Users\\u\\s2\\a.dll", "\\\\?\\C:\\Users\\u\\s", true, false},
      {"\\\\?\\C:\\Users\\u\\s", "\\\\?\\C:\\Users\\u\\s", true, false},
      {"", "C:\\App", false, false},
  };
  for (const auto& c : paths)
    EXPECT_EQ(os::JudgeFinalPath(c.final_path, c.expected, c.inside), c.taken) << c.final_path << " for " << c.expected;

  EXPECT_TRUE(os::JudgeRunsElevated(TokenElevationTypeFull, true));      // a consent's full token
  EXPECT_FALSE(os::JudgeRunsElevated(TokenElevationTypeLimited, true));  // a filtered administrator
  EXPECT_FALSE(os::JudgeRunsElevated(TokenElevationTypeDefault, true));  // a standard user, or UAC off
  EXPECT_FALSE(os::JudgeRunsElevated(TokenElevationTypeFull, false));    // Wine: no consent at all
}

// What the swaps need (adding files and folders, deleting children) and whether an
// elevated administrator could have it, from the DACLs of a Windows 10 installation.
TEST(MachineDecisions, AnAdministratorWouldBeGrantedTheSwapsUnlessTheDaclRefusesThem) {
  using os::Trustee;
  constexpr unsigned long kRead = 0x1200a9, kFull = 0x1f01ff, kSwap = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
  const os::AccessEntry system{true, Trustee::kSystem, kFull, false},
      installer{true, Trustee::kTrustedInstaller, kFull, false}, users_read{true, Trustee::kOther, kRead, false};
  const struct {
    const char* what;
    bool dacl;
    std::vector<os::AccessEntry> entries;
    bool granted;
  } cases[] = {
      {"Program Files", true, {installer, system, {true, Trustee::kAdministrators, kFull, false}, users_read}, true},
      {"granted as GENERIC_ALL", true, {{true, Trustee::kAdministrators, GENERIC_ALL, false}}, true},
      {"System32: TrustedInstaller's alone", true,
       {installer, system, {true, Trustee::kAdministrators, kRead, false}, users_read}, false},
      {"GENERIC_WRITE, which deletes no child", true, {{true, Trustee::kAdministrators, GENERIC_WRITE, false}}, false},
      {"granted to children only", true, {{true, Trustee::kAdministrators, kFull, true}}, false},
      {"ProgramData: users add, their creator-owner entry is for children", true,
       {system, {true, Trustee::kAdministrators, kFull, false}, {true, Trustee::kOther, FILE_ADD_FILE, false},
        {true, Trustee::kOther, GENERIC_ALL, true}},
       true},
      {"Administrators denied deleting first", true,
       {{false, Trustee::kAdministrators, FILE_DELETE_CHILD, false}, {true, Trustee::kAdministrators, kFull, false}},
       false},
      {"a group that may include them", true, {{true, Trustee::kOther, kFull, false}}, true},
      {"another group's denial, which may not apply", true,
       {{false, Trustee::kOther, kFull, false}, {true, Trustee::kAdministrators, kFull, false}}, true},
      {"a null DACL", false, {}, true},
      {"an empty DACL", true, {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os::JudgeAdministratorsMayWrite(c.dacl, c.entries, kSwap), c.granted) << c.what;
}

// Whether this user may update a directory alone: by its right to delete children, or
// in a creator-owner directory (ProgramData's rule: users add, and own what they made)
// by each file's own right to be deleted and each folder's to take new files.
TEST(MachineDecisions, AUserMayUpdateADirectoryWhoseFilesItMayEachDelete) {
  constexpr unsigned long kAdd = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, kFull = 0x1f01ff, kRead = 0x1200a9;
  constexpr unsigned long kOwned = kFull;  // the creator-owner entry made for what this user made
  const struct {
    const char* what;
    unsigned long directory;
    std::vector<os::EntryAccess> entries;
    bool may;
  } cases[] = {
      {"the user's own profile: everything", kFull, {{false, kRead, kFull}}, true},
      {"ProgramData, the files this user made", kAdd | kRead, {{false, kOwned, kAdd}, {true, kOwned, kAdd},
                                                              {false, kOwned, kOwned}}, true},
      {"ProgramData, a file an administrator's installer made", kAdd | kRead,
       {{false, kOwned, kAdd}, {false, kRead, kAdd}}, false},
      {"a folder of its own whose files it may delete as children", kAdd | kRead,
       {{true, kFull, kAdd}, {false, kRead, kFull}}, true},
      {"a folder of an administrator's, read only", kAdd | kRead, {{true, kRead, kAdd}}, false},
      {"no right to add: Program Files", kRead, {}, false},
      {"adding files but not folders", FILE_ADD_FILE | FILE_DELETE_CHILD, {}, false},
      {"an empty creator-owner directory", kAdd, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(os::JudgeSwapAccess(c.directory, c.entries), c.may) << c.what;
}
#else
// Privileged by sudo, pkexec or a set-id bit: the elevated task alone. Protected: owned
// by root, writable by neither group nor others (a sticky /tmp is no exception).
TEST(MachineDecisions, AnElevatedRunIsToldByItsMarksAndAProtectedDirectoryByOwnerAndMode) {
  const struct {
    const char *sudo, *pkexec;
    unsigned long real, effective;
    bool elevated;
  } runs[] = {
      {"1000", nullptr, 0, 0, true}, {nullptr, "1000", 0, 0, true}, {nullptr, nullptr, 1000, 0, true},
      {nullptr, nullptr, 0, 0, false}, {"", "", 1000, 1000, false},
  };
  for (const auto& c : runs)
    EXPECT_EQ(os::JudgeRunsElevated(c.sudo, c.pkexec, c.real, c.effective), c.elevated)
        << (c.sudo ? c.sudo : "-") << " " << (c.pkexec ? c.pkexec : "-") << " " << c.real << " " << c.effective;
  const struct {
    unsigned long owner, mode;
    bool taken;
  } modes[] = {{0, 040755, true}, {0, 040700, true}, {0, 040775, false}, {0, 040757, false},
               {0, 041777, false}, {1000, 040755, false}, {0, 0100644, true}, {0, 0100664, false}};
  for (const auto& c : modes) EXPECT_EQ(os::JudgeProtectedMode(c.owner, c.mode), c.taken) << c.owner << " " << c.mode;
}

TEST(MachineDecisions, TheElevationCommandIsTheSettingsWordsThenTheFinisher) {
  const std::vector<std::string> arguments = {"--elevated", "install", "/home/a/.cache/finisher/k"};
  const struct {
    const char* setting;
    std::vector<std::string> prefix;
  } cases[] = {
      {nullptr, {"pkexec"}},         {"", {"pkexec"}},        {"  \t ", {"pkexec"}},
      {"sudo -n", {"sudo", "-n"}},  {" doas\t-n ", {"doas", "-n"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = c.prefix;
    expected.push_back("/opt/app/finisher");
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(os::ElevationCommand(c.setting, "/opt/app/finisher", arguments), expected) << (c.setting ? c.setting : "null");
  }
}
#endif

// The guards' system calls as they answer here: a directory of this user's own is no
// protected one, nor one reached by a second drive letter (Y: for C: under Wine); a file
// of the staging is read through its handle, exactly, and refused where it is no plain
// file of one name within its bound; its lock is seen through the handle too.
TEST(MachineGuards, TheDirectoryAndTheStagingAreJudgedThroughTheirHandles) {
  const std::string own = support::MakeTempDirectory("guard-own");
  std::string why;
  EXPECT_EQ(os::HoldProtectedDirectory(own, {}, why), 0) << "a directory of this user's own";
  EXPECT_FALSE(why.empty());
#ifdef _WIN32
  EXPECT_NE(why.find("may change"), std::string::npos) << why;
  const std::string full = os::ExpandFileName(own);
  // Refused whichever way: Wine opens no link as itself through its second drive letter.
  if (full.rfind("C:\\", 0) == 0) {
    EXPECT_EQ(os::HoldProtectedDirectory("Y:" + full.substr(2), {}, why), 0);
  }
  EXPECT_EQ(os::AskingUserName(), os::OwnUser()) << "started by a process of this user's";
  EXPECT_EQ(os::OwnUser().rfind("S-1-", 0), 0u) << os::OwnUser();
#else
  const long long usr = os::HoldProtectedDirectory("/usr", {}, why);
  EXPECT_NE(usr, 0) << why;
  os::ReleaseProtectedDirectory(usr);
  EXPECT_EQ(os::HoldProtectedDirectory("/usr", {"bin"}, why), 0) << "a directory for a file";
  EXPECT_EQ(os::HoldProtectedDirectory("/usr", {"no such file"}, why), 0);
#endif
  support::WriteFile(support::Join(own, "plain"), "seven b");
  support::MakeDirectory(support::Join(own, "sub"));
  support::WriteFile(support::Join(own, "sub/inner"), "in");
  const long long staging = os::OpenUserDirectory(own, why);
  ASSERT_NE(staging, 0) << why;
  auto read = [&](const std::string& name, unsigned long long bound, std::string& text) {
    os::UserFile file;
    std::string error;
    text.clear();
    return os::ReadUserFile(staging, name, bound, [&](const char* d, std::size_t n) { return text.append(d, n), true; },
                            file, error);
  };
  std::string text;
  EXPECT_EQ(read("plain", 7, text), os::IoResult::kOk);
  EXPECT_EQ(text, "seven b");
  EXPECT_EQ(read("sub/inner", 2, text), os::IoResult::kOk);
  EXPECT_EQ(text, "in");
  const char* refused[] = {"../plain", "sub/../plain", "sub", "missing", ""};
  for (const char* name : refused) EXPECT_EQ(read(name, 100, text), os::IoResult::kOpenFailed) << name;
  EXPECT_EQ(read("plain", 6, text), os::IoResult::kOpenFailed) << "past its bound";
#ifndef _WIN32
  symlink(support::Join(own, "plain").c_str(), support::Join(own, "link").c_str());
  symlink(support::Join(own, "sub").c_str(), support::Join(own, "linked").c_str());
  link(support::Join(own, "sub/inner").c_str(), support::Join(own, "twin").c_str());
  mkfifo(support::Join(own, "fifo").c_str(), 0600);
  for (const char* name : {"link", "linked/inner", "twin", "sub/inner", "fifo"})
    EXPECT_EQ(read(name, 100, text), os::IoResult::kOpenFailed) << name;
#endif
  // Whether a finisher of the user's holds the staging's lock, asked through the handle.
  EXPECT_FALSE(os::UserDirectoryLocked(staging));
  const long long lock = os::LockDirectory(own, 0);
  ASSERT_NE(lock, 0);
  EXPECT_TRUE(os::UserDirectoryLocked(staging));
  EXPECT_TRUE(os::UserDirectoryLocked(staging)) << "asking took the lock";
  os::UnlockDirectory(lock);
  EXPECT_FALSE(os::UserDirectoryLocked(staging));
  const long long again = os::LockDirectory(own, 0);
  EXPECT_NE(again, 0) << "asking kept the lock";
  os::UnlockDirectory(again);
  os::CloseUserDirectory(staging);
  support::RemoveTree(own);
}

// The application installed in dir_ with the finisher and finisher.keys, the directory
// made one to elevate for, the user's staging under a directory of the test's own.
class MachineTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    std::string error;
    ASSERT_TRUE(os::MakeP256Key(secret_, open_, error)) << error;
    home_ = support::MakeTempDirectory("machine-home");
    server_ = support::MakeTempDirectory("machine-server");
    logs_ = support::MakeTempDirectory("machine-logs");
#ifdef _WIN32
    SetVariable("LOCALAPPDATA", home_);
#else
    SetVariable("XDG_CACHE_HOME", home_);
    SetVariable("FINISHER_ELEVATE", "env");
#endif
    SetVariable("FINISHER_TEST_UNWRITABLE", dir_);
    support::CopyFile(support::HelperPath(std::string("machine_app_v1") + support::kExeSuffix), Path(app_));
    support::CopyFile(support::HelperPath(kit::kFinisherName), Path(kit::kFinisherName));
#ifndef _WIN32
    chmod(Path(app_).c_str(), 0755);
    chmod(Path(kit::kFinisherName).c_str(), 0755);
#endif
    Install(kit::kTrustedKeysName, "application Machine App\n" + open_);
    Install("data.txt", "data 1");
  }
  void TearDown() override {
    SetVariable("FINISHER_TEST_UNWRITABLE", "");
    SetVariable("FINISHER_ELEVATE", "");
    support::WriteFile(support::Join(logs_, "stop"), "");
    support::SleepMs(300);
    for (const std::string& d : {home_, server_, logs_}) support::RemoveTree(d);
    KitTest::TearDown();
  }
  // Version `version` (2.0.0 unless given) of the program (its second build) and of the
  // data, with the files of `more` beside or instead of them, signed with `secret` (the
  // installed key's unless given), published in server_.
  // `links`: "link" lines, which make the list one of format 2.
  void Release(const std::string& version = "2.0.0", const Files& more = {}, const std::string& secret = "",
               const std::string& links = "") {
    // Listed in this order, the program first; the files of `more` that replace none after.
    std::vector<std::pair<std::string, std::string>> files = {
        {app_, support::ReadFile(support::HelperPath(std::string("machine_app_v2") + support::kExeSuffix))},
        {"data.txt", "data 2"}};
    for (const auto& file : more) {
      auto listed = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == file.first; });
      if (listed == files.end()) files.push_back(file);
      else listed->second = file.second;
    }
    std::string text = std::string(links.empty() ? "finisher release 1" : "finisher release 2") + "\nversion " +
                       version + "\napplication Machine App\n";
    for (const auto& file : files) text += FileLine(file.first, file.second);
    text += links;
    std::string signature, error;
    ASSERT_TRUE(os::SignP256(secret.empty() ? secret_ : secret, kit::Digest(text), signature, error)) << error;
    support::RemoveTree(server_);
    support::MakeDirectory(server_);
    support::WriteFile(support::Join(server_, "release.list"), text);
    support::WriteFile(support::Join(server_, "release.sig"), signature);
    const std::string folder = support::Join(server_, "files");
    support::MakeDirectory(folder);
    for (const auto& file : files) support::WriteFile(support::Join(folder, file.first), file.second);
  }
  // The signed release staged in the user's directory and committed, its program to
  // start again with "run".
  void Commit() {
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    const std::string keys = Path(kit::kTrustedKeysName);
    fk_release* release = fk_release_open(support::Join(server_, "release.list").c_str(),
                                          support::Join(server_, "release.sig").c_str(), keys.c_str());
    ASSERT_NE(release, nullptr) << fk_last_error();
    ASSERT_EQ(fk_stage_release(update, release, support::Join(server_, "files").c_str(), "1.0"), FK_OK)
        << fk_last_error();
    const char* restart[] = {"run", logs_.c_str()};
    ASSERT_EQ(fk_set_restart_arguments(update, restart, 2), FK_OK);
    ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    fk_end(update);
    fk_release_close(release);
  }
  // The elevated run of `task` alone, as its finisher starts it (a plain run here).
  int RunElevatedTask(const std::string& task) {
    support::Process run = support::StartProcess(
        Path(kit::kFinisherName), {kit::kElevatedFlag, task, kit::StagingDirectoryOf(dir_)}, dir_);
    return support::WaitProcess(run, 60000);
  }
  std::string FailedVersion() {
    char failed[64] = "?";
    return fk_failed_version(dir_.c_str(), failed, sizeof failed) == FK_OK ? failed : "?";
  }
  std::size_t Starts(const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = Log().find(line); at != std::string::npos; at = Log().find(line, at + 1)) ++n;
    return n;
  }
  bool Logged(const std::string& line) {
    return support::ReadFile(support::Join(logs_, "log")).find(line + "\n") != std::string::npos;
  }
  std::string Log() { return support::ReadFile(support::Join(logs_, "log")); }
#ifndef _WIN32
  // After a kill at `at`, every instance of the program stopped: the program, started
  // again by its user, recovers where the kit says so. Then the directory must hold the
  // old build or the new one, whole, the outcome and the floor must say which, and no
  // copy of the run's may be left. The directory is `installed` again after it.
  void SettleAndCheck(const std::string& at, const Files& installed, bool reverting, const Files& more = {}) {
    const std::string v1 = support::ReadFile(support::HelperPath(std::string("machine_app_v1") + support::kExeSuffix));
    const std::string v2 = support::ReadFile(support::HelperPath(std::string("machine_app_v2") + support::kExeSuffix));
    int outcome = Outcome();
    if (outcome == FK_INTERRUPTED) {
      const std::size_t starts = Starts("run version=");
      support::Process running = support::StartProcess(Path(app_), {"run", logs_}, dir_);
      ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=") == starts + 1; }, 60000)) << Log();
      ASSERT_EQ(fk_recover(dir_.c_str(), app_.c_str(), uint32_t(running.pid), &outcome), FK_OK) << fk_last_error();
      EXPECT_GE(support::WaitProcess(running, 20000), 0) << "the finisher did not end the program";
      ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=") == starts + 2; }, 60000)) << at << ": " << Log();
      outcome = Outcome();
    }
    const bool applied = Content("data.txt") == "data 2" && support::ReadFile(Path(app_)) == v2;
    EXPECT_TRUE(applied || (Content("data.txt") == "data 1" && support::ReadFile(Path(app_)) == v1)) << at;
    EXPECT_EQ(outcome == FK_APPLIED, applied) << at << ": outcome " << outcome;
    EXPECT_NE(outcome, FK_INTERRUPTED) << at;
    if (applied) {
      EXPECT_EQ(kit::InstalledFloor(dir_), "2.0.0") << at;
    }
    if (!applied && reverting) {
      EXPECT_EQ(kit::InstalledFloor(dir_), "1.0") << at;
    }
    EXPECT_EQ(applied ? fk_confirm(dir_.c_str()) : fk_forget(dir_.c_str()), FK_OK) << at << ": " << fk_last_error();
    // No copy of a file of the build is left, staged or half made; the kit's own files
    // (the record, the kept versions, a note's temporary) stay until the next elevated
    // run forgets them.
    Files build;
    for (const auto& file : Snapshot()) {
      if (file.first[0] == '~') continue;
      EXPECT_EQ(file.first.find(kStagedSuffix), std::string::npos) << at << ": " << file.first;
      EXPECT_EQ(file.first.find(kit::kTemporarySuffix), std::string::npos) << at << ": " << file.first;
      if (file.first.find(".~") == std::string::npos) build.insert(file);
    }
    Files expected = installed;
    if (applied) expected["data.txt"] = "data 2", expected[app_] = v2;
    for (const auto& file : more)
      if (applied) expected[file.first] = file.second;
    EXPECT_EQ(build, expected) << at;
    // The next round starts from the old build, every instance gone.
    StopEveryInstance();
    for (const auto& file : Snapshot())
      if (!installed.count(file.first)) support::RemoveTree(Path(file.first));
    for (const auto& file : installed) Install(file.first, file.second);
  }
#endif
  // The elevated run's `task` staged: the release committed for an install; for a
  // revert, installed and noted, and then the revert handed over.
  void StageTask(const std::string& task, const Files& more = {}) {
    Release("2.0.0", more);
    ASSERT_NO_FATAL_FAILURE(Commit());
    if (task != "revert") return;
    const std::string staging = kit::StagingDirectoryOf(dir_);
    ASSERT_EQ(RunElevatedTask("install"), 0);
    kit::NoteElevatedRun(dir_, staging, "", 0, "");
    kit::MachineState state;
    ASSERT_TRUE(kit::ReadMachineState(staging, state));
    state.state = "revert";
    kit::WriteMachineState(staging, state);
  }
  // A release's new finisher (the same program with bytes after its image, which still
  // runs) and new keys, by name.
  Files NewFinisherAndKeys() {
    std::string secret, open, error;
    EXPECT_TRUE(os::MakeP256Key(secret, open, error)) << error;
    return {{kit::kFinisherName, support::ReadFile(Path(kit::kFinisherName)) + "\nthe finisher of 2.0.0\n"},
            {kit::kTrustedKeysName, "application Machine App\n" + open}};
  }
  void StopEveryInstance() {
    support::WriteFile(support::Join(logs_, "stop"), "");
    EXPECT_TRUE(support::WaitFor([&] { return os::ProcessesRunning({Path(app_)}).empty(); }, 20000));
    support::RemoveTree(support::Join(logs_, "stop"));
  }
  const std::string app_ = std::string("machine_app") + support::kExeSuffix;
  std::string secret_, open_, home_, server_, logs_;
};

#ifdef _WIN32
// The finisher processes seen while `done` is false, each with its parent.
std::map<unsigned long, unsigned long> WatchFinishers(const std::function<bool()>& done) {
  std::map<unsigned long, unsigned long> seen;
  for (int i = 0; i < 6000 && !done(); ++i) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
      if (lstrcmpiW(entry.szExeFile, L"finisher.exe") == 0) seen[entry.th32ProcessID] = entry.th32ParentProcessID;
    CloseHandle(snapshot);
    Sleep(10);
  }
  return seen;
}
#endif

// The whole flow with the directory made one to elevate for: staged in the user's
// directory, installed by the elevated run (a plain one here), the program started
// again by the unelevated finisher, reverted the same way.
TEST_F(MachineTest, AnUpdateIsStagedForTheUserInstalledByTheElevatedRunAndRevertedTheSameWay) {
  Release();
  int needs = -1;
  ASSERT_EQ(fk_needs_elevation(dir_.c_str(), &needs), FK_OK) << fk_last_error();
  EXPECT_EQ(needs, 1);
  support::Process first = support::StartProcess(Path(app_), {"update", logs_, server_}, dir_);
  const auto applied = [&] { return Log().find("run version=2 ") != std::string::npos; };
#ifdef _WIN32
  const auto finishers = WatchFinishers(applied);
#endif
  ASSERT_TRUE(support::WaitFor(applied, 60000)) << Log();
  EXPECT_NE(Log().find(" outcome=1 reason=-"), std::string::npos) << Log();
  EXPECT_TRUE(Logged("update needs=1")) << Log();
  EXPECT_GE(support::WaitProcess(first, 20000), 0);
  EXPECT_EQ(Content("data.txt"), "data 2");
  EXPECT_EQ(support::ReadFile(Path(app_)),
            support::ReadFile(support::HelperPath(std::string("machine_app_v2") + support::kExeSuffix)));
  EXPECT_TRUE(support::Exists(Path(kit::kFinisherName))) << "the installed finisher was deleted";
  EXPECT_FALSE(support::Exists(support::Join(server_, "files/data.txt"))) << "the download was not taken over";
#ifdef _WIN32
  // The unelevated finisher (the first's child) started the elevated one and then the
  // program: the program is no child of the elevated run.
  const std::string parent_line = Log().substr(Log().find("run version=2"));
  unsigned long unelevated = 0, elevated = 0;
  for (const auto& f : finishers) {
    if (f.second == unsigned(first.pid)) unelevated = f.first;
  }
  for (const auto& f : finishers)
    if (unelevated && f.second == unelevated) elevated = f.first;
  EXPECT_NE(unelevated, 0u) << "no finisher seen";
  EXPECT_NE(elevated, 0u) << "no elevated run seen";
  EXPECT_NE(parent_line.find(" parent=" + std::to_string(unelevated)), std::string::npos) << Log();
#endif

  support::WriteFile(support::Join(logs_, "revert"), "");
  ASSERT_TRUE(support::WaitFor([&] { return Log().find("run version=1") != std::string::npos; }, 60000)) << Log();
  EXPECT_NE(Log().find("outcome=5 reason=-"), std::string::npos) << Log();
  EXPECT_EQ(Content("data.txt"), "data 1");
  EXPECT_EQ(support::ReadFile(Path(app_)),
            support::ReadFile(support::HelperPath(std::string("machine_app_v1") + support::kExeSuffix)));
}

// Only a signed release is staged for a directory that needs elevation; the staging is
// the user's, and fk_end takes it back.
TEST_F(MachineTest, OnlyAReleaseIsStagedAndAnUpdateGivenUpLeavesNothing) {
  Release();
  const Files before = Snapshot();
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_memory(update, Path("data.txt").c_str(), "x", 1), FK_BAD_ARGUMENT);
  EXPECT_NE(std::string(fk_last_error()).find("fk_stage_release"), std::string::npos) << fk_last_error();
  EXPECT_EQ(fk_stage_file(update, Path("data.txt").c_str(), Path("data.txt").c_str()), FK_BAD_ARGUMENT);
  EXPECT_EQ(fk_stage_download(update, Path("data.txt").c_str(), Path("data.txt").c_str(), nullptr), FK_BAD_ARGUMENT);
  EXPECT_EQ(fk_stage_removal(update, Path("data.txt").c_str()), FK_BAD_ARGUMENT);
  EXPECT_EQ(fk_commit(update), FK_BAD_ARGUMENT) << "nothing staged";
  const std::string keys = Path(kit::kTrustedKeysName);
  fk_release* release = fk_release_open(support::Join(server_, "release.list").c_str(),
                                        support::Join(server_, "release.sig").c_str(), keys.c_str());
  ASSERT_NE(release, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_release(update, release, support::Join(server_, "files").c_str(), "1.0"), FK_OK) << fk_last_error();
  EXPECT_EQ(fk_stage_release(update, release, support::Join(server_, "files").c_str(), "1.0"), FK_BAD_ARGUMENT);
  EXPECT_EQ(fk_begin(dir_.c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_BUSY);
  fk_end(update);
  fk_release_close(release);
  EXPECT_EQ(Snapshot(), before) << "the application directory was touched";
  EXPECT_EQ(support::ReadFile(support::Join(server_, "files/data.txt")), "data 2") << "the download did not go back";
  EXPECT_EQ(Outcome(), FK_NONE);
  SetVariable("FINISHER_TEST_UNWRITABLE", "");
  int needs = -1;
  ASSERT_EQ(fk_needs_elevation(dir_.c_str(), &needs), FK_OK);
  EXPECT_EQ(needs, 0);
}

// The installation's hashes are kept in the user's staging, so a second check reads no
// file. They are the user's to change: a forged one only leaves a file undownloaded,
// and the elevated run, which decides by content, installs nothing then.
TEST_F(MachineTest, TheHashesAreKeptInTheUsersStagingAndDecideNothingElevated) {
  Release();
  const std::string keys = Path(kit::kTrustedKeysName);
  fk_release* release = fk_release_open(support::Join(server_, "release.list").c_str(),
                                        support::Join(server_, "release.sig").c_str(), keys.c_str());
  ASSERT_NE(release, nullptr) << fk_last_error();
  int reads = 0;
  const auto count_reads = [&](const std::function<std::string()>& call) {
    int before = 0;
    seam::ScopedSeam seam([&](const seam::Call& c) {
      if (std::string(c.name) == "blocks" && c.path.find("data.txt") != std::string::npos) ++before;
      return false;
    });
    const std::string names = call();
    reads = before;
    return names;
  };
  const auto check = [&] {
    char names[256] = "";
    EXPECT_EQ(fk_release_needed(release, dir_.c_str(), names, sizeof names), FK_OK) << fk_last_error();
    return std::string(names);
  };
  EXPECT_EQ(count_reads(check), app_ + "\ndata.txt\n");
  EXPECT_GT(reads, 0);
  const std::string cache = support::Join(kit::StagingDirectoryOf(dir_), kit::kHashesName);
  ASSERT_TRUE(support::Exists(cache));
  EXPECT_FALSE(support::Exists(Path(kit::kHashesName)));
  EXPECT_EQ(count_reads(check), app_ + "\ndata.txt\n");
  EXPECT_EQ(reads, 0) << "the installed files were read again";

  // data.txt's hash made the listed one's: only the program is downloaded and staged.
  std::string text = support::ReadFile(cache);
  const std::string old_hash = kit::HexDigestOf("data 1");
  ASSERT_NE(text.find(old_hash), std::string::npos) << text;
  text.replace(text.find(old_hash), old_hash.size(), kit::HexDigestOf("data 2"));
  support::WriteFile(cache, text);
  EXPECT_EQ(check(), app_ + "\n");
  support::RemoveTree(support::Join(server_, "files/data.txt"));
  fk_release_close(release);
  ASSERT_NO_FATAL_FAILURE(Commit());
  RunElevatedTask("install");
  EXPECT_NE(Outcome(), FK_APPLIED);
  EXPECT_EQ(Content("data.txt"), "data 1");
  EXPECT_EQ(support::ReadFile(Path(app_)),
            support::ReadFile(support::HelperPath(std::string("machine_app_v1") + support::kExeSuffix)));
}

// An elevated run that starts after its finisher gave the install up (a consent given
// late) does nothing, even when the user is staging the next update, not committed.
TEST_F(MachineTest, AnElevatedRunThatFindsItsInstallGivenUpDoesNothing) {
  Release();
  ASSERT_NO_FATAL_FAILURE(Commit());
  const Files before = Snapshot();
  kit::NoteElevatedRun(dir_, kit::StagingDirectoryOf(dir_), "elevation", 0, "no consent");
  EXPECT_NE(RunElevatedTask("install"), 0);
  EXPECT_EQ(Outcome(), FK_ROLLED_BACK);
  ASSERT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  Release();  // downloaded again: the first commit took the files over
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  fk_release* release = fk_release_open(support::Join(server_, "release.list").c_str(),
                                        support::Join(server_, "release.sig").c_str(),
                                        Path(kit::kTrustedKeysName).c_str());
  ASSERT_NE(release, nullptr) << fk_last_error();
  ASSERT_EQ(fk_stage_release(update, release, support::Join(server_, "files").c_str(), "1.0"), FK_OK) << fk_last_error();
  EXPECT_EQ(RunElevatedTask("install"), kit::kElevatedStaging);
  EXPECT_EQ(Snapshot(), before);
  fk_end(update);
  fk_release_close(release);
  EXPECT_EQ(Outcome(), FK_NONE);
}

// An update committed whose finisher never started (the program ended first) is
// interrupted; its recovery hands the install to the installed finisher, which ends
// the program and starts it again.
TEST_F(MachineTest, ACommittedUpdateWhoseFinisherNeverRanIsInstalledByTheRecovery) {
  Release();
  ASSERT_NO_FATAL_FAILURE(Commit());
  EXPECT_EQ(Outcome(), FK_INTERRUPTED);
  EXPECT_EQ(Content("data.txt"), "data 1");
  support::Process running = support::StartProcess(Path(app_), {"run", logs_}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return Log().find("run version=1") != std::string::npos; }, 60000)) << Log();
  int outcome = -1;
  ASSERT_EQ(fk_recover(dir_.c_str(), app_.c_str(), uint32_t(running.pid), &outcome), FK_OK) << fk_last_error();
  EXPECT_EQ(outcome, FK_INTERRUPTED) << "the recovery is the finisher's: the program exits";
  EXPECT_GE(support::WaitProcess(running, 20000), 0) << "the finisher did not end the program";
  ASSERT_TRUE(support::WaitFor([&] { return Log().find("run version=2") != std::string::npos; }, 60000)) << Log();
  EXPECT_NE(Log().find("run version=2 uid="), std::string::npos);
  EXPECT_NE(Log().substr(Log().find("run version=2")).find("outcome=1 reason=-"), std::string::npos) << Log();
  EXPECT_EQ(Content("data.txt"), "data 2");
}

#ifndef _WIN32
// A listed link needs no download and nothing of it comes from the user's staging: the
// elevated run makes it from the signed list, and a revert puts the old one back.
TEST_F(MachineTest, TheElevatedRunMakesTheListedLinksItself) {
  ASSERT_TRUE(os::MakeLink("data.txt", Path("current")));
  Release("2.0.0", {{"data.old", "data 1"}}, "", "link current\tdata.old\nlink new\tcurrent\n");
  ASSERT_NO_FATAL_FAILURE(Commit());
  EXPECT_FALSE(support::Exists(support::Join(kit::StagingDirectoryOf(dir_), "files/current")));
  ASSERT_EQ(RunElevatedTask("install"), 0);
  EXPECT_EQ(Outcome(), FK_APPLIED);
  std::string current, added;
  EXPECT_TRUE(os::ReadLink(Path("current"), current) && os::ReadLink(Path("new"), added));
  EXPECT_EQ(current, "data.old");
  EXPECT_EQ(added, "current");
  EXPECT_EQ(Content("new"), "data 1");
  support::StartProcess(Path(app_), {"run", logs_}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=2") == 1; }, 60000)) << Log();
  support::WriteFile(support::Join(logs_, "revert"), "");
  ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=1") == 1; }, 60000)) << Log();
  EXPECT_TRUE(os::ReadLink(Path("current"), current));
  EXPECT_EQ(current, "data.txt") << "the old link is not back";
  EXPECT_FALSE(support::Exists(Path("new")) || os::IsLink(Path("new"))) << "an added link stayed";
  StopEveryInstance();
}
#endif

// A finisher killed while its elevated run installed the update: the staging still
// says "committed", the directory holds the update applied. The outcome is the files':
// applied, its version no failed one, and a recovery installs nothing again, ends
// nothing, and keeps the old versions, which a revert then puts back.
TEST_F(MachineTest, AnInstallTheElevatedRunDidIsAppliedWhateverItsFinisherNoted) {
  Release();
  ASSERT_NO_FATAL_FAILURE(Commit());
  ASSERT_EQ(RunElevatedTask("install"), 0);
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(FailedVersion(), "");
  support::Process running = support::StartProcess(Path(app_), {"run", logs_}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=2") == 1; }, 60000)) << Log();
  int outcome = -1;
  ASSERT_EQ(fk_recover(dir_.c_str(), app_.c_str(), uint32_t(running.pid), &outcome), FK_OK) << fk_last_error();
  EXPECT_EQ(outcome, FK_APPLIED);
  EXPECT_EQ(support::WaitProcess(running, 1000), -1) << "the program was ended for nothing";
  EXPECT_EQ(Content(kit::kInstalledName), "2.0.0\n1.0\n") << "the floor and the version a revert puts back";
  EXPECT_EQ(Content("data.txt"), "data 2");
  support::WriteFile(support::Join(logs_, "revert"), "");
  ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=1") == 1; }, 60000)) << Log();
  EXPECT_EQ(Content("data.txt"), "data 1") << "the kept version is gone";
}

// An elevated run killed after its swaps, before its part after them: the directory
// holds every new file, the run's note is unfinished, and its finisher noted the
// elevation's end as a refusal. The outcome is interrupted, with no failed version;
// the recovery finishes the run's part by an elevated run, and the floor is the new
// version.
TEST_F(MachineTest, AnElevatedRunCutAfterItsSwapsIsFinishedByTheRecovery) {
  Release();
  ASSERT_NO_FATAL_FAILURE(Commit());
  const std::string staging = kit::StagingDirectoryOf(dir_);
  ASSERT_EQ(RunElevatedTask("install"), 0);
  kit::MachineOwner owner;
  ASSERT_TRUE(kit::ReadMachineOwner(dir_, owner));
  owner.done = false;
  support::WriteFile(Path(kit::kMachineUserName), kit::MachineOwnerText(owner));
  support::RemoveTree(Path(kit::kInstalledName));
  kit::NoteElevatedRun(dir_, staging, "elevation", 0, "the elevation ended with exit code 137");
  EXPECT_EQ(Outcome(), FK_INTERRUPTED);
  char reasons[4096] = "";
  fk_reasons(dir_.c_str(), reasons, sizeof reasons);
  EXPECT_EQ(std::string(reasons).find("elevation"), std::string::npos) << "the finisher's note, not the files': " << reasons;
  EXPECT_EQ(FailedVersion(), "") << "a version that went in is no failed one";
  EXPECT_EQ(Content("data.txt"), "data 2");
  support::Process running = support::StartProcess(Path(app_), {"run", logs_}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=2") == 1; }, 60000)) << Log();
  int outcome = -1;
  ASSERT_EQ(fk_recover(dir_.c_str(), app_.c_str(), uint32_t(running.pid), &outcome), FK_OK) << fk_last_error();
  EXPECT_EQ(outcome, FK_INTERRUPTED) << "the recovery is the finisher's";
  EXPECT_GE(support::WaitProcess(running, 20000), 0) << "the finisher did not end the program";
  ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=2") == 2; }, 60000)) << Log();
  EXPECT_NE(Log().substr(Log().rfind("run version=2")).find("outcome=1 reason=-"), std::string::npos) << Log();
  EXPECT_EQ(Content(kit::kInstalledName), "2.0.0\n1.0\n");
  EXPECT_EQ(Content("data.txt"), "data 2");
  ASSERT_TRUE(kit::ReadMachineOwner(dir_, owner));
  EXPECT_TRUE(owner.done);
}

// An administrator who runs the program elevated updates the directory as any other:
// the finisher installed with the application is not written over, and stays.
TEST_F(MachineTest, AnUpdateWhereTheDirectoryIsWritableKeepsTheInstalledFinisher) {
  SetVariable("FINISHER_TEST_UNWRITABLE", "");
  const std::string finisher = support::ReadFile(Path(kit::kFinisherName));
  support::Process running = support::StartProcess(Path(app_), {"run", logs_}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return Log().find("run version=1") != std::string::npos; }, 60000)) << Log();
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_memory(update, Path("data.txt").c_str(), "data 2", 6), FK_OK) << fk_last_error();
  const std::string other = support::HelperPath(std::string("machine_app_v2") + support::kExeSuffix);
  EXPECT_EQ(fk_place_finisher(update, other.c_str()), FK_OK) << fk_last_error();
  EXPECT_EQ(support::ReadFile(Path(kit::kFinisherName)), finisher) << "the installed finisher was written over";
  ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  ASSERT_EQ(fk_start_finisher(update, app_.c_str(), uint32_t(running.pid)), FK_OK) << fk_last_error();
  fk_end(update);
  EXPECT_GE(support::WaitProcess(running, 20000), 0);
  ASSERT_TRUE(support::WaitFor([&] { return Outcome() == FK_APPLIED; }, 20000));
  support::SleepMs(500);  // where it deleted itself, the script would have by now
  EXPECT_EQ(Content("data.txt"), "data 2");
  EXPECT_EQ(support::ReadFile(Path(kit::kFinisherName)), finisher) << "the installed finisher is gone or changed";
  EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK) << fk_last_error();
  EXPECT_EQ(support::ReadFile(Path(kit::kFinisherName)), finisher) << "the confirm deleted the installed finisher";
}

// A release may carry a new finisher and new keys, both installed by the elevated run
// as any file: the keys once every other file is in, the finisher last, its old image
// set aside where it runs. The next release must then carry the new key's signature,
// and the new finisher installs it.
TEST_F(MachineTest, AReleaseUpdatesTheInstalledFinisherAndThenRotatesTheKeys) {
  std::string secret, open, error;
  ASSERT_TRUE(os::MakeP256Key(secret, open, error)) << error;
  // The same program with bytes after its image: a new file that still runs.
  const std::string finisher = support::ReadFile(Path(kit::kFinisherName)) + "\nthe finisher of 2.0.0\n";
  const std::string keys = "application Machine App\n" + open;
  Release("2.0.0", {{kit::kFinisherName, finisher}, {kit::kTrustedKeysName, keys}});
  support::Process first = support::StartProcess(Path(app_), {"update", logs_, server_}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=2") == 1; }, 60000)) << Log();
  EXPECT_NE(Log().find("run version=2 uid="), std::string::npos);
  EXPECT_NE(Log().find(" outcome=1 reason=-"), std::string::npos) << Log();
  EXPECT_GE(support::WaitProcess(first, 20000), 0);
  EXPECT_EQ(support::ReadFile(Path(kit::kFinisherName)), finisher);
  EXPECT_EQ(Content(kit::kTrustedKeysName), keys);
  // The status lists the swaps in their order: the keys, then the finisher, last.
  std::vector<std::string> swapped;
  for (const std::string& line : SplitLines(Content(kStatusName)))
    if (line.rfind("swapped\t", 0) == 0) swapped.push_back(line.substr(line.find_last_of("\\/") + 1));
  EXPECT_EQ(swapped, (std::vector<std::string>{app_, "data.txt", kit::kTrustedKeysName, kit::kFinisherName}))
      << Content(kStatusName);
  // The old image is gone, or (Windows, where it ran) set aside for the next run.
  const auto left = [&](const std::string& what) {
    std::string names;
    for (const auto& file : Snapshot())
      if ((what == "backup" ? file.first.find(kBackupSuffix) != std::string::npos : IsSetAsideName(file.first)))
        names += file.first + " ";
    return names;
  };
  EXPECT_EQ(left("backup"), "");
#ifndef _WIN32
  EXPECT_EQ(left("set aside"), "");
#endif
  StopEveryInstance();
  ASSERT_EQ(fk_confirm(dir_.c_str()), FK_OK) << fk_last_error();
  // Signed with the old key, the next release is refused; with the new, installed.
  Release("3.0.0", {{"data.txt", "data 3"}});
  EXPECT_EQ(fk_release_open(support::Join(server_, "release.list").c_str(), support::Join(server_, "release.sig").c_str(),
                            Path(kit::kTrustedKeysName).c_str()),
            nullptr);
  EXPECT_EQ(fk_last_code(), FK_BAD_SIGNATURE);
  Release("3.0.0", {{"data.txt", "data 3"}}, secret);
  support::Process second = support::StartProcess(Path(app_), {"update", logs_, server_}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=2") == 2; }, 60000)) << Log();
  EXPECT_NE(Log().rfind(" outcome=1 reason=-"), Log().find(" outcome=1 reason=-")) << Log();
  EXPECT_EQ(Content("data.txt"), "data 3");
  EXPECT_EQ(support::ReadFile(Path(kit::kFinisherName)), finisher);
  EXPECT_EQ(left("set aside"), "") << "the next run did not delete the old image";
  EXPECT_GE(support::WaitProcess(second, 20000), 0);
}

// A build on probation that dies at its start before it speaks: the finisher that
// started it counts that start, and the start that uses the probation up reverts the
// build at once through a consent of its own; the old build starts, reverted.
TEST_F(MachineTest, ABuildOnProbationThatDiesBeforeItSpeaksIsRevertedThroughItsOwnConsent) {
  Release();
  SetVariable("MACHINE_PROBATION", "1");
  SetVariable("MACHINE_DIES", "2");
  support::StartProcess(Path(app_), {"update", logs_, server_}, dir_);  // ended by the finisher
  const bool back = support::WaitFor([&] { return Starts("run version=1") == 1; }, 60000);
  SetVariable("MACHINE_PROBATION", "");
  SetVariable("MACHINE_DIES", "");
  ASSERT_TRUE(back) << Log();
  EXPECT_NE(Log().find("started\ndied\nrun version=1 "), std::string::npos) << Log();
  const std::size_t start = Log().find("run version=1 uid=");
  EXPECT_NE(Log().find(" outcome=5 ", start), std::string::npos) << "not reverted: " << Log();
  EXPECT_EQ(Content("data.txt"), "data 1");
  EXPECT_EQ(FailedVersion(), "2.0.0");
  StopEveryInstance();
}

#ifndef _WIN32
// A stager killed at any file call while it moves the downloads into the staging and
// hashes them, or after, before its commit: the next begin puts every download back
// where it was, whole, and the staging holds none of them.
TEST_F(MachineTest, ADownloadMovedIntoTheStagingGoesBackAfterAKillAtAnyCall) {
  Release();
  const std::string files = support::Join(server_, "files");
  const std::string v2 = support::ReadFile(support::Join(files, app_));
  int n = 1;
  for (bool reached = true; reached; ++n) {
    const pid_t child = fork();
    if (child == 0) {  // the stager, killed at its n-th file call once it holds the release
      fk_release* release = fk_release_open(support::Join(server_, "release.list").c_str(),
                                            support::Join(server_, "release.sig").c_str(),
                                            Path(kit::kTrustedKeysName).c_str());
      fk_update* update = release ? fk_begin(dir_.c_str()) : nullptr;
      if (!update) _exit(2);
      seam::ScopedSeam seam([n](const seam::Call& call) { return call.index == n ? (_exit(9), false) : false; });
      _exit(fk_stage_release(update, release, files.c_str(), "1.0") == FK_OK ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "call " << n;
    reached = WEXITSTATUS(status) == 9;
    fk_update* next = fk_begin(dir_.c_str());
    ASSERT_NE(next, nullptr) << "call " << n << ": " << fk_last_error();
    fk_end(next);
    EXPECT_EQ(support::ReadFile(support::Join(files, "data.txt")), "data 2") << "call " << n;
    EXPECT_EQ(support::ReadFile(support::Join(files, app_)), v2) << "call " << n;
    EXPECT_FALSE(support::Exists(support::Join(kit::StagingDirectoryOf(dir_), "files"))) << "call " << n;
  }
  EXPECT_GT(n, 5) << "the stager made almost no file call";
  std::printf("stager killed at each of %d file calls\n", n - 2);
}

// The kill tests below kill at every call in the plain build; a sample where each
// start costs seconds.
#ifdef __SANITIZE_ADDRESS__
constexpr int kStep = 7;
#else
constexpr int kStep = 1;
#endif

// An elevated install or revert killed at any file call, its finisher with it: once
// the user's recovery has run, the directory holds the old build or the new one, whole
// (the release's new finisher and keys among its files), the outcome and the floor say
// which, and no copy of the run's is left.
TEST_F(MachineTest, AnElevatedRunKilledAtAnyCallEndsInTheFilesOutcome) {
  const Files installed = Snapshot(), more = NewFinisherAndKeys();
  const std::string staging = kit::StagingDirectoryOf(dir_), directory = dir_ + os::kPathDelimiter;
  for (const std::string task : {"install", "revert"}) {
    int n = 1;
    for (bool reached = true; reached; n += kStep) {
      ASSERT_NO_FATAL_FAILURE(StageTask(task, more));
      const pid_t child = fork();
      if (child == 0) {
        seam::ScopedSeam seam([n](const seam::Call& call) { return call.index == n ? (_exit(9), false) : false; });
        _exit(::RunElevatedTask(directory, task, staging));
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << task << " call " << n;
      reached = WEXITSTATUS(status) == 9;
      const std::string at = task + " call " + std::to_string(n);
      SettleAndCheck(at, installed, task == "revert", more);
      if (HasFailure()) return;
    }
    EXPECT_GT(n, 5) << "the elevated " << task << " made almost no file call";
    const int calls = n - 1 - kStep;  // the last try ran to its end
    std::printf("elevated %s killed at %d of its %d file calls\n", task.c_str(), (calls + kStep - 1) / kStep, calls);
  }
}

// The user's finisher killed at any file call of its per-machine install or revert,
// the application running, while the elevated run that it asked for goes on alone: that
// run stops at once when no finisher waits for its word, and once the application is
// started again the files' outcome holds, as after a kill of the elevated run (which
// replaces its own image here).
TEST_F(MachineTest, TheUsersFinisherKilledAtAnyCallEndsInTheFilesOutcome) {
  const Files installed = Snapshot(), more = NewFinisherAndKeys();
  const std::string directory = dir_ + os::kPathDelimiter;
  const std::string finisher = Path(kit::kFinisherName);
  for (const std::string task : {"install", "revert"}) {
    int n = 1;
    for (bool reached = true; reached; n += kStep) {
      const std::string at = task + " call " + std::to_string(n);
      ASSERT_NO_FATAL_FAILURE(StageTask(task, more));
      const std::size_t starts = Starts("run version=");
      support::Process running = support::StartProcess(Path(app_), {"run", logs_}, dir_);
      ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=") == starts + 1; }, 60000)) << Log();
      std::fflush(nullptr);  // the child's exit flushes nothing twice
      const pid_t child = fork();
      if (child == 0) {
        seam::ScopedSeam seam([n](const seam::Call& call) { return call.index == n ? (_exit(9), false) : false; });
        RunMachineTask(directory, {app_, std::to_string(running.pid)});
        _exit(3);  // no task to run
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << at;
      reached = WEXITSTATUS(status) == 9;
      EXPECT_TRUE(support::WaitFor([&] { return os::ProcessesRunning({finisher}).empty(); }, 20000))
          << at << ": the elevated run waits on";
      // An elevated run that installed a new finisher runs an image no longer at that
      // path: its end is its lock's.
      const long long held = os::LockDirectory(dir_, 20000);
      EXPECT_NE(held, 0) << at << ": the directory stays locked";
      if (held != os::kNoLockNeeded) os::UnlockDirectory(held);
      StopEveryInstance();  // and its user starts it again
      support::WaitProcess(running, 20000);
      SettleAndCheck(at, installed, task == "revert", more);
      if (HasFailure()) return;
    }
    EXPECT_GT(n, 5) << "the finisher's " << task << " made almost no file call";
    const int calls = n - 1 - kStep;  // the last try ran to its end
    std::printf("the user's finisher's %s killed at %d of its %d file calls\n", task.c_str(), (calls + kStep - 1) / kStep,
                calls);
  }
}

// No elevation command: the application is told before anything is staged, and a
// call that would hand work to the finisher refuses too.
TEST_F(MachineTest, ADirectoryNoElevationCanReachIsNeitherStagedNorEnded) {
  SetVariable("FINISHER_ELEVATE", "/nonexistent/elevate -n");
  int needs = -1;
  ASSERT_EQ(fk_needs_elevation(dir_.c_str(), &needs), FK_OK) << fk_last_error();
  EXPECT_EQ(needs, 2);
  const Files before = Snapshot();
  EXPECT_EQ(fk_begin(dir_.c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_FAILED);
  EXPECT_NE(std::string(fk_last_error()).find("needs an administrator"), std::string::npos) << fk_last_error();
  EXPECT_FALSE(support::Exists(kit::StagingDirectoryOf(dir_)));
  EXPECT_EQ(Snapshot(), before);
  SetVariable("FINISHER_ELEVATE", "env");  // a name on PATH
  ASSERT_EQ(fk_needs_elevation(dir_.c_str(), &needs), FK_OK);
  EXPECT_EQ(needs, 1);
}

// In a sticky directory another user owns, a user may add files but not rename or
// delete the installer's: the swaps need elevation there.
TEST(MachineDecisions, ASwapInAStickyDirectoryOfAnotherOwnerNeedsElevation) {
  if (geteuid() != 0) GTEST_SKIP() << "makes directories for another user";
  const std::string root = support::MakeTempDirectory("sticky");
  chmod(root.c_str(), 0755);
  const struct {
    const char* name;
    mode_t mode;
    bool writable;
  } cases[] = {{"sticky", 01777, false}, {"open", 0777, true}, {"root's", 0755, false}};
  for (const auto& c : cases) {
    const std::string dir = support::Join(root, c.name);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    const pid_t child = fork();
    if (child == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 ? (os::CanWriteDirectory(dir) ? 1 : 0) : 9);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), c.writable ? 1 : 0) << c.name;
  }
  EXPECT_TRUE(os::CanWriteDirectory(support::Join(root, "sticky")));  // root may
  support::RemoveTree(root);
}

// A consent not given (the elevation command fails): nothing is ended or swapped, the
// outcome is rolled back for "elevation", and the version is no failed one.
TEST_F(MachineTest, ARefusedElevationEndsNothingAndSwapsNothing) {
  Release();
  SetVariable("FINISHER_ELEVATE", "false");
  const Files before = Snapshot();
  support::Process first = support::StartProcess(Path(app_), {"update", logs_, server_}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return Log().find("run version=1") != std::string::npos; }, 60000)) << Log();
  EXPECT_NE(Log().find("kept running\nrun version=1 uid=" + std::to_string(getuid()) + " outcome=2 reason=elevation"),
            std::string::npos) << Log();
  EXPECT_TRUE(support::ProcessAlive(first.pid)) << "ended for a refused elevation";
  EXPECT_EQ(Starts("run version="), 1u) << "a second instance was started";
  support::WriteFile(support::Join(logs_, "stop"), "");
  EXPECT_GE(support::WaitProcess(first, 20000), 0);
  EXPECT_EQ(Snapshot(), before);
  // A consent refused is no failure of the build: the version waits, untried, for this user.
  EXPECT_EQ(FailedVersion(), "");
  kit::RetryNote note;
  EXPECT_TRUE(kit::ReadRetryNote(kit::StagingDirectoryOf(dir_), note));
  EXPECT_EQ(note.version + " " + note.reason, "2.0.0 elevation");
}

// A build on probation for one start: its second start unconfirmed hands the revert
// over, which asks the one consent that decides it. Given, the old build comes back as
// reverted; refused, the new build runs on, and no later start asks again.
TEST_F(MachineTest, AProbationsRevertAsksOneConsentThatDecidesIt) {
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "consent given" : "consent refused");
    if (!given) {  // the old build again, the last update forgotten
      ASSERT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
      support::RemoveTree(support::Join(logs_, "log"));
    }
    Release();
    SetVariable("MACHINE_PROBATION", "1");
    SetVariable("FINISHER_ELEVATE", "env");
    support::StartProcess(Path(app_), {"update", logs_, server_}, dir_);  // ended by the finisher
    ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=2") == 1; }, 60000)) << Log();
    SetVariable("MACHINE_PROBATION", "");
    support::WriteFile(support::Join(logs_, "stop"), "");  // its first start, unconfirmed, ends
    ASSERT_TRUE(support::WaitFor([&] { return os::ProcessesRunning({Path(app_)}).empty(); }, 20000));
    support::RemoveTree(support::Join(logs_, "stop"));
    if (!given) SetVariable("FINISHER_ELEVATE", "false");
    support::Process second = support::StartProcess(Path(app_), {"run", logs_}, dir_);
    ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=2") == 2; }, 60000)) << Log();
    EXPECT_NE(Log().rfind("run version=2 uid=" + std::to_string(getuid()) + " outcome=4"), std::string::npos)
        << "the revert was not handed over: " << Log();
    if (given) {
      ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=1") == 1; }, 60000)) << Log();
      EXPECT_NE(Log().find("run version=1 uid=" + std::to_string(getuid()) + " outcome=5"), std::string::npos) << Log();
      EXPECT_EQ(Content("data.txt"), "data 1");
      EXPECT_EQ(FailedVersion(), "2.0.0");
    } else {
      support::SleepMs(1500);  // the refusal, noted
      EXPECT_TRUE(support::ProcessAlive(second.pid)) << "ended for a refused consent";
      support::WriteFile(support::Join(logs_, "stop"), "");
      EXPECT_GE(support::WaitProcess(second, 20000), 0);
      support::RemoveTree(support::Join(logs_, "stop"));
      support::StartProcess(Path(app_), {"run", logs_}, dir_);  // the third start, stopped below
      ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=2") == 2; }, 60000)) << Log();
      EXPECT_NE(Log().rfind("run version=2 uid=" + std::to_string(getuid()) + " outcome=1"), std::string::npos)
          << "asked again: " << Log();
      EXPECT_EQ(Content("data.txt"), "data 2");
    }
    support::WriteFile(support::Join(logs_, "stop"), "");
    ASSERT_TRUE(support::WaitFor([&] { return os::ProcessesRunning({Path(app_)}).empty(); }, 20000));
    support::RemoveTree(support::Join(logs_, "stop"));
  }
}

// An elevation command that takes `seconds` before it runs the elevated finisher (the
// time a consent takes), noting "asked" in the logs when it is asked and "ran" after.
void SlowElevation(const std::string& logs, int seconds) {
  const std::string script = support::Join(logs, "slow-elevate.sh");
  support::WriteFile(script, "touch \"$1/asked\"; sleep " + std::to_string(seconds) +
                                 "; shift; \"$@\"; code=$?; touch \"" + logs + "/ran\"; exit $code\n");
  SetVariable("FINISHER_ELEVATE", ("sh " + script + " " + logs).c_str());
}

// Consent first: while the consent is asked the application runs on; once the
// elevated run checked the update, it is ended, the update applied, and started again.
TEST_F(MachineTest, TheApplicationRunsOnWhileTheConsentIsAskedAndEndsOnlyForTheSwaps) {
  Release();
  SlowElevation(logs_, 2);
  support::Process first = support::StartProcess(Path(app_), {"update", logs_, server_}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return support::Exists(support::Join(logs_, "asked")); }, 30000)) << Log();
  support::SleepMs(1000);
  EXPECT_TRUE(support::ProcessAlive(first.pid)) << "ended before the consent";
  ASSERT_TRUE(support::WaitFor([&] { return Starts("run version=2") == 1; }, 60000)) << Log();
  EXPECT_GE(support::WaitProcess(first, 1000), 0) << "the old build still runs";
  EXPECT_NE(Log().find("outcome=1 reason=-"), std::string::npos) << Log();
  EXPECT_EQ(Content("data.txt"), "data 2");
  EXPECT_FALSE(support::Exists(Path(kit::kMachineReadyName)));
}

// No consent in time: the finisher gives up, the application runs on with the update
// rolled back for "elevation"; the elevated run that starts after finds the task given
// up and changes nothing.
TEST_F(MachineTest, AConsentNotGivenInTimeEndsNothingAndALateRunChangesNothing) {
  Release();
  SlowElevation(logs_, 3);
  SetVariable("FINISHER_TEST_CONSENT_MS", "1000");
  const Files before = Snapshot();
  support::Process first = support::StartProcess(Path(app_), {"update", logs_, server_}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return Log().find("run version=1") != std::string::npos; }, 30000)) << Log();
  EXPECT_NE(Log().find("kept running\nrun version=1 uid=" + std::to_string(getuid()) +
                       " outcome=2 reason=elevation\nwhy 0 no administrator allowed the update within 1 s\n"),
            std::string::npos) << Log();
  EXPECT_TRUE(support::ProcessAlive(first.pid));
  ASSERT_TRUE(support::WaitFor([&] { return support::Exists(support::Join(logs_, "ran")); }, 30000));
  EXPECT_EQ(Snapshot(), before) << "the late elevated run changed the directory";
  EXPECT_EQ(Starts("run version="), 1u);
  SetVariable("FINISHER_TEST_CONSENT_MS", "");
  support::WriteFile(support::Join(logs_, "stop"), "");
  EXPECT_GE(support::WaitProcess(first, 20000), 0);
}
#endif

}  // namespace
