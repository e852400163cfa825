#include <windows.h>

#include <algorithm>

#include "support.h"

namespace support {

// The tests speak UTF-8, as the program does; the system takes UTF-16.
std::wstring Utf16(const std::string& text) {
  std::wstring wide(text.size(), L'\0');
  wide.resize(size_t(MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], int(wide.size()))));
  return wide;
}

// A path argument; a long full path in the form that takes any length.
std::wstring Wide(const std::string& path) {
  const bool full = path.size() > 2 && path[1] == ':';
  return full && path.size() > 240 ? L"\\\\?\\" + Utf16(path) : Utf16(path);
}

std::string Utf8(const std::wstring& text) {
  std::string narrow(text.size() * 3, '\0');
  narrow.resize(size_t(WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &narrow[0],
                                           int(narrow.size()), nullptr, nullptr)));
  return narrow;
}

void WriteFile(const std::string& path, const std::string& content) {
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot write " << path << ": " << GetLastError();
  DWORD put = 0;
  const BOOL ok = ::WriteFile(file, content.data(), DWORD(content.size()), &put, nullptr);
  CloseHandle(file);
  ASSERT_TRUE(ok && put == content.size()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  std::string content;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
  CloseHandle(file);
  return content;
}

std::string Join(const std::string& directory, const std::string& name) {
  return directory + "\\" + name;
}

std::string MakeTempDirectory(const std::string& name) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  for (unsigned attempt = 0;; ++attempt) {
    const std::string path = Utf8(base) + name + "." + std::to_string(GetCurrentProcessId()) +
                             "." + std::to_string(GetTickCount() + attempt);
    if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 1000) {
      ADD_FAILURE() << "CreateDirectoryA " << path << " failed: " << GetLastError();
      return path;
    }
  }
}

void RemoveTree(const std::string& path) {
  if (IsDirectory(path)) {
    for (const std::string& name : ListDirectory(path)) RemoveTree(Join(path, name));
    RemoveDirectoryW(Wide(path).c_str());
  } else {
    SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(Wide(path).c_str());
  }
}

void MakeDirectory(const std::string& path) {
  ASSERT_TRUE(CreateDirectoryW(Wide(path).c_str(), nullptr)) << "CreateDirectoryW " << path;
}

bool Exists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(Wide(path + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = Utf8(data.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

std::string HelperPath(const std::string& name) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string path = Utf8(std::wstring(self, n));
  return path.substr(0, path.find_last_of("\\/") + 1) + name;
}

std::string CurrentDirectory() {
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  return Utf8(std::wstring(cwd, n));
}

void SleepMs(unsigned ms) { Sleep(ms); }

// A program too long for a process start goes by its short form, as the kit starts it;
// Wine takes the long form itself, and only that.
std::string ShortPath(const std::string& program) {
  wchar_t buffer[32768];
  const DWORD n = GetShortPathNameW(Wide(program).c_str(), buffer, 32768);  // the extended form if long
  if (n == 0 || n >= 32768) return program;
  const std::wstring form(buffer, n);
  return Utf8(form.rfind(L"\\\\?\\", 0) == 0 ? form.substr(4) : form);
}

Process StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& directory) {
  std::string command, errors;
  for (const std::string& form : {program, ShortPath(program)}) {
    command = "\"" + form + "\"";
    for (const std::string& a : arguments) command += " \"" + a + "\"";
    std::wstring wide_command = Utf16(command);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(Utf16(form).c_str(), &wide_command[0], nullptr, nullptr, FALSE, 0, nullptr,
                       Wide(directory).c_str(), &startup, &info)) {
      CloseHandle(info.hThread);
      return Process{reinterpret_cast<long long>(info.hProcess), int(info.dwProcessId)};
    }
    errors += " " + std::to_string(GetLastError());
  }
  ADD_FAILURE() << "CreateProcessW " << command << " failed:" << errors;
  return Process{};
}

int WaitProcess(Process& process, unsigned timeout_ms) {
  const HANDLE handle = reinterpret_cast<HANDLE>(process.handle);
  if (!handle) return -2;
  if (WaitForSingleObject(handle, timeout_ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(handle, &code);
  CloseHandle(handle);
  process.handle = 0;
  return int(code);
}

bool ProcessAlive(int pid) {
  const HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (!handle) return false;
  const bool alive = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
  CloseHandle(handle);
  return alive;
}

void KillProcess(Process& process) {
  const HANDLE handle = reinterpret_cast<HANDLE>(process.handle);
  if (!handle) return;
  TerminateProcess(handle, 9);
  WaitProcess(process, 2000);
}

}  // namespace support

namespace support {

void ChangeDirectory(const std::string& path) {
  ASSERT_TRUE(SetCurrentDirectoryW(Wide(path).c_str())) << path;
}

namespace {

std::wstring LongForm(const std::string& path) { return L"\\\\?\\" + Utf16(path); }

}  // namespace

void WriteLongPathFile(const std::string& path, const std::string& content) {
  const HANDLE file = CreateFileW(LongForm(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "CreateFileW " << path << ": " << GetLastError();
  DWORD put = 0;
  ::WriteFile(file, content.data(), DWORD(content.size()), &put, nullptr);
  CloseHandle(file);
}

bool LongPathFileExists(const std::string& path) {
  return GetFileAttributesW(LongForm(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void RemoveLongPathFile(const std::string& path) { DeleteFileW(LongForm(path).c_str()); }

void WriteKeepingTime(const std::string& path, const std::string& content) {
  WIN32_FILE_ATTRIBUTE_DATA before;
  ASSERT_TRUE(GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &before)) << path;
  WriteFile(path, content);
  const HANDLE file = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &before.ftLastWriteTime)) << path;
  CloseHandle(file);
}

void SetReadOnly(const std::string& path) {
  ASSERT_TRUE(SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_READONLY)) << path;
}

bool IsReadOnly(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

}  // namespace support
