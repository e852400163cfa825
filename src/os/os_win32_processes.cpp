// The Win32 process calls: ending, waiting for and starting programs, the script's
// interpreter, the holders of a file, and the process's own settings.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // QueryFullProcessImageNameW, CompareStringOrdinal
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "os/os.h"
#include "os/win32.h"

namespace os {

using namespace win32;

namespace {

// The image's file and the program's file compared by identity: the kernel names the
// image in its own spelling, which differs from the program's for a second drive
// letter, a junction or a short name. By name only where one cannot be opened.
bool IsImageOf(HANDLE process, const std::string& program) {
  std::vector<wchar_t> buffer(32768);
  DWORD size = DWORD(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return false;
  const std::string image = Narrow(buffer.data(), size);
  FileId a, b;
  if (IdentifyFile(image, a) && IdentifyFile(program, b)) return a == b;
  return SameName(image, ExpandFileName(program));
}


// A process start takes a program of fewer than MAX_PATH characters and a current
// directory of fewer than MAX_PATH - 1 (with its final backslash): longer ones go by
// their short form where the volume keeps one. The long form is tried after it, for a
// system that takes it (Wine does, and cannot start a program by a short name).
std::vector<std::wstring> ProcessForms(const std::string& path, std::size_t limit) {
  std::vector<std::wstring> forms;
  if (path.empty()) return {std::wstring()};
  const std::string fit = Wide(path).size() <= limit ? path : FitForProcess(path, Narrow(ShortForm(Wide(path))), limit);
  if (!fit.empty()) forms.push_back(Wide(fit));
  if (fit != path) forms.push_back(Wide(path));
  return forms;
}
constexpr std::size_t kLongestProgram = MAX_PATH - 1;
constexpr std::size_t kLongestCurrentDirectory = MAX_PATH - 2;

// CreateProcessW, outside this process's job where the job lets it go: a launcher that
// runs the application in a job that ends its processes when closed would otherwise
// end the started process with the application.
bool StartOnce(const std::wstring& program, std::wstring command, DWORD flags, const std::wstring& directory,
               WORD show, int* pid) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = show;
  PROCESS_INFORMATION started;
  const wchar_t* current = directory.empty() ? nullptr : directory.c_str();
  BOOL done = CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE,
                             flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, current, &startup, &started);
  if (!done && GetLastError() == ERROR_ACCESS_DENIED)  // a job that does not let it go
    done = CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, flags, nullptr, current, &startup,
                          &started);
  if (!done) return false;
  if (pid) *pid = int(started.dwProcessId);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

// Starts `program` (quoted as the command line's first part, `rest` after it) in
// `directory` (empty: ours), by the first form of each that the system takes.
bool Start(const std::string& program, const std::wstring& rest, DWORD flags, const std::string& directory,
           WORD show, int* pid = nullptr) {
  for (const std::wstring& form : ProcessForms(program, kLongestProgram))
    for (const std::wstring& current : ProcessForms(directory, kLongestCurrentDirectory))
      if (StartOnce(form, L"\"" + form + L"\"" + rest, flags, current, show, pid)) return true;
  return false;
}

}  // namespace

namespace {

unsigned long long CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool InThisSession(int pid) {
  DWORD own = 0, session = 0;
  return !ProcessIdToSessionId(GetCurrentProcessId(), &own) || !ProcessIdToSessionId(DWORD(pid), &session) ||
         session == own;
}

}  // namespace

Ending EndProcess(int pid, const std::string& program, unsigned wait_ms) {
  const HANDLE process = OpenProcess(
      PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  const DWORD open_error = process ? 0 : GetLastError();
  const bool running = process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  // The program started this finisher: a process started later has only its id.
  const bool started_later = process && CreationTime(process) > CreationTime(GetCurrentProcess());
  Ending ending = JudgeEnding(open_error, InThisSession(pid), started_later, running && IsImageOf(process, program));
  if (process && !running) ending = Ending::kNotRunning;
  if (ending == Ending::kEnded && !TerminateProcess(process, 0)) ending = Ending::kNotRunning;
  // TerminateProcess only starts the end; the process's files close when it is gone.
  if (ending == Ending::kEnded) WaitForSingleObject(process, wait_ms);
  if (process) CloseHandle(process);
  return ending;
}

namespace {

// Whether process `pid` still runs, asked through a limited-information handle, which
// the system grants for protected processes too. One that cannot be opened even so
// runs while the system says only that it may not be opened.
bool StillRunning(int pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!process) return !JudgeUnopened(GetLastError());
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace

bool AwaitProcessEnd(int pid, unsigned wait_ms) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (process) {
    const bool ended = WaitForSingleObject(process, wait_ms) != WAIT_TIMEOUT;
    CloseHandle(process);
    return ended;
  }
  for (unsigned waited = 0; StillRunning(pid); waited += 100) {
    if (waited >= wait_ms) return false;
    Sleep(100);
  }
  return true;
}

bool JudgeUnopened(unsigned long open_error) { return open_error == ERROR_INVALID_PARAMETER; }

const unsigned long kTimedOut = WAIT_TIMEOUT;

void Pause(unsigned ms) { Sleep(ms); }

// Like WinExec, which has no wide form: the quoted path as command line, shown
// normally, in our current directory; unlike it, no wait for the program to go idle.
bool StartProgram(const std::string& path, const std::vector<std::string>& arguments, int* pid) {
  if (StartProcess(path, arguments, pid)) return true;
  last_error = GetLastError();
  return false;
}

bool ArgumentsFit(const std::vector<std::string>& arguments) {
  std::size_t units = 0;
  for (const std::string& argument : arguments) units += 1 + Wide(QuoteArgument(argument)).size();
  return units <= 32000;
}


bool StartProcess(const std::string& program, const std::vector<std::string>& arguments, int* pid) {
  std::wstring rest;
  for (const std::string& argument : arguments) rest += L" " + Wide(QuoteArgument(argument));
  return Start(program, rest, 0, std::string(), SW_SHOWNORMAL, pid);
}

bool ProcessRunning(int pid) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (!process) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

namespace {

// A last name's hash as the file system compares names: each character's upper case.
unsigned NameHash(const std::string& path) {
  std::wstring name = Wide(path.substr(path.find_last_of(kNameDelimiters) + 1));
  if (!name.empty()) CharUpperBuffW(&name[0], DWORD(name.size()));
  unsigned hash = 2166136261u;  // FNV-1a
  for (wchar_t c : name) hash = (hash ^ unsigned(c)) * 16777619u;
  return hash;
}

struct Image {
  unsigned name_hash;
  int pid;
  std::string path;
};

}  // namespace

unsigned long OwnProcessId() { return GetCurrentProcessId(); }

std::string OwnStart() {
  FILETIME created = {}, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const unsigned long long time = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(static_cast<unsigned long>(GetCurrentProcessId())) + "." + std::to_string(time);
}

std::vector<RunningImage> ProcessesRunning(const std::vector<std::string>& files, bool every_session) {
  // The images of the other processes: a file can be one only under the image's last
  // name, so only such files are opened to compare identities.
  std::vector<Image> images;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  std::vector<wchar_t> buffer(32768);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    // Another session's processes are another user's: their work is never ended here.
    if (entry.th32ProcessID == GetCurrentProcessId() || (!every_session && !InThisSession(int(entry.th32ProcessID))))
      continue;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!process) continue;
    DWORD size = DWORD(buffer.size());
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      const std::string image = Narrow(buffer.data(), size);
      images.push_back(Image{NameHash(image), int(entry.th32ProcessID), image});
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  std::vector<RunningImage> running;
  for (const std::string& file : files) {
    const unsigned hash = NameHash(file);
    FileId id, image;
    bool identified = false, known = false;
    for (const Image& candidate : images) {
      if (candidate.name_hash != hash) continue;
      if (!identified) identified = true, known = IdentifyFile(file, id);
      if (known && IdentifyFile(candidate.path, image) && image == id) running.push_back(RunningImage{candidate.pid, file});
    }
  }
  return running;
}

std::string FitForProcess(const std::string& path, const std::string& short_form, std::size_t limit) {
  if (Wide(path).size() <= limit) return path;
  if (!short_form.empty() && Wide(short_form).size() <= limit) return short_form;
  return std::string();
}


// The documented way to run a batch file: the interpreter, /e:on so that the script's
// "%~dp0" forms and "goto" work where command extensions are switched off in the
// registry, /v:off so that delayed expansion switched on there reads no "!" of a path, /d so that no AutoRun
// command of the user's (a chcp, say) changes how the script is read, and no console
// window. The script goes by its name in its directory, so that no text of the
// directory's path is read by the interpreter's command line.
void StartScript(const std::string& script, const std::string&, const std::string& directory) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::string interpreter = Narrow(system, n) + "\\cmd.exe";
  const std::wstring name = Wide(script.substr(script.find_last_of(kNameDelimiters) + 1));
  // The interpreter takes its script's path from its current directory: where that
  // path is too long for it, the directory goes by its short form.
  const std::wstring short_directory = FitsInterpreter(script) ? std::wstring() : ShortForm(Wide(directory));
  Start(interpreter, L" /e:on /v:off /d /c \".\\" + name + L"\"", IDLE_PRIORITY_CLASS | CREATE_NO_WINDOW,
        short_directory.empty() ? directory : Narrow(short_directory), SW_HIDE);
}


std::string InterpreterPathForm(const std::string& path) {
  if (Wide(path).size() < MAX_PATH) return path;
  return FitForProcess(path, Narrow(ShortForm(Wide(path))), MAX_PATH - 1);
}

bool FitsInterpreter(const std::string& path) { return Wide(path).size() < MAX_PATH; }

std::string PauseCommand() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  std::string oem;
  if (n > 0 && n < MAX_PATH && ToOemCodePage(Narrow(system, n), oem) && oem.find('%') == std::string::npos)
    return "\"" + oem + "\\ping.exe\" -n 2 127.0.0.1 >nul";
  return "\"%SystemRoot%\\System32\\ping.exe\" -n 2 127.0.0.1 >nul";
}

// From the file's own entry, which carries its 8.3 name: one look-up at any length,
// where the short form of the whole path needs one for every directory above and must
// fit in MAX_PATH.
std::string ShortFileName(const std::string& path) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(PathArgument(path).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return std::string();
  FindClose(find);
  // No 8.3 name of its own: the name is one already, or the volume keeps none.
  const wchar_t* name = data.cAlternateFileName[0] ? data.cAlternateFileName : data.cFileName;
  const std::string short_name = Narrow(name, wcslen(name));
  return short_name.size() <= 12 ? short_name : std::string();
}

namespace {

// The Restart Manager's calls, from the system's own rstrtmgr.dll where it has one.
struct RestartManager {
  using StartSession = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
  using RegisterResources = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, void*, UINT, LPCWSTR*);
  using GetList = DWORD(WINAPI*)(DWORD, UINT*, UINT*, void*, DWORD*);
  using EndSession = DWORD(WINAPI*)(DWORD);
  StartSession start = nullptr;
  RegisterResources add = nullptr;
  GetList list = nullptr;
  EndSession end = nullptr;
  RestartManager() {
    const HMODULE dll = SystemLibrary(L"rstrtmgr.dll");
    if (!dll) return;
    start = reinterpret_cast<StartSession>(reinterpret_cast<void*>(GetProcAddress(dll, "RmStartSession")));
    add = reinterpret_cast<RegisterResources>(reinterpret_cast<void*>(GetProcAddress(dll, "RmRegisterResources")));
    list = reinterpret_cast<GetList>(reinterpret_cast<void*>(GetProcAddress(dll, "RmGetList")));
    end = reinterpret_cast<EndSession>(reinterpret_cast<void*>(GetProcAddress(dll, "RmEndSession")));
  }
  bool Usable() const { return start && add && list && end; }
};

// RM_PROCESS_INFO as the system fills it.
struct HolderInfo {
  DWORD process_id;
  FILETIME start_time;
  WCHAR app_name[256];
  WCHAR service_name[64];
  DWORD type, status, session;
  BOOL restartable;
};

}  // namespace

std::string HoldersOf(const std::string& path) {
  // Loaded at the first use and kept: the finisher asks from one thread only, and a
  // guarded static would bring a threads library into it.
  static const RestartManager* loaded = nullptr;
  if (!loaded) loaded = new RestartManager;
  const RestartManager& rm = *loaded;
  if (!rm.Usable()) return std::string();
  DWORD session = 0;
  WCHAR key[33] = {};  // CCH_RM_SESSION_KEY + 1
  if (rm.start(&session, 0, key) != ERROR_SUCCESS) return std::string();
  const std::wstring file = Wide(ExpandFileName(path));  // the plain full path, as it names files
  LPCWSTR files[] = {file.c_str()};
  std::string holders;
  UINT needed = 0, count = 16;
  std::vector<HolderInfo> infos(count);
  DWORD reasons = 0, listed = rm.add(session, 1, files, 0, nullptr, 0, nullptr);
  // More holders than room: asked again with the size the list needs.
  for (int tries = 0; listed == ERROR_SUCCESS && tries < 3; ++tries) {
    count = UINT(infos.size());
    listed = rm.list(session, &needed, &count, infos.data(), &reasons);
    if (listed != ERROR_MORE_DATA) break;
    infos.resize(needed + 4);
    listed = ERROR_SUCCESS;
  }
  if (listed == ERROR_SUCCESS) {
    for (UINT i = 0; i < count && i < infos.size(); ++i) {
      if (!holders.empty()) holders += ", ";
      holders += Narrow(infos[i].app_name, wcsnlen(infos[i].app_name, 256)) + " (" +
                 std::to_string(infos[i].process_id) + ")";
    }
  }
  rm.end(session);
  return holders;
}

namespace {

}  // namespace

bool JudgeVirtualized(bool enabled, const std::string& directory, const std::vector<std::string>& protected_folders) {
  if (!enabled) return false;
  for (std::string folder : protected_folders) {
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    if (folder.empty() || directory.size() < folder.size()) continue;
    const bool below = directory.size() == folder.size() || directory[folder.size()] == '\\' ||
                       directory[folder.size()] == '/';
    if (below && SameName(std::string_view(directory).substr(0, folder.size()), folder)) return true;
  }
  return false;
}

bool WritesAreVirtualized(const std::string& directory) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD enabled = 0, size = 0;
  const BOOL got = GetTokenInformation(token, TokenVirtualizationEnabled, &enabled, sizeof enabled, &size);
  CloseHandle(token);
  if (!got || !enabled) return false;
  // The folders as WOW64 names them to a 32-bit process, and the Windows directory.
  wchar_t windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  const std::vector<std::string> folders = {Environment(L"ProgramFiles"), Environment(L"ProgramFiles(x86)"),
                                            Environment(L"ProgramW6432"), Environment(L"ProgramData"),
                                            n > 0 && n < MAX_PATH ? Narrow(windows, n) : std::string()};
  return JudgeVirtualized(true, ExpandFileName(directory), folders);
}

// Looked up, not imported: a Windows 7 without KB2533623, or Vista, has no such call,
// and an import would keep the finisher from starting at all there.
void LoadFromSystemOnly() {
  using SetDirectories = BOOL(WINAPI*)(DWORD);
  const auto set = reinterpret_cast<SetDirectories>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void ShowError(const std::string& message) {
  MessageBoxW(nullptr, Wide(message).c_str(), L"Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}
}  // namespace os
