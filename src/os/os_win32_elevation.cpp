// The Win32 calls of a per-machine install: whether this process may write the
// application directory, where the user's staging lies, and the one elevated run.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <aclapi.h>

#include <vector>

#include "os/os.h"
#include "os/win32.h"

namespace os {

using namespace win32;

TOKEN_ELEVATION_TYPE win32::OwnElevationType() {
  HANDLE token = nullptr;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    if (!GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size)) type = TokenElevationTypeDefault;
    CloseHandle(token);
  }
  return type;
}

ElevationPlan JudgeElevation(bool access_granted, bool uac_enabled, bool administrators_may_write,
                             bool standard_user_denied) {
  if (access_granted) return ElevationPlan::kNone;
  return uac_enabled && administrators_may_write && !standard_user_denied ? ElevationPlan::kConsent
                                                                           : ElevationPlan::kUnavailable;
}

Elevation JudgeElevationStart(bool started, unsigned long error) {
  if (started) return Elevation::kRan;
  return error == ERROR_CANCELLED ? Elevation::kRefused : Elevation::kFailed;
}

std::string RunasParameters(const std::vector<std::string>& arguments) {
  std::string parameters;
  for (const std::string& argument : arguments) parameters += (parameters.empty() ? "" : " ") + QuoteArgument(argument);
  return parameters;
}

namespace {

bool stand_in_ignored = false;

// The directory's owner, group and DACL, self-relative; empty when they cannot be read.
std::vector<unsigned char> SecurityOf(const std::wstring& path) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  GetFileSecurityW(path.c_str(), parts, nullptr, 0, &size);
  std::vector<unsigned char> descriptor(size);
  if (!size || !GetFileSecurityW(path.c_str(), parts, descriptor.data(), size, &size)) descriptor.clear();
  return descriptor;
}

// What the swaps need of the directory: new files and folders (the staged copies, the
// kit's own), and renames and deletions of files that other users may have made, as an
// administrator's installer did.
constexpr DWORD kSwapRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;

// The rights that AccessCheck grants this process's own token, filtered as UAC gave it,
// on `path`; -1 where the check itself could not be made.
long long GrantedAccess(const std::wstring& path) {
  std::vector<unsigned char> descriptor = SecurityOf(path);
  HANDLE token = nullptr, impersonation = nullptr;
  if (descriptor.empty() || !OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token)) return -1;
  const BOOL duplicated = DuplicateToken(token, SecurityImpersonation, &impersonation);
  CloseHandle(token);
  if (!duplicated) return -1;
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges;
  DWORD privileges_size = sizeof privileges, granted = 0;
  BOOL allowed = FALSE;
  const BOOL checked = AccessCheck(descriptor.data(), impersonation, MAXIMUM_ALLOWED, &mapping, &privileges,
                                   &privileges_size, &granted, &allowed);
  CloseHandle(impersonation);
  return checked ? (allowed ? (long long)granted : 0) : -1;
}

// How many files and folders below a directory are looked at before the answer is that
// elevation is needed (which works, if with a consent more than needed).
constexpr std::size_t kMostEntriesChecked = 100000;

// The rights on each file and folder below `directory`, whose own are `granted`. A link
// (or junction) is an entry, never entered. False where one cannot be checked.
bool EntriesAccess(const std::string& directory, unsigned long granted, std::vector<EntryAccess>& entries) {
  std::vector<DirectoryEntry> listed;
  if (!ListDirectory(directory, listed)) return false;
  for (const DirectoryEntry& entry : listed) {
    const std::string path = directory + "\\" + entry.name;
    const long long rights = GrantedAccess(PathArgument(path));
    if (rights < 0 || entries.size() >= kMostEntriesChecked) return false;
    const bool folder = entry.directory && !IsLink(path);
    entries.push_back(EntryAccess{folder, (unsigned long)rights, granted});
    if (folder && !EntriesAccess(path, (unsigned long)rights, entries)) return false;
  }
  return true;
}

// A file made and deleted at once: the answer where no access check can be made (a
// file system without security).
bool CanCreateFile(const std::string& directory) {
  const std::string probe = ExpandFileName(directory) + "\\~finisher.probe";
  const HANDLE file = CreateFileW(PathArgument(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// A value of UAC's policy, in the 64-bit view where the system keeps it; `absent`
// where it is not set.
DWORD UacPolicy(const wchar_t* name, DWORD absent) {
  HKEY key = nullptr;
  DWORD value = absent, size = sizeof value, type = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return absent;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    value = absent;
  RegCloseKey(key);
  return value;
}

// Absent, as on a system that never switched it off: on.
bool UacEnabled() { return UacPolicy(L"EnableLUA", 1) != 0; }

// Whether this user is no administrator (a filtered administrator's token is of the
// limited type) and the policy denies standard users' requests for elevation
// (ConsentPromptBehaviorUser 0; absent, it asks for credentials).
bool StandardUserDenied() {
  return OwnElevationType() == TokenElevationTypeDefault && UacPolicy(L"ConsentPromptBehaviorUser", 3) == 0;
}

// Whether the directory's DACL may grant an elevated administrator the swaps' rights;
// true where it cannot be read (the elevated run then finds out).
bool AdministratorsMayWrite(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return true;
  const bool may = JudgeAdministratorsMayWrite(dacl != nullptr, AccessEntriesOf(dacl), kSwapRights);
  LocalFree(descriptor);
  return may;
}

}  // namespace

std::string win32::Environment(const wchar_t* name) {
  std::vector<wchar_t> value(32768);
  const DWORD n = GetEnvironmentVariableW(name, value.data(), DWORD(value.size()));
  return n && n < value.size() ? Narrow(value.data(), n) : std::string();
}

bool CanWriteDirectory(const std::string& directory) {
  const long long granted = GrantedAccess(PathArgument(directory));
  if (granted < 0) return CanCreateFile(directory);
  // Without the right to delete others' files, each file's own rights may do: only then
  // is the tree walked.
  constexpr long long add = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
  std::vector<EntryAccess> entries;
  std::string root = ExpandFileName(directory);
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  if ((granted & kSwapRights) != kSwapRights && (granted & add) == add &&
      !EntriesAccess(root, (unsigned long)granted, entries))
    return false;
  return JudgeSwapAccess((unsigned long)granted, entries);
}

void IgnoreStandIn() { stand_in_ignored = true; }

namespace {

bool IsStandIn(const std::string& directory) {
  const std::string stand_in = stand_in_ignored ? std::string() : Environment(L"FINISHER_TEST_UNWRITABLE");
  return !stand_in.empty() && SameName(ResolvedPath(stand_in), ResolvedPath(directory));
}

}  // namespace

bool NeedsElevation(const std::string& directory) { return IsStandIn(directory) || !CanWriteDirectory(directory); }

ElevationPlan PlanElevation(const std::string& directory) {
  // The stand-in is a directory of a system with UAC; Wine has none (EnableLUA 0).
  if (IsStandIn(directory)) return ElevationPlan::kConsent;
  if (CanWriteDirectory(directory)) return ElevationPlan::kNone;
  const std::wstring path = PathArgument(directory);
  return JudgeElevation(false, UacEnabled(), AdministratorsMayWrite(path), StandardUserDenied());
}

unsigned ConsentWaitMs(unsigned standard) {
  const std::string set = Environment(L"FINISHER_TEST_CONSENT_MS");
  return !set.empty() && set.size() < 9 && set.find_first_not_of("0123456789") == std::string::npos ? unsigned(std::stoul(set))
                                                                                                    : standard;
}

std::string UserStagingRoot() {
  const std::string local = Environment(L"LOCALAPPDATA");
  return IsLocalFullPath(local) ? local + "\\finisher" : std::string();
}

namespace {

// One elevated start: the consent is asked on a thread of its own, which the
// unelevated finisher may stop waiting for.
struct ElevatedStart {
  std::wstring file, parameters;
  HANDLE thread = nullptr, process = nullptr;
  bool started = false;
  DWORD error = 0;
};

// The shell and COM, loaded from the system directory for the one elevated start alone:
// every other run of the finisher starts without them.
DWORD WINAPI AskForElevation(void* argument) {
  ElevatedStart& run = *static_cast<ElevatedStart*>(argument);
  const auto shell_execute = SystemFunction<BOOL(WINAPI*)(SHELLEXECUTEINFOW*)>(L"shell32.dll", "ShellExecuteExW");
  const auto co_initialize = SystemFunction<HRESULT(WINAPI*)(void*, DWORD)>(L"ole32.dll", "CoInitializeEx");
  const auto co_uninitialize = SystemFunction<void(WINAPI*)()>(L"ole32.dll", "CoUninitialize");
  if (!shell_execute) {
    run.error = GetLastError();
    return 0;
  }
  // The shell's verbs may be served by COM objects.
  const HRESULT com = co_initialize ? co_initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE) : E_FAIL;
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = run.file.c_str();  // the installed finisher by its full path: nothing else runs elevated
  info.lpParameters = run.parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  run.started = shell_execute(&info) != FALSE;
  run.error = run.started ? 0 : GetLastError();
  run.process = run.started ? info.hProcess : nullptr;
  if (SUCCEEDED(com) && co_uninitialize) co_uninitialize();
  return 0;
}

void Release(ElevatedStart* run) {
  if (run->process) CloseHandle(run->process);
  CloseHandle(run->thread);
  delete run;
}

}  // namespace

long long StartElevated(const std::string& program, const std::vector<std::string>& arguments) {
  ElevatedStart* run = new ElevatedStart;
  run->file = Wide(program), run->parameters = Wide(RunasParameters(arguments));
  run->thread = CreateThread(nullptr, 0, AskForElevation, run, 0, nullptr);
  if (!run->thread) {
    last_error = GetLastError();
    delete run;
    return 0;
  }
  return reinterpret_cast<long long>(run);
}

bool AwaitElevated(long long handle, unsigned wait_ms, Elevation& elevation, unsigned long& exit_code,
                   std::string& said) {
  ElevatedStart* run = reinterpret_cast<ElevatedStart*>(handle);
  said.clear();  // an elevated process's output is not ours to read
  const ULONGLONG start = GetTickCount64();
  if (WaitForSingleObject(run->thread, wait_ms) == WAIT_TIMEOUT) return false;
  elevation = JudgeElevationStart(run->started, run->error);
  if (elevation == Elevation::kRan && !run->process) elevation = Elevation::kFailed;  // no process to wait for
  if (elevation != Elevation::kRan) {
    last_error = run->error;
    Release(run);
    return true;
  }
  const ULONGLONG waited = GetTickCount64() - start;
  const DWORD left = wait_ms == kWaitForever ? INFINITE : waited >= wait_ms ? 0 : DWORD(wait_ms - waited);
  if (WaitForSingleObject(run->process, left) == WAIT_TIMEOUT) return false;
  DWORD code = 0;
  GetExitCodeProcess(run->process, &code);
  exit_code = code;
  Release(run);
  return true;
}

void LeaveElevated(long long handle) {
  ElevatedStart* run = reinterpret_cast<ElevatedStart*>(handle);
  // A thread still asking uses the start's memory: it stays until this process ends.
  if (WaitForSingleObject(run->thread, 0) != WAIT_TIMEOUT) Release(run);
}

void IgnoreBrokenPipes() {}  // no signal ends a Windows process for it

bool IsPlainFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(PathArgument(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

void LimitFileMode(const std::string&) {}  // a copy takes the directory's inherited security

bool IsLocalFullPath(const std::string& path) {
  const char drive = path.empty() ? 0 : char(path[0] | 0x20);
  return path.size() >= 3 && drive >= 'a' && drive <= 'z' && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

}  // namespace os
