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

namespace os {
namespace win32 {

std::wstring Wide(std::string_view text);
std::string Narrow(const wchar_t* text, size_t size, UINT code_page = CP_UTF8);
std::string Narrow(const std::wstring& text);
std::wstring FullPath(const std::wstring& path);
// The plain calls take a path of up to MAX_PATH characters, and a directory one of
// 12 fewer (room for an 8.3 name inside it). Longer paths go in the extended form of
// their full path; shorter ones as they stand, so relative paths and "/" keep their
// meaning.
std::wstring PathArgument(const std::string& path);
// The long path's short (8.3) form, or empty where the volume keeps none.
std::wstring ShortForm(const std::wstring& path);

}  // namespace win32
}  // namespace os
