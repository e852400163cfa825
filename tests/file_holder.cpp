// Test helper: holds a file open until told to stop, or for a set time.
// file_holder PATH READY-FILE STOP-FILE [MILLISECONDS [none|rw|all [CONTENT]]]
// "none" (the default) shares nothing, as a scanner that locks the file; "rw" shares
// reading and writing, not deletion; "all" shares reading, writing and deletion, as an
// indexer or a sync client. With CONTENT it
// waits until the file holds that content before it opens it.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

static bool Holds(const wchar_t* path, const std::string& content) {
  const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[256];
  DWORD got = 0;
  const BOOL read = ReadFile(file, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(file);
  return read && std::string(buffer, got) == content;
}

static std::string Utf8(const wchar_t* text) {
  char buffer[1024];
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
  return std::string(buffer, n > 0 ? size_t(n - 1) : 0);
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  const int limit = argc > 4 ? int(std::wcstol(argv[4], nullptr, 10)) : 120000;
  const bool share_all = argc > 5 && std::wcscmp(argv[5], L"all") == 0;
  const bool share_rw = argc > 5 && std::wcscmp(argv[5], L"rw") == 0;
  if (argc > 6) {
    const std::string content = Utf8(argv[6]);
    for (int waited = 0; !Holds(argv[1], content); waited += 5) {
      if (waited > 60000 || GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES) return 4;
      Sleep(5);
    }
  }
  const DWORD sharing = share_all ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                        : share_rw  ? FILE_SHARE_READ | FILE_SHARE_WRITE
                                    : 0;
  const HANDLE file = CreateFileW(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  const HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(ready);
  for (int waited = 0; GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES && waited < limit; waited += 20)
    Sleep(20);
  CloseHandle(file);
  return 0;
}
