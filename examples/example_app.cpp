// An example main application that updates itself with finisher.
//
//   example_app                          runs (until a file "stop" appears beside it)
//   example_app --update DIR FILE...     stages DIR\FILE for each FILE of its own
//                                        directory, starts the finisher and runs on
//
// Each start appends "version N, process P" to example_app.log beside it. The staging
// in StageUpdate is the part to copy: new file beside the old one as ".~up", a manifest
// of full paths with CR LF line ends, then finisher.exe with our name and process id.
#include <cstdio>
#include <string>
#include <vector>

#ifndef EXAMPLE_VERSION
#define EXAMPLE_VERSION 1
#endif

#ifdef _WIN32
#include <windows.h>

static std::string OwnPath() {
  char path[MAX_PATH];
  return std::string(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
}
static unsigned long OwnProcessId() { return GetCurrentProcessId(); }
static bool CopyOneFile(const std::string& from, const std::string& to) {
  return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;  // overwrites an older staged copy
}
static void Nap() { Sleep(50); }

// Starts the finisher and does not wait for it: it is going to end us.
static bool StartFinisher(const std::string& finisher, const std::string& program, unsigned long pid) {
  std::string command = "\"" + finisher + "\" \"" + program + "\" " + std::to_string(pid);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started;
  if (!CreateProcessA(finisher.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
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
  std::string manifest;
  for (const std::string& file : files) {
    const std::string target = directory + file;  // full paths: the finisher joins nothing
    if (!CopyOneFile(from + kDelimiter + file, target + ".~up")) return false;
    manifest += "0=" + target + "\r\n";  // kind 0: a file to swap in
  }
  // Written last and whole: the finisher acts only on what the manifest lists.
  FILE* out = std::fopen((directory + "~finished.file").c_str(), "wb");
  if (!out) return false;
  const bool written = std::fwrite(manifest.data(), 1, manifest.size(), out) == manifest.size();
  if (std::fclose(out) != 0 || !written) return false;
  return StartFinisher(directory + kFinisher, program, OwnProcessId());
}

int main(int argc, char** argv) {
  const std::string self = OwnPath();
  const std::string directory = self.substr(0, self.find_last_of(kDelimiter) + 1);
  const std::string program = self.substr(directory.size());
  if (FILE* log = std::fopen((directory + "example_app.log").c_str(), "ab")) {
    std::fprintf(log, "version %d, process %lu\n", EXAMPLE_VERSION, OwnProcessId());
    std::fclose(log);
  }
  if (argc >= 4 && std::string(argv[1]) == "--update") {
    if (!StageUpdate(directory, program, argv[2], std::vector<std::string>(argv + 3, argv + argc))) {
      std::fprintf(stderr, "example_app: staging the update failed\n");
      return 1;
    }
  }
  // The application's work; the finisher ends it here when it updates.
  for (int waited = 0; waited < 120000; waited += 50) {
    if (FILE* stop = std::fopen((directory + "stop").c_str(), "rb")) {
      std::fclose(stop);
      return 0;
    }
    Nap();
  }
  return 0;
}
