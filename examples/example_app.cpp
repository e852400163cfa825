// An example main application that updates itself with finisher.
//
//   example_app                          runs (until a file "stop" appears beside it)
//   example_app --update DIR FILE...     stages DIR\FILE for each FILE of its own
//                                        directory, starts the finisher and runs on
//
// Each start appends "version N, process P" to example_app.log beside it. The staging
// in StageUpdate is the part to copy: new file beside the old one as ".~up", a manifest
// of full paths in UTF-8 with its byte order mark and CR LF line ends, then
// finisher.exe with our name and process id. Paths are UTF-8 text throughout; on
// Windows they go to the wide calls, so any directory name works.
#include <cstdio>
#include <string>
#include <vector>

#ifndef EXAMPLE_VERSION
#define EXAMPLE_VERSION 1
#endif

#ifdef _WIN32
#include <windows.h>

static std::wstring Wide(const std::string& text) {
  std::wstring wide(text.size() + 1, L'\0');
  wide.resize(size_t(MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], int(wide.size())) - 1));
  return wide;
}
static std::string OwnPath() {
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  char utf8[32768 * 3];
  return std::string(utf8, size_t(WideCharToMultiByte(CP_UTF8, 0, path, int(n), utf8, sizeof utf8, nullptr, nullptr)));
}
static FILE* Open(const std::string& path, const char* mode) {
  return _wfopen(Wide(path).c_str(), Wide(mode).c_str());
}
static unsigned long OwnProcessId() { return GetCurrentProcessId(); }
static bool CopyOneFile(const std::string& from, const std::string& to) {
  return CopyFileW(Wide(from).c_str(), Wide(to).c_str(), FALSE) != 0;  // overwrites an older staged copy
}
static void Nap() { Sleep(50); }

// Starts the finisher and does not wait for it: it is going to end us.
static bool StartFinisher(const std::string& finisher, const std::string& program, unsigned long pid) {
  std::wstring command = Wide("\"" + finisher + "\" \"" + program + "\" " + std::to_string(pid));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started;
  if (!CreateProcessW(Wide(finisher).c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &started))
    return false;
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}
static const char kFinisher[] = "finisher.exe";
static const char kDelimiter = '\\';
#else
#include <climits>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;

static std::string OwnPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return std::string(path, n > 0 ? size_t(n) : 0);
}
static FILE* Open(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
static unsigned long OwnProcessId() { return (unsigned long)getpid(); }
static bool CopyOneFile(const std::string& from, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  FILE* out = in ? std::fopen(to.c_str(), "wb") : nullptr;
  char buffer[65536];
  size_t n;
  bool ok = in && out;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) ok = std::fwrite(buffer, 1, n, out) == n;
  if (in) std::fclose(in);
  if (out) ok = std::fclose(out) == 0 && ok;
  struct stat st;
  if (ok && stat(from.c_str(), &st) == 0) chmod(to.c_str(), st.st_mode & 0777);  // keep it runnable
  return ok;
}
static void Nap() { usleep(50000); }
static bool StartFinisher(const std::string& finisher, const std::string& program, unsigned long pid) {
  const std::string id = std::to_string(pid);
  char* argv[] = {const_cast<char*>(finisher.c_str()), const_cast<char*>(program.c_str()),
                  const_cast<char*>(id.c_str()), nullptr};
  pid_t child;
  return posix_spawn(&child, finisher.c_str(), nullptr, nullptr, argv, environ) == 0;
}
static const char kFinisher[] = "finisher";
static const char kDelimiter = '/';
#endif

// Stages the new version of each file and hands over to the finisher.
static bool StageUpdate(const std::string& directory, const std::string& program, const std::string& from,
                        const std::vector<std::string>& files) {
  std::string manifest = "\xEF\xBB\xBF";  // UTF-8: any path can be written
  for (const std::string& file : files) {
    const std::string target = directory + file;  // full paths: the finisher joins nothing
    if (!CopyOneFile(from + kDelimiter + file, target + ".~up")) return false;
    manifest += "0=" + target + "\r\n";  // kind 0: a file to swap in
  }
  // Written last and whole: the finisher acts only on what the manifest lists.
  FILE* out = Open(directory + "~finished.file", "wb");
  if (!out) return false;
  const bool written = std::fwrite(manifest.data(), 1, manifest.size(), out) == manifest.size();
  if (std::fclose(out) != 0 || !written) return false;
  return StartFinisher(directory + kFinisher, program, OwnProcessId());
}

static int Main(const std::vector<std::string>& args) {
  const std::string self = OwnPath();
  const std::string directory = self.substr(0, self.find_last_of(kDelimiter) + 1);
  const std::string program = self.substr(directory.size());
  if (FILE* log = Open(directory + "example_app.log", "ab")) {
    std::fprintf(log, "version %d, process %lu\n", EXAMPLE_VERSION, OwnProcessId());
    std::fclose(log);
  }
  if (args.size() >= 3 && args[0] == "--update") {
    if (!StageUpdate(directory, program, args[1], std::vector<std::string>(args.begin() + 2, args.end()))) {
      std::fprintf(stderr, "example_app: staging the update failed\n");
      return 1;
    }
  }
  // The application's work; the finisher ends it here when it updates.
  for (int waited = 0; waited < 120000; waited += 50) {
    if (FILE* stop = Open(directory + "stop", "rb")) {
      std::fclose(stop);
      return 0;
    }
    Nap();
  }
  return 0;
}

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {  // the arguments as UTF-8, whatever their letters
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    char utf8[32768];
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8, nullptr, nullptr);
    args.emplace_back(utf8, n > 0 ? size_t(n - 1) : 0);
  }
  return Main(args);
}
#else
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
