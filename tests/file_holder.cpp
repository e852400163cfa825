// Test helper: holds a file open without sharing until told to stop, or for a set time.
// file_holder PATH READY-FILE STOP-FILE [MILLISECONDS]
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  const HANDLE file = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  const HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(ready);
  const int limit = argc > 4 ? int(std::wcstol(argv[4], nullptr, 10)) : 120000;
  for (int waited = 0; GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES && waited < limit; waited += 20)
    Sleep(20);
  CloseHandle(file);
  return 0;
}
