// The Win32 calls, ANSI throughout: paths are 8-bit text in the system's code page.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // QueryFullProcessImageNameA
#endif
#include <windows.h>

#include <vector>

#include "os/os.h"

namespace os {
namespace {

// The system's text for an error, without the line end and final stop it comes with.
std::string ErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result(text ? text : "", n);
  LocalFree(text);
  while (!result.empty() && (static_cast<unsigned char>(result.back()) <= ' ' || result.back() == '.'))
    result.pop_back();
  return result.empty() ? "System error code " + std::to_string(error) : result;
}

Presence Win32ProbeFile(const std::string& path) {
  WIN32_FIND_DATAA data;
  const HANDLE find = FindFirstFileA(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    // Only these say the name cannot be there. A name too long for the ANSI calls
    // may still exist, written through a longer form of the path.
    const DWORD error = GetLastError();
    const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                        error == ERROR_INVALID_NAME || error == ERROR_NO_MORE_FILES;
    return absent ? Presence::kAbsent : Presence::kUnknown;
  }
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Presence::kAbsent : Presence::kPresent;
}

bool Win32RenameFile(const std::string& from, const std::string& to) {
  return MoveFileA(from.c_str(), to.c_str()) != 0;
}
bool Win32RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }
bool Win32RemoveDirectory(const std::string& path) { return RemoveDirectoryA(path.c_str()) != 0; }

IoResult Win32ReadFile(const std::string& path, std::string& data, std::string& error) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(GetLastError()), IoResult::kOpenFailed;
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
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return error = ErrorText(GetLastError()), IoResult::kOpenFailed;
  DWORD put = 0;
  const BOOL ok = WriteFile(file, data.data(), DWORD(data.size()), &put, nullptr);
  const DWORD write_error = GetLastError();
  if (!CloseHandle(file) || !ok || put != data.size()) {
    DeleteFileA(path.c_str());
    error = ErrorText(ok ? ERROR_WRITE_FAULT : write_error);
    return IoResult::kTransferFailed;
  }
  return IoResult::kOk;
}

}  // namespace

const FileCalls kSystemFileCalls = {Win32ProbeFile,      Win32RenameFile, Win32RemoveFile,
                                    Win32RemoveDirectory, Win32ReadFile,   Win32WriteFile};
FileCalls file_calls = kSystemFileCalls;

int CompareText(const std::string& a, const std::string& b) {
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), int(a.size()), b.data(),
                        int(b.size())) - CSTR_EQUAL;
}

std::string ExpandFileName(const std::string& path) {
  char buffer[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, buffer, nullptr);
  if (n == 0) return path;
  if (n < MAX_PATH) return std::string(buffer, n);
  std::vector<char> large(n);
  const DWORD m = GetFullPathNameA(path.c_str(), n, large.data(), nullptr);
  return m > 0 && m < n ? std::string(large.data(), m) : path;
}

std::string ModuleFileName() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

const char* RawCommandLine() { return GetCommandLineA(); }

namespace {

bool IsImageOf(HANDLE process, const std::string& program) {
  std::vector<char> image(32768);
  DWORD size = DWORD(image.size());
  if (!QueryFullProcessImageNameA(process, 0, image.data(), &size)) return false;
  return lstrcmpiA(image.data(), ExpandFileName(program).c_str()) == 0;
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

void StartProgram(const std::string& path) {
  WinExec(("\"" + path + "\"").c_str(), SW_SHOWNORMAL);
}

void ClearFileAttributes(const std::string& path) { SetFileAttributesA(path.c_str(), 0); }

void StartScript(const std::string& script, const std::string&, const std::string& directory) {
  std::string command = "\"" + script + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started;
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, IDLE_PRIORITY_CLASS, nullptr,
                      directory.c_str(), &startup, &started))
    return;
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
}

namespace {

// Converts between code pages; false when a character has no form in the target.
bool ConvertCodePage(const std::string& text, UINT from, UINT to, std::string& result) {
  const int wide_size = MultiByteToWideChar(from, 0, text.data(), int(text.size()), nullptr, 0);
  std::vector<wchar_t> wide(size_t(wide_size) + 1);
  MultiByteToWideChar(from, 0, text.data(), int(text.size()), wide.data(), wide_size);
  BOOL lossy = FALSE;
  const int size = WideCharToMultiByte(to, 0, wide.data(), wide_size, nullptr, 0, nullptr, &lossy);
  result.assign(size_t(size), '\0');
  WideCharToMultiByte(to, 0, wide.data(), wide_size, &result[0], size, nullptr, &lossy);
  return !lossy;
}

}  // namespace

std::string ToOemCodePage(const std::string& text) {
  std::string oem;
  if (text.empty() || ConvertCodePage(text, CP_ACP, CP_OEMCP, oem)) return oem;
  return text;  // a character the interpreter cannot read: keep the text as it was
}

void ShowError(const std::string& message) {
  MessageBoxA(nullptr, message.c_str(), "Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace os
