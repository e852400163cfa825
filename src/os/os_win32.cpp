// The Win32 calls, wide throughout: the program's UTF-8 text becomes UTF-16 here and
// nowhere else, so any name the file system can hold can be named.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // QueryFullProcessImageNameW, CompareStringOrdinal
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <vector>

#include "os/os.h"

namespace os {
namespace {

std::wstring Wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], n);
  return wide;
}

std::string Narrow(const wchar_t* text, size_t size, UINT code_page = CP_UTF8) {
  if (size == 0) return std::string();
  const int n = WideCharToMultiByte(code_page, 0, text, int(size), nullptr, 0, nullptr, nullptr);
  std::string narrow(size_t(n), '\0');
  WideCharToMultiByte(code_page, 0, text, int(size), &narrow[0], n, nullptr, nullptr);
  return narrow;
}
std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }

std::wstring FullPath(const std::wstring& path) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetFullPathNameW(path.c_str(), DWORD(buffer.size()), buffer.data(), nullptr);
    if (n == 0) return path;
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(n);
  }
}

// The plain calls take a path of up to MAX_PATH characters, and a directory one of
// 12 fewer (room for an 8.3 name inside it). Longer paths go in the extended form of
// their full path; shorter ones as they stand, so relative paths and "/" keep their
// meaning.
constexpr size_t kLongestPlainPath = MAX_PATH - 13;

std::wstring PathArgument(const std::string& path) {
  const std::wstring wide = Wide(path);
  if (wide.size() <= kLongestPlainPath) return wide;
  return Wide(ExtendedPathForm(Narrow(FullPath(wide))));
}

}  // namespace

unsigned long last_error = 0;
unsigned busy_waited_ms = 0;
unsigned busy_budget_ms = ~0u;
const unsigned long kAccessDenied = ERROR_ACCESS_DENIED;

// The system's text for an error, without the line end and final stop it comes with.
std::string ErrorText(unsigned long error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result = Narrow(text ? text : L"", n);
  LocalFree(text);
  while (!result.empty() && (static_cast<unsigned char>(result.back()) <= ' ' || result.back() == '.'))
    result.pop_back();
  return result.empty() ? "System error code " + std::to_string(error) : result;
}

namespace {

// Keeps the error of a call that failed, for the status; the same error back.
DWORD Keep(DWORD error) { return last_error = error; }

// The status behind the last error: the access denial of a file still open for
// deletion differs from any other only there.
using StatusCall = LONG(WINAPI*)();
const StatusCall kLastStatusCall = reinterpret_cast<StatusCall>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
LONG LastStatus() { return kLastStatusCall ? kLastStatusCall() : 0; }
constexpr LONG kStatusDeletePending = LONG(0xC0000056);

// Another process has the file open in a way that blocks this call for now.
bool HeldElsewhere(DWORD error, LONG status) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         (error == ERROR_ACCESS_DENIED && status == kStatusDeletePending);
}

Result Outcome(BOOL done) {
  if (done) return Result::kDone;
  const DWORD error = Keep(GetLastError());
  return HeldElsewhere(error, LastStatus()) ? Result::kBusy : Result::kFailed;
}

// True while another process holds the file open without letting it be deleted or
// renamed, or while it is the image of a running program (one just ended may still be
// mapped for a moment): some calls report both as a plain access denial. An image in
// use cannot be opened for writing, whatever the sharing.
bool InUse(const std::wstring& path) {
  for (const DWORD access : {DWORD(DELETE), DWORD(FILE_WRITE_DATA)}) {
    const HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      const bool held = HeldElsewhere(error, LastStatus());
      if (held) Keep(error);
      return held;
    }
    CloseHandle(file);
  }
  return false;
}

// "C:\", "C:" taken as its root, or "\\server\share\": a name that FindFirstFileW cannot look up.
bool IsRoot(const std::wstring& full) {
  if (full.size() == 3 && full[1] == L':' && full[2] == L'\\') return true;
  if (full.rfind(L"\\\\", 0) != 0 || full.rfind(L"\\\\?\\", 0) == 0) return false;
  const std::size_t server = full.find(L'\\', 2), share = server == std::wstring::npos ? server : full.find(L'\\', server + 1);
  return server != std::wstring::npos && server > 2 && (share == std::wstring::npos || share + 1 == full.size());
}

Presence Win32ProbeFile(const std::string& path, std::string* found_name) {
  const std::wstring wide = Wide(path);
  const std::wstring full = FullPath(wide.size() == 2 && wide[1] == L':' ? wide + L'\\' : wide);
  if (IsRoot(full)) {
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return Presence::kDirectory;
    const DWORD error = Keep(GetLastError());
    return error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME
               ? Presence::kAbsent : Presence::kUnknown;
  }
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(PathArgument(path).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    // Only these say the name cannot be there.
    const DWORD error = Keep(GetLastError());
    const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                        error == ERROR_INVALID_NAME || error == ERROR_NO_MORE_FILES;
    return absent ? Presence::kAbsent : Presence::kUnknown;
  }
  FindClose(find);
  if (found_name) *found_name = Narrow(data.cFileName, wcslen(data.cFileName));
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Presence::kDirectory : Presence::kPresent;
}

bool Win32IsReadOnly(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(PathArgument(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

Result Win32ClearReadOnly(const std::string& path) {
  const std::wstring name = PathArgument(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Outcome(FALSE);
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return Result::kDone;
  return Outcome(SetFileAttributesW(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)));
}

Result Win32LinkFile(const std::string& existing, const std::string& link) {
  // A held file takes a second link, yet cannot then be replaced: wait for it first.
  const std::wstring from = PathArgument(existing);
  if (InUse(from)) return Result::kBusy;
  return Outcome(CreateHardLinkW(PathArgument(link).c_str(), from.c_str(), nullptr));
}

Result Win32RenameFile(const std::string& from, const std::string& to) {
  return Outcome(MoveFileW(PathArgument(from).c_str(), PathArgument(to).c_str()));
}

// The volumes whose file system refused the handle's rename: the move goes at once there.
std::vector<DWORD> volumes_without_handle_rename;

// A call's error and the status behind it, taken at once after the call: any later
// call may change either.
struct Failure {
  DWORD error;
  bool delete_pending;
};
Failure LastFailure() {
  const DWORD error = GetLastError();
  return Failure{error, LastStatus() == kStatusDeletePending};
}

constexpr DWORD kNotTried = ~DWORD(0);

// The handle's rename with POSIX semantics (Windows 10 1709 and later, NTFS): unlike a
// replacing move, it takes the name of a file that another process holds open with
// delete sharing (an indexer, a sync client, a backup reader). ERROR_SUCCESS when done,
// kNotTried on a volume that refused it before.
Failure RenameByHandle(const std::wstring& from, const std::string& to) {
  const HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastFailure();
  BY_HANDLE_FILE_INFORMATION known;
  const DWORD volume = GetFileInformationByHandle(file, &known) ? known.dwVolumeSerialNumber : 0;
  if (std::find(volumes_without_handle_rename.begin(), volumes_without_handle_rename.end(), volume) !=
      volumes_without_handle_rename.end()) {
    CloseHandle(file);
    return Failure{kNotTried, false};
  }
  // FILE_RENAME_INFO with its flags, laid out as the system reads it.
  struct RenameInfo {
    DWORD flags;
    HANDLE root;
    DWORD length;
    wchar_t name[1];
  };
  const std::wstring name = Wide(ExtendedPathForm(Narrow(FullPath(Wide(to)))));
  std::vector<char> buffer(offsetof(RenameInfo, name) + (name.size() + 1) * sizeof(wchar_t));
  RenameInfo* info = reinterpret_cast<RenameInfo*>(buffer.data());
  info->flags = 0x1 | 0x2;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS
  info->root = nullptr;
  info->length = DWORD(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->name);
  info->name[name.size()] = L'\0';
  const auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const BOOL done = SetFileInformationByHandle(file, kFileRenameInfoEx, info, DWORD(buffer.size()));
  const Failure failure = done ? Failure{ERROR_SUCCESS, false} : LastFailure();
  CloseHandle(file);
  if (!done && !HeldElsewhere(failure.error, failure.delete_pending ? kStatusDeletePending : 0))
    volumes_without_handle_rename.push_back(volume);
  return failure;
}

// Whether the file can be opened for deletion with every sharing, or is held by
// another process that keeps it from that for now: a denial that is not the file's
// rights or a policy's.
bool DeleteOpenGranted(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) return CloseHandle(file), true;
  const Failure failure = LastFailure();
  return HeldElsewhere(failure.error, failure.delete_pending ? kStatusDeletePending : 0);
}

TargetState StateOf(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return TargetState::kAbsent;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? TargetState::kReadOnly : TargetState::kPresent;
}

Result FromVerdict(ReplaceVerdict verdict) {
  return verdict == ReplaceVerdict::kBusy ? Result::kBusy : Result::kFailed;
}

// What a move or a delete of `target` that failed so comes to; a denial is asked its
// cause only where it can be a holder's.
Result JudgeFailure(const Failure& failure, const std::wstring& target) {
  Keep(failure.error);
  const TargetState state = StateOf(target);
  const bool ask = failure.error == ERROR_ACCESS_DENIED && state == TargetState::kPresent;
  const bool granted = ask && DeleteOpenGranted(target);
  return FromVerdict(JudgeReplace(failure.error, failure.delete_pending, state, false, granted));
}

Result Win32ReplaceFile(const std::string& from, const std::string& to) {
  const std::wstring source = PathArgument(from), target = PathArgument(to);
  const Failure by_handle = RenameByHandle(source, to);
  if (by_handle.error == ERROR_SUCCESS) return Result::kDone;
  if (by_handle.error != kNotTried) {
    Keep(by_handle.error);
    const ReplaceVerdict verdict =
        JudgeReplace(by_handle.error, by_handle.delete_pending, StateOf(target), true, false);
    if (verdict != ReplaceVerdict::kTryMove) return FromVerdict(verdict);
  }
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return Result::kDone;
  return JudgeFailure(LastFailure(), target);
}

bool Win32SameFile(const std::string& a, const std::string& b) {
  FileId x, y;
  return IdentifyFile(a, x) && IdentifyFile(b, y) && x == y;
}

Result Win32RemoveFile(const std::string& path) {
  const std::wstring name = PathArgument(path);
  if (DeleteFileW(name.c_str())) return Result::kDone;
  // A file open elsewhere with delete sharing, a running program's image or a second
  // link of one: all are refused as a plain access denial, and all may go a moment
  // later; a file this user may not delete never does.
  return JudgeFailure(LastFailure(), name);
}
Result Win32RemoveDirectory(const std::string& path) {
  return Outcome(RemoveDirectoryW(PathArgument(path).c_str()));
}

constexpr DWORD kBlockSize = 1 << 20;

IoResult Win32ReadBlocks(const std::string& path, const BlockSink& sink, std::string& error) {
  const HANDLE file = CreateFileW(PathArgument(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD open_error = Keep(GetLastError());
    error = ErrorText(open_error);
    return HeldElsewhere(open_error, LastStatus()) ? IoResult::kBusy : IoResult::kOpenFailed;
  }
  std::vector<char> buffer(kBlockSize);
  DWORD got = 0;
  BOOL ok = TRUE;
  bool going = true;
  while (going && (ok = ReadFile(file, buffer.data(), DWORD(buffer.size()), &got, nullptr)) && got > 0)
    going = sink(buffer.data(), got);
  const DWORD read_error = GetLastError();
  CloseHandle(file);
  if (!going) return IoResult::kStopped;
  if (!ok) return error = ErrorText(read_error), IoResult::kTransferFailed;
  return IoResult::kOk;
}

IoResult Win32ReadFile(const std::string& path, std::string& data, std::string& error) {
  data.clear();
  return Win32ReadBlocks(path, [&](const char* block, std::size_t size) { return data.append(block, size), true; }, error);
}

bool WriteAll(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD put = 0;
    const DWORD chunk = size > kBlockSize ? kBlockSize : DWORD(size);
    if (!WriteFile(file, data, chunk, &put, nullptr) || put == 0) return false;
    data += put, size -= put;
  }
  return true;
}

// Flushes and closes `file`; on any failure deletes `name` when `remove` says so.
IoResult Finish(HANDLE file, bool written, const std::wstring& name, bool remove, std::string& error) {
  const bool ok = written && FlushFileBuffers(file);
  const DWORD write_error = GetLastError();
  if (!CloseHandle(file) || !ok) {
    if (remove) DeleteFileW(name.c_str());
    error = ErrorText(written ? write_error : ERROR_WRITE_FAULT);
    return IoResult::kTransferFailed;
  }
  return IoResult::kOk;
}

HANDLE CreateForWriting(const std::wstring& name, DWORD access, DWORD disposition) {
  return CreateFileW(name.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

IoResult Win32WriteFile(const std::string& path, const std::string& data, std::string& error) {
  const std::wstring name = PathArgument(path);
  const HANDLE file = CreateForWriting(name, GENERIC_WRITE, CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(GetLastError()), IoResult::kOpenFailed;
  return Finish(file, WriteAll(file, data.data(), data.size()), name, true, error);
}

IoResult Win32CopyFile(const std::string& from, const std::string& to, const BlockSink& sink, std::string& error) {
  const std::wstring name = PathArgument(to);
  const HANDLE file = CreateForWriting(name, GENERIC_WRITE, CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(GetLastError()), IoResult::kOpenFailed;
  bool written = true;
  const IoResult read = Win32ReadBlocks(from, [&](const char* block, std::size_t size) {
    written = WriteAll(file, block, size);
    return written && sink(block, size);
  }, error);
  if (read == IoResult::kStopped && !written) return Finish(file, false, name, true, error);
  if (read != IoResult::kOk) {
    CloseHandle(file);
    DeleteFileW(name.c_str());
    return read;
  }
  return Finish(file, written, name, true, error);
}

IoResult Win32AppendFile(const std::string& path, const std::string& data, std::string& error) {
  const std::wstring name = PathArgument(path);
  const HANDLE file = CreateForWriting(name, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(GetLastError()), IoResult::kOpenFailed;
  return Finish(file, WriteAll(file, data.data(), data.size()), name, false, error);
}

Result Win32MakeDirectory(const std::string& path) {
  return Outcome(CreateDirectoryW(PathArgument(path).c_str(), nullptr));
}

void Win32Pause(unsigned ms) { Sleep(ms); }

bool Win32InUse(const std::string& path) {
  const std::wstring name = PathArgument(path);
  return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES && InUse(name);
}

}  // namespace

ReplaceVerdict JudgeReplace(unsigned long error, bool delete_pending, TargetState target, bool by_handle,
                            bool delete_open_granted) {
  if (HeldElsewhere(error, delete_pending ? kStatusDeletePending : 0)) return ReplaceVerdict::kBusy;
  // The handle's rename refused otherwise (unsupported before Windows 10 1709, on FAT,
  // many shares and Wine; a third-party file system's denial or limitation): the move
  // decides.
  if (by_handle) return ReplaceVerdict::kTryMove;
  // A file held with delete sharing, or mapped as an image, is denied for now; one that
  // cannot even be opened for deletion (its rights, Controlled Folder Access), or a
  // read-only one, for good.
  if (error == ERROR_ACCESS_DENIED && target == TargetState::kPresent && delete_open_granted)
    return ReplaceVerdict::kBusy;
  return ReplaceVerdict::kFailed;
}

bool FileSize(const std::string& path, unsigned long long& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(PathArgument(path).c_str(), GetFileExInfoStandard, &data)) return false;
  size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool IsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(PathArgument(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string ResolvedPath(const std::string& path) {
  const HANDLE file = CreateFileW(PathArgument(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetFinalPathNameByHandleW(file, buffer.data(), DWORD(buffer.size()), VOLUME_NAME_DOS);
  CloseHandle(file);
  if (n == 0 || n >= buffer.size()) return std::string();
  std::wstring resolved(buffer.data(), n);
  if (resolved.rfind(L"\\\\?\\UNC\\", 0) == 0) resolved = L"\\" + resolved.substr(7);
  else if (resolved.rfind(L"\\\\?\\", 0) == 0) resolved = resolved.substr(4);
  return Narrow(resolved);
}

// The link's reparse data, copied as it stands onto a new file: a symbolic link keeps
// its text, relative or not, and a junction its target.
bool CopyLink(const std::string& link, const std::string& path) {
  const DWORD open_link = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  const HANDLE from = CreateFileW(PathArgument(link).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, open_link, nullptr);
  if (from == INVALID_HANDLE_VALUE) return false;
  std::vector<char> data(16 * 1024);  // the largest reparse data there is
  DWORD size = 0;
  const BOOL got = DeviceIoControl(from, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), DWORD(data.size()), &size,
                                   nullptr);
  CloseHandle(from);
  if (!got) return false;
  const std::wstring name = PathArgument(path);
  const HANDLE to = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, open_link, nullptr);
  if (to == INVALID_HANDLE_VALUE) return false;
  DWORD ignored = 0;
  const BOOL set = DeviceIoControl(to, FSCTL_SET_REPARSE_POINT, data.data(), size, nullptr, 0, &ignored, nullptr);
  CloseHandle(to);
  if (!set) DeleteFileW(name.c_str());
  return set;
}

bool ReadHead(const std::string& path, std::size_t size, std::string& head) {
  const HANDLE file = CreateFileW(PathArgument(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                  FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  head.assign(size, '\0');
  DWORD got = 0;
  const BOOL read = ReadFile(file, &head[0], DWORD(size), &got, nullptr);
  CloseHandle(file);
  head.resize(read ? got : 0);
  return read;
}

bool FreeSpace(const std::string& path, unsigned long long& bytes) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(PathArgument(path).c_str(), &available, nullptr, nullptr)) return false;
  bytes = available.QuadPart;
  return true;
}

bool StampFile(const std::string& path, FileStamp& stamp) {
  // No access asked: any holder's sharing allows this open.
  const HANDLE file = CreateFileW(PathArgument(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL got = GetFileInformationByHandle(file, &info);
  // FILE_ID_INFO, as the system lays it out (Windows 8 and later): 64-bit serial, 128-bit id.
  struct IdInfo {
    ULONGLONG volume;
    unsigned char id[16];
  } id_info;
  const auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
  const BOOL got_id = got && GetFileInformationByHandleEx(file, kFileIdInfo, &id_info, sizeof id_info);
  CloseHandle(file);
  if (!got) return false;
  auto join = [](DWORD high, DWORD low) { return (static_cast<unsigned long long>(high) << 32) | low; };
  stamp.size = join(info.nFileSizeHigh, info.nFileSizeLow);
  stamp.modified = join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  stamp.links = info.nNumberOfLinks;
  stamp.id = ChooseFileId(info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                          got_id ? id_info.id : nullptr, got_id ? id_info.volume : 0);
  return true;
}

FileId ChooseFileId(unsigned long serial, unsigned long long index, const unsigned char* id128,
                    unsigned long long volume) {
  unsigned long long low = 0, high = 0;
  if (id128) std::memcpy(&low, id128, 8), std::memcpy(&high, id128 + 8, 8);
  if (low || high) return FileId{volume, low, high};
  return FileId{serial, index, 0};  // an index of 0 too: no identity
}

bool IdentifyFile(const std::string& path, FileId& id) {
  FileStamp stamp;
  if (!StampFile(path, stamp) || (stamp.id.index == 0 && stamp.id.high == 0)) return false;
  id = stamp.id;
  return true;
}

bool AreTwoNames(const std::string& a, const std::string& b) {
  FileStamp stamp;
  return SameFile(a, b) && StampFile(a, stamp) && stamp.links >= 2;
}

const FileCalls kSystemFileCalls = {
    Win32ProbeFile,  Win32IsReadOnly,  Win32ClearReadOnly, Win32LinkFile,
    Win32RenameFile, Win32ReplaceFile, Win32SameFile,      Win32RemoveFile,
    Win32RemoveDirectory, Win32ReadFile, Win32WriteFile,   Win32ReadBlocks,
    Win32CopyFile,   Win32AppendFile,  Win32MakeDirectory, Win32Pause,      Win32InUse};
FileCalls file_calls = kSystemFileCalls;

bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(PathArgument(path + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    const std::string name = Narrow(data.cFileName, wcslen(data.cFileName));
    // A junction or link to a directory is not followed: it may lead back up.
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                           !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (name != "." && name != "..") entries.push_back(DirectoryEntry{name, directory});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return true;
}

int CompareText(const std::string& a, const std::string& b) {
  const std::wstring x = Wide(a), y = Wide(b);
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, x.data(), int(x.size()), y.data(),
                        int(y.size())) - CSTR_EQUAL;
}

namespace {

// The bytes whose unsigned order is the comparison's order for the text.
std::string SortKey(const std::string& text) {
  const std::wstring wide = Wide(text);
  const DWORD flags = LCMAP_SORTKEY | NORM_IGNORECASE;
  const int n = LCMapStringW(LOCALE_USER_DEFAULT, flags, wide.data(), int(wide.size()), nullptr, 0);
  std::string key(size_t(n), '\0');
  if (n > 0)
    LCMapStringW(LOCALE_USER_DEFAULT, flags, wide.data(), int(wide.size()),
                 reinterpret_cast<wchar_t*>(&key[0]), n);
  return key;
}

}  // namespace

// A key per text, made once, instead of a comparison call per pair of texts.
std::vector<std::size_t> SortOrder(const std::vector<std::string>& texts) {
  std::vector<std::string> keys(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) keys[i] = SortKey(texts[i]);
  std::vector<size_t> order(texts.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  return order;
}

// The file system's rule: each character's upper case compared ordinally.
bool SameName(std::string_view a, std::string_view b) {
  const std::wstring x = Wide(a), y = Wide(b);
  return CompareStringOrdinal(x.data(), int(x.size()), y.data(), int(y.size()), TRUE) == CSTR_EQUAL;
}

std::string NameKey(const std::string& name) {
  // The invariant upper case of each character, as the ordinal comparison that ignores
  // case takes it: no user's language changes it.
  const std::wstring wide = Wide(name);
  if (wide.empty()) return std::string();
  std::wstring upper(wide.size(), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), int(wide.size()), &upper[0],
                int(upper.size()), nullptr, nullptr, 0);
  return Narrow(upper);
}

bool IsFullPath(const std::string& path) {
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
                     ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z');
  const bool unc = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
  return drive || unc;
}

std::string ExtendedPathForm(const std::string& full_path) {
  std::string path = full_path;
  std::replace(path.begin(), path.end(), '/', '\\');  // the extended form takes no "/"
  if (path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\\\.\\", 0) == 0) return path;
  if (path.rfind("\\\\", 0) == 0) return "\\\\?\\UNC\\" + path.substr(2);
  return "\\\\?\\" + path;
}

std::string ExpandFileName(const std::string& path) { return Narrow(FullPath(Wide(path))); }

std::string ModuleFileName() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n < buffer.size()) return Narrow(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

// Taken once, when the program starts: a function's own static would need a thread-safe
// guard, which brings a threads library into the finisher.
const std::string command_line = Narrow(GetCommandLineW(), wcslen(GetCommandLineW()));

const char* RawCommandLine() { return command_line.c_str(); }

std::string FromAnsiCodePage(std::string text) {
  if (text.empty()) return text;
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), &wide[0], n);
  return Narrow(wide);
}

namespace {

// The image's file and the program's file compared by identity: the kernel names the
// image in its own spelling, which differs from the program's for a second drive
// letter, a junction or a short name. By name only where one cannot be opened.
bool IsImageOf(HANDLE process, const std::string& program) {
  std::vector<wchar_t> buffer(32768);
  DWORD size = DWORD(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return false;
  const std::string image = Narrow(buffer.data(), size);
  FileId a, b;
  if (IdentifyFile(image, a) && IdentifyFile(program, b)) return a == b;
  return SameName(image, ExpandFileName(program));
}

// The long path's short (8.3) form, or empty where the volume keeps none.
std::wstring ShortForm(const std::wstring& path) {
  const std::wstring extended = Wide(ExtendedPathForm(Narrow(FullPath(path))));
  std::vector<wchar_t> buffer(extended.size() + 1);
  for (;;) {
    const DWORD n = GetShortPathNameW(extended.c_str(), buffer.data(), DWORD(buffer.size()));
    if (n == 0) return std::wstring();
    if (n < buffer.size()) {
      std::wstring form(buffer.data(), n);
      if (form.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + form.substr(8);
      if (form.rfind(L"\\\\?\\", 0) == 0) return form.substr(4);
      return form;
    }
    buffer.resize(n);
  }
}

// A process start takes a program of fewer than MAX_PATH characters and a current
// directory of fewer than MAX_PATH - 1 (with its final backslash): longer ones go by
// their short form where the volume keeps one. The long form is tried after it, for a
// system that takes it (Wine does, and cannot start a program by a short name).
std::vector<std::wstring> ProcessForms(const std::string& path, std::size_t limit) {
  std::vector<std::wstring> forms;
  if (path.empty()) return {std::wstring()};
  const std::string fit = Wide(path).size() <= limit ? path : FitForProcess(path, Narrow(ShortForm(Wide(path))), limit);
  if (!fit.empty()) forms.push_back(Wide(fit));
  if (fit != path) forms.push_back(Wide(path));
  return forms;
}
constexpr std::size_t kLongestProgram = MAX_PATH - 1;
constexpr std::size_t kLongestCurrentDirectory = MAX_PATH - 2;

// CreateProcessW, outside this process's job where the job lets it go: a launcher that
// runs the application in a job that ends its processes when closed would otherwise
// end the started process with the application.
bool StartOnce(const std::wstring& program, std::wstring command, DWORD flags, const std::wstring& directory,
               WORD show, int* pid) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = show;
  PROCESS_INFORMATION started;
  const wchar_t* current = directory.empty() ? nullptr : directory.c_str();
  BOOL done = CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE,
                             flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, current, &startup, &started);
  if (!done && GetLastError() == ERROR_ACCESS_DENIED)  // a job that does not let it go
    done = CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, flags, nullptr, current, &startup,
                          &started);
  if (!done) return false;
  if (pid) *pid = int(started.dwProcessId);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

// Starts `program` (quoted as the command line's first part, `rest` after it) in
// `directory` (empty: ours), by the first form of each that the system takes.
bool Start(const std::string& program, const std::wstring& rest, DWORD flags, const std::string& directory,
           WORD show, int* pid = nullptr) {
  for (const std::wstring& form : ProcessForms(program, kLongestProgram))
    for (const std::wstring& current : ProcessForms(directory, kLongestCurrentDirectory))
      if (StartOnce(form, L"\"" + form + L"\"" + rest, flags, current, show, pid)) return true;
  return false;
}

}  // namespace

namespace {

unsigned long long CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool InThisSession(int pid) {
  DWORD own = 0, session = 0;
  return !ProcessIdToSessionId(GetCurrentProcessId(), &own) || !ProcessIdToSessionId(DWORD(pid), &session) ||
         session == own;
}

}  // namespace

Ending EndProcess(int pid, const std::string& program, unsigned wait_ms) {
  const HANDLE process = OpenProcess(
      PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  const DWORD open_error = process ? 0 : GetLastError();
  const bool running = process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  // The program started this finisher: a process started later has only its id.
  const bool started_later = process && CreationTime(process) > CreationTime(GetCurrentProcess());
  Ending ending = JudgeEnding(open_error, InThisSession(pid), started_later, running && IsImageOf(process, program));
  if (process && !running) ending = Ending::kNotRunning;
  if (ending == Ending::kEnded && !TerminateProcess(process, 0)) ending = Ending::kNotRunning;
  // TerminateProcess only starts the end; the process's files close when it is gone.
  if (ending == Ending::kEnded) WaitForSingleObject(process, wait_ms);
  if (process) CloseHandle(process);
  return ending;
}

bool AwaitProcessEnd(int pid, unsigned wait_ms) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (process) {
    const bool ended = WaitForSingleObject(process, wait_ms) != WAIT_TIMEOUT;
    CloseHandle(process);
    return ended;
  }
  // One that cannot be opened is watched by its session's answer, which needs no rights.
  DWORD session = 0;
  for (unsigned waited = 0; ProcessIdToSessionId(DWORD(pid), &session); waited += 100) {
    if (waited >= wait_ms) return false;
    Sleep(100);
  }
  return true;
}

void Pause(unsigned ms) { Sleep(ms); }

// Like WinExec, which has no wide form: the quoted path as command line, shown
// normally, in our current directory; unlike it, no wait for the program to go idle.
void StartProgram(const std::string& path, const std::vector<std::string>& arguments) {
  StartProcess(path, arguments);
}

// CommandLineToArgvW's rule read backwards: in quotes, a quote is escaped by a
// backslash, and the backslashes before a quote (or before the closing one) doubled.
std::string QuoteArgument(const std::string& argument) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

bool StartProcess(const std::string& program, const std::vector<std::string>& arguments, int* pid) {
  std::wstring rest;
  for (const std::string& argument : arguments) rest += L" " + Wide(QuoteArgument(argument));
  return Start(program, rest, 0, std::string(), SW_SHOWNORMAL, pid);
}

bool ProcessRunning(int pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (!process) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

namespace {

// A last name's hash as the file system compares names: each character's upper case.
unsigned NameHash(const std::string& path) {
  std::wstring name = Wide(path.substr(path.find_last_of(kNameDelimiters) + 1));
  if (!name.empty()) CharUpperBuffW(&name[0], DWORD(name.size()));
  unsigned hash = 2166136261u;  // FNV-1a
  for (wchar_t c : name) hash = (hash ^ unsigned(c)) * 16777619u;
  return hash;
}

struct Image {
  unsigned name_hash;
  int pid;
  std::string path;
};

}  // namespace

std::vector<RunningImage> ProcessesRunning(const std::vector<std::string>& files) {
  // The images of the other processes: a file can be one only under the image's last
  // name, so only such files are opened to compare identities.
  std::vector<Image> images;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  std::vector<wchar_t> buffer(32768);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    // Another session's processes are another user's: their work is never ended here.
    if (entry.th32ProcessID == GetCurrentProcessId() || !InThisSession(int(entry.th32ProcessID))) continue;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!process) continue;
    DWORD size = DWORD(buffer.size());
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      const std::string image = Narrow(buffer.data(), size);
      images.push_back(Image{NameHash(image), int(entry.th32ProcessID), image});
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  std::vector<RunningImage> running;
  for (const std::string& file : files) {
    const unsigned hash = NameHash(file);
    FileId id, image;
    bool identified = false, known = false;
    for (const Image& candidate : images) {
      if (candidate.name_hash != hash) continue;
      if (!identified) identified = true, known = IdentifyFile(file, id);
      if (known && IdentifyFile(candidate.path, image) && image == id) running.push_back(RunningImage{candidate.pid, file});
    }
  }
  return running;
}

std::string FitForProcess(const std::string& path, const std::string& short_form, std::size_t limit) {
  if (Wide(path).size() <= limit) return path;
  if (!short_form.empty() && Wide(short_form).size() <= limit) return short_form;
  return std::string();
}

void ClearFileAttributes(const std::string& path) { SetFileAttributesW(PathArgument(path).c_str(), 0); }

void CopyFileMode(const std::string&, const std::string&) {}
void MakeRunnable(const std::string&) {}

bool IsPlatformProgram(const std::string& path) {
  std::string head;
  return ReadHead(path, 2, head) && head == "MZ";
}

// The documented way to run a batch file: the interpreter, /v:off so that delayed
// expansion switched on in the registry reads no "!" of a path, /d so that no AutoRun
// command of the user's (a chcp, say) changes how the script is read, and no console
// window. The script goes by its name in its directory, so that no text of the
// directory's path is read by the interpreter's command line.
void StartScript(const std::string& script, const std::string&, const std::string& directory) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::string interpreter = Narrow(system, n) + "\\cmd.exe";
  const std::wstring name = Wide(script.substr(script.find_last_of(kNameDelimiters) + 1));
  // The interpreter takes its script's path from its current directory: where that
  // path is too long for it, the directory goes by its short form.
  const std::wstring short_directory = FitsInterpreter(script) ? std::wstring() : ShortForm(Wide(directory));
  Start(interpreter, L" /v:off /d /c \".\\" + name + L"\"", IDLE_PRIORITY_CLASS | CREATE_NO_WINDOW,
        short_directory.empty() ? directory : Narrow(short_directory), SW_HIDE);
}

bool ToCodePage(unsigned code_page, const std::string& text, std::string& out) {
  out.clear();
  if (code_page == CP_UTF8) return out = text, true;  // "Use Unicode UTF-8": any text
  const std::wstring wide = Wide(text);
  if (wide.empty()) return true;
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), nullptr, 0,
                                    nullptr, &lossy);
  if (n <= 0) return false;  // a code page that takes neither flag: no form we can trust
  out.assign(size_t(n), '\0');
  WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), &out[0], n, nullptr,
                      &lossy);
  return !lossy;
}

bool ToOemCodePage(const std::string& text, std::string& oem) { return ToCodePage(GetOEMCP(), text, oem); }

std::string InterpreterPathForm(const std::string& path) {
  if (Wide(path).size() < MAX_PATH) return path;
  return FitForProcess(path, Narrow(ShortForm(Wide(path))), MAX_PATH - 1);
}

bool FitsInterpreter(const std::string& path) { return Wide(path).size() < MAX_PATH; }

std::string PauseCommand() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  std::string oem;
  if (n > 0 && n < MAX_PATH && ToOemCodePage(Narrow(system, n), oem) && oem.find('%') == std::string::npos)
    return "\"" + oem + "\\ping.exe\" -n 2 127.0.0.1 >nul";
  return "\"%SystemRoot%\\System32\\ping.exe\" -n 2 127.0.0.1 >nul";
}

std::string ShortFileName(const std::string& path) {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetShortPathNameW(Wide(path).c_str(), buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  const std::string short_path = Narrow(buffer, n);
  return short_path.substr(short_path.find_last_of("\\/") + 1);
}

namespace {

// The Restart Manager's calls, from the system's own rstrtmgr.dll where it has one.
struct RestartManager {
  using StartSession = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
  using RegisterResources = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, void*, UINT, LPCWSTR*);
  using GetList = DWORD(WINAPI*)(DWORD, UINT*, UINT*, void*, DWORD*);
  using EndSession = DWORD(WINAPI*)(DWORD);
  StartSession start = nullptr;
  RegisterResources add = nullptr;
  GetList list = nullptr;
  EndSession end = nullptr;
  RestartManager() {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    // Its own imports from the system directory too, never from the application's.
    const std::wstring path = std::wstring(system, n) + L"\\rstrtmgr.dll";
    HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll && GetLastError() == ERROR_INVALID_PARAMETER)  // a system without the flag
      dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!dll) return;
    start = reinterpret_cast<StartSession>(reinterpret_cast<void*>(GetProcAddress(dll, "RmStartSession")));
    add = reinterpret_cast<RegisterResources>(reinterpret_cast<void*>(GetProcAddress(dll, "RmRegisterResources")));
    list = reinterpret_cast<GetList>(reinterpret_cast<void*>(GetProcAddress(dll, "RmGetList")));
    end = reinterpret_cast<EndSession>(reinterpret_cast<void*>(GetProcAddress(dll, "RmEndSession")));
  }
  bool Usable() const { return start && add && list && end; }
};

// RM_PROCESS_INFO as the system fills it.
struct HolderInfo {
  DWORD process_id;
  FILETIME start_time;
  WCHAR app_name[256];
  WCHAR service_name[64];
  DWORD type, status, session;
  BOOL restartable;
};

}  // namespace

std::string HoldersOf(const std::string& path) {
  // Loaded at the first use and kept: the finisher asks from one thread only, and a
  // guarded static would bring a threads library into it.
  static const RestartManager* loaded = nullptr;
  if (!loaded) loaded = new RestartManager;
  const RestartManager& rm = *loaded;
  if (!rm.Usable()) return std::string();
  DWORD session = 0;
  WCHAR key[33] = {};  // CCH_RM_SESSION_KEY + 1
  if (rm.start(&session, 0, key) != ERROR_SUCCESS) return std::string();
  const std::wstring file = Wide(ExpandFileName(path));  // the plain full path, as it names files
  LPCWSTR files[] = {file.c_str()};
  std::string holders;
  UINT needed = 0, count = 16;
  std::vector<HolderInfo> infos(count);
  DWORD reasons = 0, listed = rm.add(session, 1, files, 0, nullptr, 0, nullptr);
  // More holders than room: asked again with the size the list needs.
  for (int tries = 0; listed == ERROR_SUCCESS && tries < 3; ++tries) {
    count = UINT(infos.size());
    listed = rm.list(session, &needed, &count, infos.data(), &reasons);
    if (listed != ERROR_MORE_DATA) break;
    infos.resize(needed + 4);
    listed = ERROR_SUCCESS;
  }
  if (listed == ERROR_SUCCESS) {
    for (UINT i = 0; i < count && i < infos.size(); ++i) {
      if (!holders.empty()) holders += ", ";
      holders += Narrow(infos[i].app_name, wcsnlen(infos[i].app_name, 256)) + " (" +
                 std::to_string(infos[i].process_id) + ")";
    }
  }
  rm.end(session);
  return holders;
}

bool WritesAreVirtualized() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD enabled = 0, size = 0;
  const BOOL got = GetTokenInformation(token, TokenVirtualizationEnabled, &enabled, sizeof enabled, &size);
  CloseHandle(token);
  return got && enabled;
}

// Looked up, not imported: a Windows 7 without KB2533623, or Vista, has no such call,
// and an import would keep the finisher from starting at all there.
void LoadFromSystemOnly() {
  using SetDirectories = BOOL(WINAPI*)(DWORD);
  const auto set = reinterpret_cast<SetDirectories>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void ShowError(const std::string& message) {
  MessageBoxW(nullptr, Wide(message).c_str(), L"Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

// A named mutex: the system releases it when its holder ends, however it ends. The
// name comes from the directory's identity, so that every spelling of it (a second
// drive letter, a short name, case, the extended form, a junction) takes the same
// lock; from a hash of its full path in upper case where it cannot be opened.
namespace {

// A file of the directory's own, opened without sharing and deleted once closed: any
// spelling of the directory meets it, no one can take it who may not write there, and
// a crash leaves nothing (the system closes the handle).
std::wstring LockPath(const std::string& directory) {
  std::string path = directory;
  if (path.empty() || std::string(kNameDelimiters).find(path.back()) == std::string::npos) path += '\\';
  return PathArgument(path + kLockName);
}

}  // namespace

long long LockDirectory(const std::string& directory, unsigned wait_ms) {
  const std::wstring path = LockPath(directory);
  for (unsigned waited = 0;; waited += 20) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return reinterpret_cast<long long>(file);
    const DWORD error = GetLastError();
    // Denied on a lock file that is not there: this user may not create files here, so
    // no lock of ours can meet another's; a lock that stands for none is had.
    if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND)
      return kNoLockNeeded;
    // Held (a sharing violation), or closed a moment ago (denied while delete-pending).
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || waited >= wait_ms) return 0;
    Sleep(20);
  }
}

void UnlockDirectory(long long lock) {
  if (lock && lock != kNoLockNeeded) CloseHandle(reinterpret_cast<HANDLE>(lock));
}

}  // namespace os
