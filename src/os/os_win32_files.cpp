// The Win32 file calls, wide throughout, and the directory's lock.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // QueryFullProcessImageNameW, CompareStringOrdinal
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "os/os.h"
#include "os/win32.h"

namespace os {

using namespace win32;

unsigned long last_error = 0;
unsigned busy_waited_ms = 0;
unsigned busy_budget_ms = ~0u;
const unsigned long kAccessDenied = ERROR_ACCESS_DENIED;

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
  if (!done && RefusesHandleRename(failure.error)) volumes_without_handle_rename.push_back(volume);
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
    const TargetState state = StateOf(target);
    const bool granted = by_handle.error == ERROR_ACCESS_DENIED && state == TargetState::kPresent &&
                         DeleteOpenGranted(target);
    const ReplaceVerdict verdict = JudgeReplace(by_handle.error, by_handle.delete_pending, state, true, granted);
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

// FlushFileBuffers needs a handle with write access: a read-only or held file is not
// flushed here, and its caller copies it instead.
Result Win32FlushFile(const std::string& path) {
  const HANDLE file = CreateFileW(PathArgument(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Result::kFailed;
  const BOOL flushed = FlushFileBuffers(file);
  CloseHandle(file);
  return Outcome(flushed);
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

// Flushes (unless told not to) and closes `file`; on any failure deletes `name` when
// `remove` says so.
IoResult Finish(HANDLE file, bool written, const std::wstring& name, bool remove, std::string& error,
               bool flush = true) {
  const bool ok = written && (!flush || FlushFileBuffers(file));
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

IoResult Win32AppendFile(const std::string& path, const std::string& data, bool flush, std::string& error) {
  const std::wstring name = PathArgument(path);
  const HANDLE file = CreateForWriting(name, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(GetLastError()), IoResult::kOpenFailed;
  return Finish(file, WriteAll(file, data.data(), data.size()), name, false, error, flush);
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
  // A file held with delete sharing, or mapped as an image, is denied for now; one that
  // cannot even be opened for deletion (its rights, Controlled Folder Access), or a
  // read-only one, for good.
  const bool holder = error == ERROR_ACCESS_DENIED && target == TargetState::kPresent && delete_open_granted;
  if (holder) return ReplaceVerdict::kBusy;
  // The handle's rename refused otherwise (unsupported before Windows 10 1709, on FAT,
  // many shares and Wine; a third-party file system's denial or limitation): the move
  // decides.
  if (by_handle) return ReplaceVerdict::kTryMove;
  return ReplaceVerdict::kFailed;
}

bool RefusesHandleRename(unsigned long error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

bool FileSize(const std::string& path, unsigned long long& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(PathArgument(path).c_str(), GetFileExInfoStandard, &data)) return false;
  size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool IsLinkTag(unsigned long attributes, unsigned long tag) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return tag == IO_REPARSE_TAG_SYMLINK || (tag == IO_REPARSE_TAG_MOUNT_POINT && (attributes & FILE_ATTRIBUTE_DIRECTORY));
}

// The reparse tag comes with the look-up (the find data's dwReserved0).
bool IsLink(const std::string& path) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(PathArgument(path).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return IsLinkTag(data.dwFileAttributes, data.dwReserved0);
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

void SyncDirectory(const std::string&) {}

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

namespace {

bool MapOpened(HANDLE file, unsigned long long size, bool writable, MappedFile& view, std::string& error) {
  view = MappedFile();
  view.file = reinterpret_cast<long long>(file), view.size = size, view.writable = writable;
  if (size > std::numeric_limits<SIZE_T>::max()) {
    error = "too large to map in this process";
    return UnmapFile(view), false;
  }
  if (size == 0) return true;
  const HANDLE mapping = CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return error = ErrorText(GetLastError()), UnmapFile(view), false;
  view.mapping = reinterpret_cast<long long>(mapping);
  void* data = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, SIZE_T(size));
  if (!data) return error = ErrorText(GetLastError()), UnmapFile(view), false;
  view.data = static_cast<char*>(data);
  return true;
}

}  // namespace

bool MapFileForReading(const std::string& path, MappedFile& view, std::string& error) {
  const HANDLE file = CreateFileW(PathArgument(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(GetLastError()), false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    error = "not a plain file";
    CloseHandle(file);
    return false;
  }
  return MapOpened(file, (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow, false, view,
                   error);
}

bool MapNewFile(const std::string& path, unsigned long long size, MappedFile& view, std::string& error) {
  const std::wstring name = PathArgument(path);
  const HANDLE file = CreateForWriting(name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(GetLastError()), false;
  // The end set first: NTFS gives a file that is not sparse its clusters up to its end,
  // so a full disk fails here rather than at a write through the view.
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (size > 0 && (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file))) {
    error = ErrorText(GetLastError());
    CloseHandle(file);
    DeleteFileW(name.c_str());
    return false;
  }
  return MapOpened(file, size, true, view, error);
}

void UnmapFile(MappedFile& view) {
  if (view.data) {
    if (view.writable) FlushViewOfFile(view.data, 0);  // the view's pages handed to the file
    UnmapViewOfFile(view.data);
  }
  if (view.mapping != -1) CloseHandle(reinterpret_cast<HANDLE>(view.mapping));
  if (view.file != -1) CloseHandle(reinterpret_cast<HANDLE>(view.file));
  view = MappedFile();
}

bool FreeSpace(const std::string& path, unsigned long long& bytes) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(PathArgument(path).c_str(), &available, nullptr, nullptr)) return false;
  bytes = available.QuadPart;
  return true;
}

namespace {

// `flags`: FILE_FLAG_OPEN_REPARSE_POINT stamps a link itself.
bool StampOpened(const std::string& path, DWORD flags, FileStamp& stamp) {
  // No access asked: any holder's sharing allows this open.
  const HANDLE file = CreateFileW(PathArgument(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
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
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool reparse = got && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                       GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag);
  CloseHandle(file);
  if (!got) return false;
  auto join = [](DWORD high, DWORD low) { return (static_cast<unsigned long long>(high) << 32) | low; };
  stamp.size = join(info.nFileSizeHigh, info.nFileSizeLow);
  stamp.modified = join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  stamp.links = info.nNumberOfLinks;
  stamp.id = ChooseFileId(info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                          got_id ? id_info.id : nullptr, got_id ? id_info.volume : 0);
  stamp.link = reparse && IsLinkTag(tag.FileAttributes, tag.ReparseTag);
  return true;
}

}  // namespace

bool StampFile(const std::string& path, FileStamp& stamp) { return StampOpened(path, 0, stamp); }

bool StampName(const std::string& path, FileStamp& stamp) {
  return StampOpened(path, FILE_FLAG_OPEN_REPARSE_POINT, stamp);
}

IoResult AppendBlocks(const std::string& path, bool truncate, const std::function<bool(const BlockWriter&)>& fill,
                      std::string& error) {
  const HANDLE file = CreateFileW(PathArgument(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(Keep(GetLastError())), IoResult::kOpenFailed;
  DWORD failure = 0;
  LARGE_INTEGER zero = {};
  if (!SetFilePointerEx(file, zero, nullptr, FILE_END)) failure = GetLastError();
  const BlockWriter writer = [&](const char* data, std::size_t size) {
    if (!data && (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file)))
      return failure = GetLastError(), false;
    while (size > 0 && !failure) {
      DWORD put = 0;
      const DWORD chunk = size > kBlockSize ? kBlockSize : DWORD(size);
      if (!WriteFile(file, data, chunk, &put, nullptr) || put != chunk) return failure = GetLastError(), false;
      data += put, size -= put;
    }
    return !failure;
  };
  const bool filled = !failure && fill(writer);
  CloseHandle(file);
  if (failure) return error = ErrorText(failure), IoResult::kTransferFailed;
  return filled ? IoResult::kOk : IoResult::kStopped;
}

bool LinkTextOf(const unsigned char* data, std::size_t size, std::string& text) {
  // REPARSE_DATA_BUFFER: tag, data length, reserved; then the symbolic link's substitute
  // and print names (offset and length in bytes from the path buffer), its flags, and
  // the path buffer itself at byte 20.
  const auto word = [&](std::size_t at) { return unsigned(data[at] | data[at + 1] << 8); };
  if (size < 20 || (word(0) | word(2) << 16) != IO_REPARSE_TAG_SYMLINK) return false;
  const std::size_t offset = word(8), length = word(10);
  if (length % 2 || 20 + offset + length > size) return false;
  std::wstring name(length / 2, L'\0');
  std::memcpy(&name[0], data + 20 + offset, length);
  text = Narrow(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  return !text.empty();
}

bool ReadLink(const std::string& path, std::string& text) {
  const HANDLE link = CreateFileW(PathArgument(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr);
  if (link == INVALID_HANDLE_VALUE) return false;
  std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  const BOOL got = DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), DWORD(data.size()), &size,
                                   nullptr);
  CloseHandle(link);
  return got && LinkTextOf(data.data(), size, text);
}

bool RetriesLinkWithoutFlag(unsigned long error) { return error == ERROR_INVALID_PARAMETER; }

bool MakeLink(const std::string& text, const std::string& path) {
  std::wstring target = Wide(text);
  std::replace(target.begin(), target.end(), L'/', L'\\');
  const std::wstring name = PathArgument(path);
  // Developer mode lets a user without the privilege make links (Windows 10 1703 on);
  // an older system refuses the flag itself.
  const DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  BOOL made = CreateSymbolicLinkW(name.c_str(), target.c_str(), kUnprivileged);
  if (!made && RetriesLinkWithoutFlag(GetLastError())) made = CreateSymbolicLinkW(name.c_str(), target.c_str(), 0);
  if (!made) return Keep(GetLastError()), false;
  // Only a link that reads back as made counts: a system may answer success and make none.
  std::string back;
  if (ReadLink(path, back) && back == text) return true;
  if (IsLink(path)) DeleteFileW(name.c_str());
  Keep(ERROR_NOT_SUPPORTED);
  return false;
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
  FileStamp x, y;  // the names themselves: two symbolic links to one file are two files
  return StampName(a, x) && StampName(b, y) && x.id == y.id && x.links >= 2;
}

const FileCalls kSystemFileCalls = {
    Win32ProbeFile,  Win32IsReadOnly,  Win32ClearReadOnly, Win32LinkFile,
    Win32RenameFile, Win32ReplaceFile, Win32SameFile,      Win32RemoveFile,
    Win32RemoveDirectory, Win32ReadFile, Win32WriteFile,   Win32ReadBlocks,
    Win32CopyFile,   Win32AppendFile,  Win32MakeDirectory, Win32FlushFile,   Win32Pause,
    Win32InUse};
FileCalls file_calls = kSystemFileCalls;

bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(PathArgument(path + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    const std::string name = Narrow(data.cFileName, wcslen(data.cFileName));
    // A junction or link to a directory is not followed: it may lead back up.
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                           !IsLinkTag(data.dwFileAttributes, data.dwReserved0);
    if (name != "." && name != "..") entries.push_back(DirectoryEntry{name, directory});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return true;
}

void ClearFileAttributes(const std::string& path) { SetFileAttributesW(PathArgument(path).c_str(), 0); }

void CopyFileMode(const std::string&, const std::string&) {}
void MakeRunnable(const std::string&) {}

bool IsPlatformProgram(const std::string& path) {
  std::string head;
  return ReadHead(path, 2, head) && head == "MZ";
}

bool IsRunnableProgram(const std::string& path) { return IsPlatformProgram(path); }

bool HasRunBit(const std::string&) { return false; }

const unsigned long kNotAProgram = ERROR_BAD_EXE_FORMAT;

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

LockVerdict JudgeLock(unsigned long error, bool exists, bool delete_pending) {
  if (error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && delete_pending)) return LockVerdict::kHeld;
  if (error == ERROR_ACCESS_DENIED && !exists) return LockVerdict::kNoLockNeeded;
  return LockVerdict::kFailed;
}

bool IsNoSpace(unsigned long error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

long long LockDirectory(const std::string& directory, unsigned wait_ms, unsigned long* failure) {
  const std::wstring path = LockPath(directory);
  if (failure) *failure = 0;
  for (unsigned waited = 0;; waited += 20) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return reinterpret_cast<long long>(file);
    const Failure open = LastFailure();
    const bool exists = !(GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
                          GetLastError() == ERROR_FILE_NOT_FOUND);
    switch (JudgeLock(open.error, exists, open.delete_pending)) {
      case LockVerdict::kNoLockNeeded:
        return kNoLockNeeded;
      case LockVerdict::kFailed:
        if (failure) *failure = open.error;
        return 0;
      case LockVerdict::kHeld:
        break;
    }
    if (waited >= wait_ms) return 0;
    Sleep(20);
  }
}

void UnlockDirectory(long long lock) {
  if (lock && lock != kNoLockNeeded) CloseHandle(reinterpret_cast<HANDLE>(lock));
}

}  // namespace os
