#include <windows.h>

#include <algorithm>

#include "support.h"

namespace support {

std::string Join(const std::string& directory, const std::string& name) {
  return directory + "\\" + name;
}

std::string MakeTempDirectory(const std::string& name) {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  for (unsigned attempt = 0;; ++attempt) {
    const std::string path = std::string(base) + name + "." + std::to_string(GetCurrentProcessId()) +
                             "." + std::to_string(GetTickCount() + attempt);
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 1000) {
      ADD_FAILURE() << "CreateDirectoryA " << path << " failed: " << GetLastError();
      return path;
    }
  }
}

void RemoveTree(const std::string& path) {
  if (IsDirectory(path)) {
    for (const std::string& name : ListDirectory(path)) RemoveTree(Join(path, name));
    RemoveDirectoryA(path.c_str());
  } else {
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
  }
}

void MakeDirectory(const std::string& path) {
  ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << "CreateDirectoryA " << path;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  const HANDLE find = FindFirstFileA((path + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = data.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

std::string HelperPath(const std::string& name) {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  const std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + name;
}

std::string CurrentDirectory() {
  char cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryA(MAX_PATH, cwd);
  return std::string(cwd, n);
}

void SleepMs(unsigned ms) { Sleep(ms); }

Process StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& directory) {
  std::string command = "\"" + program + "\"";
  for (const std::string& a : arguments) command += " \"" + a + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  const BOOL ok = CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                 directory.c_str(), &startup, &info);
  EXPECT_TRUE(ok) << "CreateProcessA " << command << " failed: " << GetLastError();
  if (!ok) return Process{};
  CloseHandle(info.hThread);
  return Process{reinterpret_cast<long long>(info.hProcess), int(info.dwProcessId)};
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
  ASSERT_TRUE(SetCurrentDirectoryA(path.c_str())) << path;
}

namespace {

std::wstring LongForm(const std::string& path) {
  std::wstring wide(path.size(), L'\0');
  wide.resize(size_t(MultiByteToWideChar(CP_ACP, 0, path.data(), int(path.size()), &wide[0], int(wide.size()))));
  return L"\\\\?\\" + wide;
}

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

}  // namespace support
