// Test helper: runs a program as a launcher, a terminal or an IDE does, in a job that
// ends every process in it when the job is closed, and closes the job once the
// program has ended. job_launcher PROGRAM [ARGUMENT...]
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return 3;
  std::wstring command;
  for (int i = 1; i < argc; ++i) command += (i > 1 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started;
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                      &started))
    return 4;
  if (!AssignProcessToJobObject(job, started.hProcess)) return 5;
  ResumeThread(started.hThread);
  WaitForSingleObject(started.hProcess, 120000);
  CloseHandle(job);  // ends every process of the job that did not break away
  return 0;
}
