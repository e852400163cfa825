// The privileged run's guards on Windows: a full token that a consent gave, an
// application directory that only the system's administrators can change, held open
// and reached by no link, and the user's staging read through handles that follow no
// link, each checked through itself.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <vector>

#include "os/os.h"
#include "os/win32.h"

namespace os {

using namespace win32;

namespace {

// Limit of one read and one write. It also keeps each count within a DWORD, however large the file
// or the caller's block.
constexpr DWORD kBlock = 1 << 16;
// Opens of what a user can touch: no link followed, and no named pipe that could
// impersonate us beyond identification.
constexpr DWORD kUserOpenFlags = FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// Reads the thread's last error, so it belongs straight after the call that failed.
std::string LastErrorText() { return ErrorText(GetLastError()); }

// On success the call returns the length without the terminator, and with too small a buffer the
// size it needs; hence the retry. An empty result means failure, which JudgeFinalPath refuses.
std::string FinalPath(HANDLE handle) {
  std::vector<wchar_t> buffer(1024);
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::string();
    if (n < buffer.size()) return Narrow(buffer.data(), n);
    buffer.resize(n + 1);
  }
}

// The full path with neither the extended prefix nor a final delimiter.
std::string PlainForm(std::string path) {
  // The longer prefix is tested first because the shorter one matches it too.
  // "\\?\UNC\server\share" becomes "\\server\share", "\\?\C:\Apps" becomes "C:\Apps".
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) path = "\\\\" + path.substr(8);
  else if (path.rfind("\\\\?\\", 0) == 0) path = path.substr(4);
  // Slashes are turned before the trimming, so "C:/Apps/" ends as "C:\Apps". The length test
  // leaves "C:\" its delimiter, without which it would no longer name the root.
  for (char& c : path)
    if (c == '/') c = '\\';
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

// Sorts an account into the few the rules tell apart. Any other account, an ordinary user's
// included, is kOther, the one the Judge functions hold against an object.
Trustee TrusteeOf(PSID sid) {
  if (IsWellKnownSid(sid, WinLocalSystemSid)) return Trustee::kSystem;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return Trustee::kAdministrators;
  // Converted once and kept for the life of the process. If the conversion fails, TrustedInstaller
  // counts as kOther, which makes the rules stricter.
  static PSID installer = [] {
    PSID made = nullptr;  // NT SERVICE\TrustedInstaller
    ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &made);
    return made;
  }();
  return installer && EqualSid(sid, installer) ? Trustee::kTrustedInstaller : Trustee::kOther;
}

}  // namespace

// Keeps the entries in their order, on which JudgeAdministratorsMayWrite depends. A null DACL and
// an empty one both give an empty list though they mean opposite things, everything granted and
// nothing granted, so the Judge functions take `dacl_present` beside it.
std::vector<AccessEntry> win32::AccessEntriesOf(const ACL* dacl) {
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
    const bool inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Allowing and denying entries have the same layout, so one cast reads both. The SID begins
      // at SidStart and runs on behind the struct.
      const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      entries.push_back({header->AceType == ACCESS_ALLOWED_ACE_TYPE,
                         TrusteeOf(const_cast<DWORD*>(&entry->SidStart)), entry->Mask, inherit_only});
    } else {  // an entry of a kind the rules do not read: taken as granting anyone anything
      entries.push_back({true, Trustee::kOther, GENERIC_ALL, inherit_only});
    }
  }
  return entries;
}

namespace {

// The owner and DACL of an open object, judged; false where they cannot be read.
bool IsProtectedHandle(HANDLE handle, bool leaf) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The handle needs READ_CONTROL for this, which each caller asks for when opening.
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const bool judged =
      JudgeProtectedSecurity(dacl != nullptr, owner ? TrusteeOf(owner) : Trustee::kOther, AccessEntriesOf(dacl), leaf);
  // `owner` and `dacl` point into the descriptor, so it is freed only after the judgement.
  LocalFree(descriptor);
  return judged;
}

HANDLE OpenForLook(const std::string& path, DWORD access, DWORD share, DWORD flags) {
  return CreateFileW(PathArgument(path).c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

// The volume's serial number and the file index together identify a file, so two hard links to one
// file compare equal. Both handles are open during the comparison, so neither index can have
// passed to another file. A failed query counts as different.
bool SameObject(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// The user of a process's token, copied; empty where it cannot be read.
std::vector<unsigned char> TokenUserOf(HANDLE process) {
  HANDLE token = nullptr;
  std::vector<unsigned char> sid;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return sid;
  // GetTokenInformation puts the SID behind the TOKEN_USER in the same buffer. The union gives
  // room for the longest SID and the right alignment.
  union {
    TOKEN_USER user;
    char room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } info;
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, &info, sizeof info, &size)) {
    const DWORD length = GetLengthSid(info.user.User.Sid);
    // The SID's pointer leads into `info`, which ends with this function, so its bytes are copied
    // out.
    sid.assign(static_cast<unsigned char*>(info.user.User.Sid), static_cast<unsigned char*>(info.user.User.Sid) + length);
  }
  CloseHandle(token);
  return sid;
}

// Who asked for the elevation: the user of the process that started this one (the
// unelevated finisher; over the shoulder, the standard user, not the administrator
// whose credentials elevated us), where it still runs and started before us; else our
// own token's user.
std::vector<unsigned char> AskingUser() {
  DWORD parent = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W entry;
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
      if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    CloseHandle(snapshot);
  }
  const HANDLE process = parent ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent) : nullptr;
  std::vector<unsigned char> user;
  if (process) {
    FILETIME theirs[4], ours[4];
    // Process ids are reused: once the parent has ended, its id may belong to a stranger. A real
    // parent was created no later than this process, so a later creation time, the first of the
    // four, rules the process out.
    if (GetProcessTimes(process, &theirs[0], &theirs[1], &theirs[2], &theirs[3]) &&
        GetProcessTimes(GetCurrentProcess(), &ours[0], &ours[1], &ours[2], &ours[3]) &&
        CompareFileTime(&theirs[0], &ours[0]) <= 0)
      user = TokenUserOf(process);
    CloseHandle(process);
  }
  // Also reached where the parent's token could not be read.
  return user.empty() ? TokenUserOf(GetCurrentProcess()) : user;
}

// What the number from OpenUserDirectory points to. The open handle pins the directory, and
// `final_path` is both the start of each path opened inside it and the prefix that JudgeFinalPath
// compares.
struct UserDirectory {
  HANDLE handle;
  std::string final_path;  // as the system gives it, "\\?\..."
};

// Accepts "/" as the only delimiter: "lib/a.dll" passes; "../a.dll", "lib//a.dll" and "lib/" do
// not. A backslash would be a second delimiter, and a colon could name a drive or another stream
// of a file.
bool IsUserFileName(const std::string& name) {
  if (name.empty() || name.find_first_of("\\:") != std::string::npos) return false;
  // Runs one step past the end so that the last part is checked like the others.
  for (std::size_t begin = 0, i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') continue;
    const std::string part = name.substr(begin, i - begin);
    if (part.empty() || part == "." || part == "..") return false;
    begin = i + 1;
  }
  return true;
}

// SYSTEM and Administrators alone, nothing inherited.
std::string RootOnlyDescriptor() {
  // The unions give each SID and the ACL the alignment of its type along with the largest room it
  // can need.
  union Sid {
    SID sid;
    char room[SECURITY_MAX_SID_SIZE];
  } system, administrators;
  DWORD a = sizeof system, b = sizeof administrators;
  union {
    ACL acl;
    char room[sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
  } dacl;
  SECURITY_DESCRIPTOR absolute;
  // SE_DACL_PROTECTED keeps the directory's inheritable entries out; without it other accounts
  // could gain access through them.
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, &system, &a) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, &administrators, &b) ||
      !InitializeAcl(&dacl.acl, sizeof dacl, ACL_REVISION) ||
      !AddAccessAllowedAce(&dacl.acl, ACL_REVISION, FILE_ALL_ACCESS, &system) ||
      !AddAccessAllowedAce(&dacl.acl, ACL_REVISION, FILE_ALL_ACCESS, &administrators) ||
      !InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&absolute, TRUE, &dacl.acl, FALSE) ||
      !SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return std::string();
  DWORD length = 0;
  // The first call only learns the length. The self-relative form is needed because the absolute
  // one points to the locals above, which end with this function. The string is a byte buffer,
  // zeros included, not text.
  MakeSelfRelativeSD(&absolute, nullptr, &length);
  std::string relative(length, '\0');
  if (!length || !MakeSelfRelativeSD(&absolute, &relative[0], &length)) return std::string();
  return relative;
}

}  // namespace

// Only the full half of a split token counts. An administrator's token that UAC did not split has
// the default type and gives false.
bool JudgeRunsElevated(int elevation_type, bool system_has_uac) {
  return system_has_uac && elevation_type == TokenElevationTypeFull;
}

// With `leaf`, for the directory itself and its files, writing and adding are refused too; the
// directories above are held only to `changes`. Ordinary users who may create folders in "C:\"
// thus do not fail everything below it. Denying entries are ignored, so one does not make up for a
// grant to others.
bool JudgeProtectedSecurity(bool dacl_present, Trustee owner, const std::vector<AccessEntry>& entries, bool leaf) {
  if (!dacl_present || owner == Trustee::kOther) return false;
  // The rights that let their holder remove or replace the object, or give himself more rights to
  // it.
  const unsigned long changes = DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD | GENERIC_ALL;
  const unsigned long refused = leaf ? changes | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE : changes;
  for (const AccessEntry& e : entries)
    if (e.allow && !e.inherit_only && e.trustee == Trustee::kOther && (e.mask & refused)) return false;
  return true;
}

// Follows the system's order: the first entry to decide a right settles it. If Administrators are
// denied FILE_WRITE_DATA and a later entry allows it, the answer is false; the other way round it
// is true. A grant to kOther counts for Administrators as well, but only a denial that names them
// counts against them.
bool JudgeAdministratorsMayWrite(bool dacl_present, const std::vector<AccessEntry>& entries, unsigned long wanted) {
  if (!dacl_present) return true;  // a null DACL grants everyone everything
  unsigned long granted = 0, denied = 0;
  for (const AccessEntry& e : entries) {
    if (e.inherit_only || e.trustee == Trustee::kSystem || e.trustee == Trustee::kTrustedInstaller) continue;
    // Entries may hold generic rights while `wanted` is compared bit by bit, so GENERIC_WRITE has
    // to become the single file rights first.
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    DWORD rights = e.mask;
    MapGenericMask(&rights, &mapping);
    rights &= ~(granted | denied);  // an earlier entry decided these
    if (e.allow) granted |= rights;
    else if (e.trustee == Trustee::kAdministrators) denied |= rights;
  }
  return (granted & wanted) == wanted;
}

// Whether the contents of a directory can be exchanged. Adding and deleting children in the
// directory itself is enough. With adding alone, each entry has to allow it: a subdirectory by
// letting things be added to it, a file by its own DELETE or by its parent's FILE_DELETE_CHILD.
// Without the right to add, the answer is false whatever the entries say.
bool JudgeSwapAccess(unsigned long directory_granted, const std::vector<EntryAccess>& entries) {
  constexpr unsigned long add = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, swap = add | FILE_DELETE_CHILD;
  if ((directory_granted & swap) == swap) return true;
  if ((directory_granted & add) != add) return false;
  for (const EntryAccess& e : entries) {
    if (e.directory ? (e.granted & add) != add : !(e.parent_granted & FILE_DELETE_CHILD) && !(e.granted & DELETE))
      return false;
  }
  return true;
}

// With `inside`, the path has to go on beyond the expected directory. The prefix ends in a
// delimiter, so "C:\Stage2\a" is not inside "C:\Stage", and neither is "C:\Stage" itself. An empty
// path, FinalPath's sign of failure, is refused.
bool JudgeFinalPath(const std::string& final_path, const std::string& expected, bool inside) {
  const std::string got = PlainForm(final_path), want = PlainForm(expected);
  if (got.empty() || want.empty()) return false;
  if (!inside) return SameName(got, want);
  const std::string prefix = want.back() == '\\' ? want : want + "\\";
  return got.size() > prefix.size() && SameName(std::string_view(got).substr(0, prefix.size()), prefix);
}

// Worked out once, at the first call, and kept for the rest of the process.
bool RunsElevated() {
  static const bool elevated = [] {
    // Wine has no UAC: it gives every process the full type, and no consent was ever asked.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return JudgeRunsElevated(int(OwnElevationType()), !wine);
  }();
  return elevated;
}

namespace {

// Gives the "S-1-..." form, or an empty string for an empty SID, which is what TokenUserOf returns
// on failure.
std::string SidText(const std::vector<unsigned char>& sid) {
  wchar_t* text = nullptr;
  if (sid.empty() || !ConvertSidToStringSidW(PSID(const_cast<unsigned char*>(sid.data())), &text)) return std::string();
  const std::string narrow = Narrow(text, wcslen(text));
  LocalFree(text);
  return narrow;
}

}  // namespace

std::string OwnUser() { return SidText(TokenUserOf(GetCurrentProcess())); }
std::string AskingUserName() { return SidText(AskingUser()); }

// Judges the directory, then each directory above it, then the named files, and stops at the first
// refusal with the reason in `why`. The result is the directory's handle as a number, or 0.
long long HoldProtectedDirectory(const std::string& directory, const std::vector<std::string>& names,
                                 std::string& why) {
  // One form for all that follows: the comparison with the final path, and the loop below, which
  // cuts at backslashes.
  const std::string wanted = PlainForm(ExpandFileName(directory));
  // Without delete sharing: the directory cannot be renamed or replaced while we work.
  const HANDLE held = OpenForLook(wanted, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (held == INVALID_HANDLE_VALUE) return why = "Cannot open \"" + wanted + "\". " + LastErrorText(), 0;
  // Closes the directory on each refusal from here on. It knows nothing of `image`, which has to
  // be closed separately.
  const auto refuse = [&](const std::string& what) { return CloseHandle(held), why = what, 0LL; };
  const std::string final_path = FinalPath(held);
  // FILE_FLAG_OPEN_REPARSE_POINT covers only the last name. A junction further up is still
  // followed, and shows only in the final path.
  if (!JudgeFinalPath(final_path, wanted, false))
    return refuse("Reached through a junction, a mount point or a link: \"" + wanted + "\" is \"" + final_path + "\"");
  if (!IsProtectedHandle(held, true))
    return refuse("Others than SYSTEM, Administrators and TrustedInstaller may change \"" + wanted + "\"");
  // For "C:\Apps\Tool" this judges "C:\Apps" and then "C:\", where the length of 3 ends the loop.
  for (std::string above = wanted; above.size() > 3;) {
    const std::size_t cut = above.find_last_of('\\');
    if (cut == std::string::npos || cut < 2) break;
    above = above.substr(0, cut < 3 ? 3 : cut);  // "C:\" keeps its delimiter
    // Opened for a look and closed at once, with delete sharing; only the directory itself is
    // held.
    const HANDLE parent = OpenForLook(above, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    const bool protected_parent = parent != INVALID_HANDLE_VALUE && IsProtectedHandle(parent, false);
    if (parent != INVALID_HANDLE_VALUE) CloseHandle(parent);
    if (!protected_parent)
      return refuse("Others than SYSTEM, Administrators and TrustedInstaller may change \"" + above + "\"");
  }
  // Kept open through the loop so that its file index stays valid for SameObject. If it cannot be
  // opened, the first name is refused.
  const HANDLE image = OpenForLook(ModuleFileName(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  for (const std::string& name : names) {
    const std::string path = wanted + "\\" + name;
    const HANDLE file = OpenForLook(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_OPEN_REPARSE_POINT);
    BY_HANDLE_FILE_INFORMATION info;
    const bool plain = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info) &&
                       !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    const bool guarded = plain && IsProtectedHandle(file, true);
    // Compares addresses, not texts, so exactly the first entry is measured against the running
    // image.
    const bool running = &name != &names.front() || (plain && image != INVALID_HANDLE_VALUE && SameObject(file, image));
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!plain || !guarded || !running) {
      if (image != INVALID_HANDLE_VALUE) CloseHandle(image);
      return refuse(!plain     ? "Not a plain file: \"" + path + "\""
                    : !guarded ? "Others than SYSTEM, Administrators and TrustedInstaller may change \"" + path + "\""
                               : "Not the running program: \"" + path + "\"");
    }
  }
  if (image != INVALID_HANDLE_VALUE) CloseHandle(image);
  // The open handle is the hold itself; it lasts until ReleaseProtectedDirectory.
  return reinterpret_cast<long long>(held);
}

void ReleaseProtectedDirectory(long long handle) {
  if (handle) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// Returns a pointer to a UserDirectory as a number, not a bare handle as HoldProtectedDirectory
// does, so the two kinds must not be mixed. CloseUserDirectory frees it.
long long OpenUserDirectory(const std::string& path, std::string& why) {
  if (!IsLocalFullPath(path)) return why = "Not a full path on a local drive: \"" + path + "\"", 0;
  // Delete sharing is left out, so the staging cannot be renamed or removed while it is open.
  const HANDLE handle = OpenForLook(path, FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS | kUserOpenFlags);
  if (handle == INVALID_HANDLE_VALUE) return why = "Cannot open \"" + path + "\". " + LastErrorText(), 0;
  BY_HANDLE_FILE_INFORMATION info;
  const std::string final_path = FinalPath(handle);
  std::string refusal;
  if (!GetFileInformationByHandle(handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !JudgeFinalPath(final_path, path, false))
    refusal = "Not a directory reached without a junction or a link: \"" + path + "\"";
  // The owner matters only when the run has more rights than the user who asked; otherwise the
  // check is skipped.
  if (refusal.empty() && RunsElevated()) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::vector<unsigned char> asker = AskingUser();
    const bool owned = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                       nullptr, &descriptor) == ERROR_SUCCESS &&
                       owner && !asker.empty() && EqualSid(owner, PSID(asker.data()));
    // Only now, since `owner` points into the descriptor. After a failed query it is null, which
    // LocalFree accepts.
    LocalFree(descriptor);
    if (!owned) refusal = "Not owned by the user who asked for the elevation: \"" + path + "\"";
  }
  if (!refusal.empty()) return CloseHandle(handle), why = refusal, 0;
  return reinterpret_cast<long long>(new UserDirectory{handle, final_path});
}

void CloseUserDirectory(long long handle) {
  UserDirectory* directory = reinterpret_cast<UserDirectory*>(handle);
  if (!directory) return;
  CloseHandle(directory->handle);
  delete directory;
}

// Reads one file of the staging into the sink, in order and in blocks. `file` is set before the
// first block, and after kTransferFailed or kStopped the sink may hold a part of the content.
IoResult ReadUserFile(long long handle, const std::string& name, unsigned long long bound, const BlockSink& sink,
                      UserFile& file, std::string& error) {
  const UserDirectory* directory = reinterpret_cast<const UserDirectory*>(handle);
  if (!directory || !IsUserFileName(name))
    return error = "Not a name inside the staging: \"" + name + "\"", IoResult::kOpenFailed;
  // The final path has the "\\?\" prefix, under which Windows does not turn slashes into
  // backslashes, so it is done here.
  std::string path = directory->final_path + "\\" + name;
  for (char& c : path)
    if (c == '/') c = '\\';
  // Other readers may share it, no writer: the bytes read are the bytes it holds.
  const HANDLE opened = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN | kUserOpenFlags, nullptr);
  if (opened == INVALID_HANDLE_VALUE)
    return error = "Cannot open \"" + name + "\". " + LastErrorText(), IoResult::kOpenFailed;
  BY_HANDLE_FILE_INFORMATION info;
  std::string refusal;
  // The open flags stop a link only at the last name; a junction in the middle of `name` is caught
  // by the final path. The link count refuses a hard link, which the final path would not show.
  if (GetFileType(opened) != FILE_TYPE_DISK || !GetFileInformationByHandle(opened, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
    refusal = "Not a regular file: \"" + name + "\"";
  else if (info.nNumberOfLinks != 1)
    refusal = "A file with more than one name: \"" + name + "\"";
  else if (!JudgeFinalPath(FinalPath(opened), directory->final_path, true))
    refusal = "Not inside the staging by its final path: \"" + name + "\"";
  // The size comes in two halves: a high part of 1 and a low part of 0 make 4,294,967,296 bytes.
  const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (refusal.empty() && size > bound) refusal = "Larger than " + std::to_string(bound) + " bytes: \"" + name + "\"";
  if (!refusal.empty()) return CloseHandle(opened), error = refusal, IoResult::kOpenFailed;
  file.size = size;
  // There are no POSIX permission bits to pass on here.
  file.mode = 0;
  std::vector<char> block(kBlock);
  // Asks for no more than the size taken above. An empty file skips the loop and gives kOk without
  // a call to the sink.
  for (unsigned long long left = size; left > 0;) {
    DWORD got = 0;
    if (!ReadFile(opened, block.data(), left < kBlock ? DWORD(left) : kBlock, &got, nullptr) || got == 0) {
      error = got ? LastErrorText() : "Shorter than it was: \"" + name + "\"";
      return CloseHandle(opened), IoResult::kTransferFailed;
    }
    if (!sink(block.data(), got)) return CloseHandle(opened), IoResult::kStopped;
    left -= got;
  }
  CloseHandle(opened);
  return IoResult::kOk;
}

bool UserDirectoryLocked(long long handle) {
  const UserDirectory* directory = reinterpret_cast<const UserDirectory*>(handle);
  if (!directory) return false;
  // The lock file is open without sharing and deleted on close: a read open meets a
  // sharing violation while it is held, a refusal while its delete is pending, no file
  // after. A file the user made so that we may not read it only keeps us waiting.
  const HANDLE opened = CreateFileW(Wide(directory->final_path + "\\" + kLockName).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    kUserOpenFlags, nullptr);
  // An open that succeeds means nobody holds the lock file.
  if (opened != INVALID_HANDLE_VALUE) return CloseHandle(opened), false;
  const DWORD error = GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// The file has its closed descriptor from the moment it is created, so there is no interval with
// inherited rights. After a failure or a stop it is deleted again.
IoResult WriteRootOnlyFile(const std::string& path, const std::function<bool(const BlockWriter&)>& fill,
                           std::string& error) {
  std::string descriptor = RootOnlyDescriptor();
  if (descriptor.empty()) return error = LastErrorText(), IoResult::kOpenFailed;
  // Points into `descriptor`, which has to live until CreateFileW is done. FALSE keeps child
  // processes from inheriting the handle.
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor[0], FALSE};
  const std::wstring name = PathArgument(path);
  // CREATE_NEW refuses an existing file, whose own security would otherwise stay in force. A share
  // mode of 0 keeps others from opening the file during the writing.
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return error = LastErrorText(), IoResult::kOpenFailed;
  DWORD failure = 0;
  const BlockWriter writer = [&](const char* data, std::size_t size) {
    while (size > 0) {
      DWORD put = 0;
      const DWORD chunk = size > kBlock ? kBlock : DWORD(size);
      if (!WriteFile(file, data, chunk, &put, nullptr) || put != chunk) return failure = GetLastError(), false;
      data += put, size -= put;
    }
    return true;
  };
  const bool filled = fill(writer);
  // Flushed before kOk is reported, and only if `fill` finished; otherwise the file is deleted
  // anyway.
  if (filled && !FlushFileBuffers(file)) failure = GetLastError();
  // Has to come before DeleteFileW, which would fail on a file still open without delete sharing.
  CloseHandle(file);
  if (filled && !failure) return IoResult::kOk;
  DeleteFileW(name.c_str());
  if (failure) error = ErrorText(failure);
  // kStopped is left for a `fill` that gave up without a write error.
  return filled || failure ? IoResult::kTransferFailed : IoResult::kStopped;
}

// Replaces the two entries from RootOnlyDescriptor. The model file and the mode go unused, since
// access follows from the directory here.
bool ReleaseRootOnlyFile(const std::string& path, const std::string&, unsigned long) {
  // An empty DACL that inherits again: what the directory gives its files.
  ACL empty;
  // Room for the header alone is enough for a list without entries.
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return false;
  std::wstring name = PathArgument(path);
  // The UNPROTECTED flag lifts the protection set at creation. Without it the empty list would
  // stand alone and grant nobody access.
  return SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, &empty, nullptr) == ERROR_SUCCESS;
}

}  // namespace os
