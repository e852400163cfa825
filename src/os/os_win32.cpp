// The Win32 calls, wide throughout: the program's UTF-8 text becomes UTF-16 here and
// nowhere else, so any name the file system can hold can be named.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // QueryFullProcessImageNameW, CompareStringOrdinal
#endif
#include <windows.h>

#include <algorithm>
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

// The system's text for an error, without the line end and final stop it comes with.
std::string ErrorText(DWORD error) {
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
  const DWORD error = GetLastError();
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
    if (file == INVALID_HANDLE_VALUE) return HeldElsewhere(GetLastError(), LastStatus());
    CloseHandle(file);
  }
  return false;
}

Presence Win32ProbeFile(const std::string& path, std::string* found_name) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(PathArgument(path).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    // Only these say the name cannot be there.
    const DWORD error = GetLastError();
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

Result Win32ReplaceFile(const std::string& from, const std::string& to) {
  const std::wstring target = PathArgument(to);
  if (MoveFileExW(PathArgument(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return Result::kDone;
  const DWORD error = GetLastError();
  // A target held open is reported as a plain access denial here.
  const bool held = HeldElsewhere(error, LastStatus()) || (error == ERROR_ACCESS_DENIED && InUse(target));
  return held ? Result::kBusy : Result::kFailed;
}

bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  const HANDLE file = CreateFileW(PathArgument(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const BOOL got = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  return got != 0;
}

bool Win32SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return FileIdentity(a, x) && FileIdentity(b, y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

Result Win32RemoveFile(const std::string& path) {
  const std::wstring name = PathArgument(path);
  const Result result = Outcome(DeleteFileW(name.c_str()));
  // A running program's image, or a second link of one, is refused as an access denial.
  if (result == Result::kFailed && GetLastError() == ERROR_ACCESS_DENIED && InUse(name)) return Result::kBusy;
  return result;
}
Result Win32RemoveDirectory(const std::string& path) {
  return Outcome(RemoveDirectoryW(PathArgument(path).c_str()));
}

IoResult Win32ReadFile(const std::string& path, std::string& data, std::string& error) {
  const HANDLE file = CreateFileW(PathArgument(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD open_error = GetLastError();
    error = ErrorText(open_error);
    return HeldElsewhere(open_error, LastStatus()) ? IoResult::kBusy : IoResult::kOpenFailed;
  }
  data.clear();
  std::vector<char> buffer(65536);
  DWORD got = 0;
  BOOL ok;
  while ((ok = ReadFile(file, buffer.data(), DWORD(buffer.size()), &got, nullptr)) && got > 0)
    data.append(buffer.data(), got);
  const DWORD read_error = GetLastError();
  CloseHandle(file);
  if (!ok) return error = ErrorText(read_error), IoResult::kTransferFailed;
  return IoResult::kOk;
}

IoResult Win32WriteFile(const std::string& path, const std::string& data, std::string& error) {
  const std::wstring name = PathArgument(path);
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(GetLastError()), IoResult::kOpenFailed;
  DWORD put = 0;
  const BOOL ok = WriteFile(file, data.data(), DWORD(data.size()), &put, nullptr) && FlushFileBuffers(file);
  const DWORD write_error = GetLastError();
  if (!CloseHandle(file) || !ok || put != data.size()) {
    DeleteFileW(name.c_str());
    error = ErrorText(ok ? ERROR_WRITE_FAULT : write_error);
    return IoResult::kTransferFailed;
  }
  return IoResult::kOk;
}

void Win32Pause(unsigned ms) { Sleep(ms); }

}  // namespace

const FileCalls kSystemFileCalls = {
    Win32ProbeFile,  Win32IsReadOnly,  Win32ClearReadOnly, Win32LinkFile,
    Win32RenameFile, Win32ReplaceFile, Win32SameFile,      Win32RemoveFile,
    Win32RemoveDirectory, Win32ReadFile, Win32WriteFile,   Win32Pause};
FileCalls file_calls = kSystemFileCalls;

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

const char* RawCommandLine() {
  static const std::string command_line = Narrow(GetCommandLineW(), wcslen(GetCommandLineW()));
  return command_line.c_str();
}

std::string FromAnsiCodePage(std::string text) {
  if (text.empty()) return text;
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), &wide[0], n);
  return Narrow(wide);
}

namespace {

bool IsImageOf(HANDLE process, const std::string& program) {
  std::vector<wchar_t> image(32768);
  DWORD size = DWORD(image.size());
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &size)) return false;
  return SameName(Narrow(image.data(), size), ExpandFileName(program));
}

}  // namespace

bool EndProcess(int pid, const std::string& program, unsigned wait_ms) {
  const HANDLE process = OpenProcess(
      PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!process) return false;
  const bool ended = IsImageOf(process, program) && TerminateProcess(process, 0);
  // TerminateProcess only starts the end; the process's files close when it is gone.
  if (ended) WaitForSingleObject(process, wait_ms);
  CloseHandle(process);
  return ended;
}

void Pause(unsigned ms) { Sleep(ms); }

// Like WinExec, which has no wide form: the quoted path as command line, shown
// normally, in our current directory; unlike it, no wait for the program to go idle.
void StartProgram(const std::string& path) { StartProcess(path, {}); }

// Each part quoted; the parts given here (a program's name, a number) hold no quote.
bool StartProcess(const std::string& program, const std::vector<std::string>& arguments) {
  std::wstring command = L"\"" + Wide(program) + L"\"";
  for (const std::string& argument : arguments) command += L" \"" + Wide(argument) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION started;
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &started))
    return false;
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

void ClearFileAttributes(const std::string& path) { SetFileAttributesW(PathArgument(path).c_str(), 0); }

void CopyFileMode(const std::string&, const std::string&) {}

void StartScript(const std::string& script, const std::string&, const std::string& directory) {
  std::wstring command = L"\"" + Wide(script) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started;
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, IDLE_PRIORITY_CLASS, nullptr,
                      Wide(directory).c_str(), &startup, &started))
    return;
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
}

bool ToOemCodePage(const std::string& text, std::string& oem) {
  const std::wstring wide = Wide(text);
  oem.clear();
  if (wide.empty()) return true;
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), nullptr,
                                    0, nullptr, &lossy);
  oem.assign(size_t(n), '\0');
  WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), &oem[0], n, nullptr,
                      &lossy);
  return !lossy;
}

std::string ShortFileName(const std::string& path) {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetShortPathNameW(Wide(path).c_str(), buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  const std::string short_path = Narrow(buffer, n);
  return short_path.substr(short_path.find_last_of("\\/") + 1);
}

void ShowError(const std::string& message) {
  MessageBoxW(nullptr, Wide(message).c_str(), L"Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

// A named mutex: the system releases it when its holder ends, however it ends. The
// name is a hash of the directory's full path in upper case, since mutex names take
// no backslash and directories compare without case.
long long LockDirectory(const std::string& directory, unsigned wait_ms) {
  std::wstring path = FullPath(Wide(directory));
  CharUpperBuffW(&path[0], DWORD(path.size()));
  unsigned long long hash = 1469598103934665603ULL;  // FNV-1a
  for (wchar_t c : path) hash = (hash ^ unsigned(c)) * 1099511628211ULL;
  std::wstring name = L"Global\\finisher-";
  for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(hash >> shift) & 15];
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!mutex) return 0;  // taken by a mutex of another user: no transaction
  const DWORD waited = WaitForSingleObject(mutex, wait_ms);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return reinterpret_cast<long long>(mutex);
  CloseHandle(mutex);
  return 0;
}

void UnlockDirectory(long long lock) {
  if (!lock) return;
  ReleaseMutex(reinterpret_cast<HANDLE>(lock));
  CloseHandle(reinterpret_cast<HANDLE>(lock));
}

}  // namespace os
