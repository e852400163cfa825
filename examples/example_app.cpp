// An example main application that updates itself with finisher.
//
//   example_app                          runs (until a file "stop" appears beside it)
//   example_app --update DIR FILE...     stages DIR\FILE for each FILE of its own
//                                        directory, starts the finisher and runs on
//   example_app --fetch URL KEYS DOWNLOADS
//                                        fetches the signed release published at URL
//                                        (checked against the keys file KEYS), downloads
//                                        what its directory lacks into DOWNLOADS,
//                                        stages it, starts the finisher and runs on
//
// Each start appends "version N, process P, outcome O" to example_app.log beside it,
// O being what became of the last update. StageUpdate and the start of Main are the
// parts to copy; the kit (src/kit/finisher_kit.h) does the protocol's work: each new
// file beside the old one as ".~up", written safely; the finisher put in place; the
// manifest in UTF-8 with its mark; the finisher started with our name and process id.
// Paths are UTF-8 text throughout, so any directory name works.
#include <cstdio>
#include <string>
#include <vector>

#include "kit/finisher_kit.h"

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
static uint32_t OwnProcessId() { return uint32_t(GetCurrentProcessId()); }
static void Nap() { Sleep(50); }

static const char kFinisher[] = "finisher.exe";
static const char kDelimiter = '\\';
#else
#include <climits>
#include <unistd.h>

static std::string OwnPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return std::string(path, n > 0 ? size_t(n) : 0);
}
static FILE* Open(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
static uint32_t OwnProcessId() { return uint32_t(getpid()); }
static void Nap() { usleep(50000); }
static const char kFinisher[] = "finisher";
static const char kDelimiter = '/';
#endif

// Stages the new version of each file and hands over to the finisher, which ends us.
static bool StageUpdate(const std::string& directory, const std::string& program, const std::string& from,
                        const std::vector<std::string>& files) {
  fk_update* update = fk_begin(directory.c_str());
  if (!update) return false;
  bool staged = true;
  for (const std::string& file : files)  // full paths: the finisher joins nothing
    staged = staged && fk_stage_file(update, (directory + file).c_str(), (from + kDelimiter + file).c_str()) == FK_OK;
  // The update's own finisher, or the one already beside us.
  const std::string shipped = from + kDelimiter + kFinisher;
  FILE* probe = Open(shipped, "rb");
  if (probe) std::fclose(probe);
  const std::string finisher = probe ? shipped : directory + kFinisher;
  staged = staged && fk_place_finisher(update, finisher.c_str()) == FK_OK && fk_commit(update) == FK_OK &&
           fk_start_finisher(update, program.c_str(), OwnProcessId()) == FK_OK;
  if (!staged) std::fprintf(stderr, "example_app: %s\n", fk_last_error());
  fk_end(update);
  return staged;
}

// Checks and downloads a published release, then stages it as StageUpdate does.
static bool FetchUpdate(const std::string& directory, const std::string& program, const std::string& url,
                        const std::string& keys, const std::string& downloads) {
  fk_release* release = fk_release_fetch(url.c_str(), keys.c_str());
  if (!release) return std::fprintf(stderr, "example_app: %s\n", fk_last_error()), false;
  char version[64] = "", needed[4096] = "";
  fk_release_version(release, version, sizeof version);
  fk_release_needed(release, directory.c_str(), needed, sizeof needed);
  for (char* c = needed; *c; ++c)
    if (*c == '\n') *c = ' ';
  uint64_t bytes = 0;
  fk_release_download_size(release, directory.c_str(), &bytes);
  if (FILE* log = Open(directory + "example_app.log", "ab")) {
    std::fprintf(log, "fetching release %s from %s: %s(%llu bytes)\n", version, url.c_str(), needed,
                 static_cast<unsigned long long>(bytes));
    std::fclose(log);
  }
  fk_update* update = nullptr;
  const bool staged = fk_release_download(release, directory.c_str(), downloads.c_str(), nullptr, nullptr) == FK_OK &&
                      (update = fk_begin(directory.c_str())) != nullptr &&
                      fk_stage_release(update, release, downloads.c_str(), std::to_string(EXAMPLE_VERSION).c_str()) == FK_OK &&
                      fk_place_finisher(update, (directory + kFinisher).c_str()) == FK_OK && fk_commit(update) == FK_OK &&
                      fk_start_finisher(update, program.c_str(), OwnProcessId()) == FK_OK;
  if (!staged) std::fprintf(stderr, "example_app: %s\n", fk_last_error());
  if (update) fk_end(update);
  fk_release_close(release);
  return staged;
}

static const char* OutcomeName(int outcome) {
  switch (outcome) {
    case FK_APPLIED: return "applied";
    case FK_ROLLED_BACK: return "rolled back";
    case FK_INTERRUPTED: return "interrupted";
    case FK_IN_PROGRESS: return "in progress";
    default: return "none";
  }
}

static int Main(const std::vector<std::string>& args) {
  const std::string self = OwnPath();
  const std::string directory = self.substr(0, self.find_last_of(kDelimiter) + 1);
  const std::string program = self.substr(directory.size());
  // What became of the last update; an interrupted one is brought to a whole state.
  int outcome = FK_NONE, recovered = FK_NONE;
  fk_outcome(directory.c_str(), &outcome, nullptr, 0);
  if (FILE* log = Open(directory + "example_app.log", "ab")) {
    std::fprintf(log, "version %d, process %lu, outcome %s\n", EXAMPLE_VERSION, static_cast<unsigned long>(OwnProcessId()),
                 OutcomeName(outcome));
    std::fclose(log);
  }
  if (outcome == FK_IN_PROGRESS) return 0;  // the finisher at work starts us when it is done
  if (outcome == FK_INTERRUPTED) fk_recover(directory.c_str(), program.c_str(), OwnProcessId(), &recovered);
  if (outcome != FK_NONE && recovered != FK_INTERRUPTED) fk_forget(directory.c_str());
  if (args.size() >= 3 && args[0] == "--update") {
    if (!StageUpdate(directory, program, args[1], std::vector<std::string>(args.begin() + 2, args.end()))) {
      std::fprintf(stderr, "example_app: staging the update failed\n");
      return 1;
    }
  }
  if (args.size() == 4 && args[0] == "--fetch" && !FetchUpdate(directory, program, args[1], args[2], args[3])) {
    std::fprintf(stderr, "example_app: fetching the update failed\n");
    return 1;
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
