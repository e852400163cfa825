// What the Win32 layer's files share: the program's UTF-8 text becomes UTF-16 here
// and nowhere else, so any name the file system can hold can be named. Only the
// layer includes this.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // QueryFullProcessImageNameW, CompareStringOrdinal
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "os/os.h"

namespace os {
namespace win32 {

std::wstring Wide(std::string_view text);
std::string Narrow(const wchar_t* text, size_t size, UINT code_page = CP_UTF8);
std::string Narrow(const std::wstring& text);
// An environment variable's value; empty where it is not set.
std::string Environment(const wchar_t* name);
std::wstring FullPath(const std::wstring& path);
// The plain calls take a path of up to MAX_PATH characters, and a directory one of
// 12 fewer (room for an 8.3 name inside it). Longer paths go in the extended form of
// their full path; shorter ones as they stand, so relative paths and "/" keep their
// meaning.
std::wstring PathArgument(const std::string& path);
// The long path's short (8.3) form, or empty where the volume keeps none.
std::wstring ShortForm(const std::wstring& path);

// This process's token's elevation type; the default one where it cannot be read.
TOKEN_ELEVATION_TYPE OwnElevationType();
// A DACL's entries as the access rules read them (null: none).
std::vector<AccessEntry> AccessEntriesOf(const ACL* dacl);

// A system DLL that is no KnownDLL (bcrypt, crypt32, comctl32, rstrtmgr, ...), loaded
// from the system directory by its full path when first needed, with its own imports
// from there too: an import would have the loader look in the executable's directory
// first, before main() runs. Null where the system has none.
HMODULE SystemLibrary(const wchar_t* name);
// The same for a library that the manifest names as a side-by-side assembly (comctl32
// of version 6): by its name, which the activation context redirects to the system's
// assembly store, searching the system directory alone where it does not; where the
// search flag is missing, the system directory's own by its full path.
HMODULE AssemblyLibrary(const wchar_t* name);
template <typename Function>
Function SystemFunction(const wchar_t* library, const char* name, HMODULE (*load)(const wchar_t*) = SystemLibrary) {
  const HMODULE module = load(library);
  return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}
// Declares, in the scope it stands in, a function of the system's `function`'s name that
// calls it from `library` (looked up once, by SystemFunction), or gives `failure` where it
// cannot be had: the calls below it keep their plain form and import nothing.
#define FINISHER_SYSTEM_WRAPPER(library, function, failure)                                           \
  template <typename... Arguments>                                                                    \
  auto function(Arguments... arguments) {                                                             \
    static const auto call = ::os::win32::SystemFunction<decltype(&::function)>(library, #function); \
    return call ? call(arguments...) : decltype(call(arguments...))(failure);                         \
  }

}  // namespace win32
}  // namespace os
