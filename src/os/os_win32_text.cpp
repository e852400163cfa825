// The Win32 layer's text: UTF-8 to UTF-16 and back, code pages, the system's text
// order and rule for names, paths and their forms, the command line.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // QueryFullProcessImageNameW, CompareStringOrdinal
#endif
#include <windows.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "os/os.h"
#include "os/win32.h"

namespace os {
namespace win32 {

std::wstring Wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], n);
  return wide;
}

std::string Narrow(const wchar_t* text, size_t size, UINT code_page) {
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

constexpr size_t kLongestPlainPath = MAX_PATH - 13;

std::wstring PathArgument(const std::string& path) {
  const std::wstring wide = Wide(path);
  if (wide.size() <= kLongestPlainPath) return wide;
  return Wide(ExtendedPathForm(Narrow(FullPath(wide))));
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

HMODULE SystemLibrary(const wchar_t* name) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(system, n) + L"\\" + name;
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A system without the flag (Windows 7 without KB2533623, Vista): a full path with
  // the altered search order looks for its imports beside it, in the system directory.
  if (!module && GetLastError() == ERROR_INVALID_PARAMETER)
    module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return module;
}

HMODULE AssemblyLibrary(const wchar_t* name) {
  // A name, not a path: the manifest's redirection comes before any directory searched,
  // and an executable with a manifest takes no ".local" redirection.
  const HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module || GetLastError() != ERROR_INVALID_PARAMETER ? module : SystemLibrary(name);
}

}  // namespace win32

using namespace win32;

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

}  // namespace os
