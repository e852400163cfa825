// Test helper: holds a file open without sharing until told to stop.
// file_holder PATH READY-FILE STOP-FILE
#include <windows.h>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const HANDLE file = CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  const HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(ready);
  for (int waited = 0; GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES && waited < 120000; waited += 20)
    Sleep(20);
  CloseHandle(file);
  return 0;
}
