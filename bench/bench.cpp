// Figures for the README, natively on a tmpfs directory: the apply pass against the
// same system calls in a plain loop, reading and sorting a large manifest, a whole
// one-file update run, and the size of finisher.exe.
//   bench [--short] [BUILD-BIN-DIR]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"

// Builds throwaway update directories, times the work done in them with a steady clock and prints
// the results beside their goals. main runs the apply pass, the manifest and the whole update one
// after another in one temporary directory, and each clears up after itself because the closing
// rmdir takes only an empty directory. Laying out and clearing files stays outside the timed
// spans. The replaced operator new and delete count heap bytes for the whole program, and
// ManifestFigures reads those counts.
extern char** environ;

// Heap bytes in use and their high-water mark, for the manifest's memory figure.
static size_t heap_now = 0, heap_peak = 0;
// The counters are plain variables, so the figure holds only while one thread allocates. A request
// for 0 bytes asks for 1, since malloc(0) may return null, which would be thrown here as
// bad_alloc.
void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  // Counts the block's usable size, not the size asked for, so that delete can subtract the same
  // amount from the pointer alone.
  heap_now += malloc_usable_size(p);
  heap_peak = std::max(heap_peak, heap_now);
  return p;
}
void operator delete(void* p) noexcept {
  if (p) heap_now -= malloc_usable_size(p);
  std::free(p);
}
// The compiler may call this sized form instead; forwarding it keeps the count falling either way.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Write(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

std::string Target(const std::string& dir, int i) { return dir + "/module" + std::to_string(i) + ".dll"; }

// For n = 2 this leaves two targets, two staged copies beside them and a manifest of two
// CRLF-ended lines, each "0=" and the target's full path.
void Lay(const std::string& dir, int n) {
  std::string manifest;
  for (int i = 0; i < n; ++i) {
    Write(Target(dir, i), "old");
    Write(Target(dir, i) + kStagedSuffix, "new");
    manifest += "0=" + Target(dir, i) + "\r\n";
  }
  Write(dir + "/" + kManifestName, manifest);
}

// Only the targets need removing: in the baseline every staged copy has been renamed onto its
// target and every backup unlinked.
void Clear(const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) unlink(Target(dir, i).c_str());
}

// The same system calls as the apply pass and the purge, in a plain loop: a second
// link as the backup, the staged copy moved over the target, the backup deleted;
// with `probe`, also the look for each staged copy that the apply pass makes.
void Baseline(const std::string& dir, int n, bool probe) {
  for (int i = 0; i < n; ++i) {
    const std::string t = Target(dir, i);
    struct stat st;
    // Lay has made every staged copy, so nothing is skipped here; the probe adds just the cost of
    // one stat an entry.
    if (probe && stat((t + kStagedSuffix).c_str(), &st) != 0) continue;
    // The link has to come before the rename, which would otherwise drop the last name of the old
    // content.
    link(t.c_str(), (t + kBackupSuffix).c_str());
    rename((t + kStagedSuffix).c_str(), t.c_str());
  }
  // A second loop, so all backups exist together until the last entry has been swapped.
  for (int i = 0; i < n; ++i) unlink((Target(dir, i) + kBackupSuffix).c_str());
}

enum class Run { kFinisher, kBaseline, kBaselineWithProbe };

double Once(const std::string& dir, int n, Run what) {
  Lay(dir, n);
  // The baseline never reads the manifest and Clear does not delete it, so it goes before the
  // clock starts.
  if (what != Run::kFinisher) unlink((dir + "/" + kManifestName).c_str());
  const auto start = Clock::now();
  if (what == Run::kFinisher) ApplyUpdate(dir + "/" + kManifestName);
  else Baseline(dir, n, what == Run::kBaselineWithProbe);
  const double ms = Ms(Clock::now() - start);
  Clear(dir, n);
  return ms;
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty; 7 values give
// index 3, the true middle, while an even count gives the upper of the two middle ones.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The sides take turns round by round, so that a busy moment of the machine falls on
// both; each round gives a ratio, and the median of the rounds is the figure.
void ApplyFigures(const std::string& dir, const std::vector<int>& sizes, int rounds) {
  for (int n : sizes) {
    std::vector<double> ours, plain, probed, ratio, probed_ratio;
    for (int r = 0; r < rounds; ++r) {
      // Even rounds run the finisher before both baselines, odd rounds after them; until then a
      // holds 0.
      const bool finisher_first = r % 2 == 0;
      double a = finisher_first ? Once(dir, n, Run::kFinisher) : 0;
      const double b = Once(dir, n, Run::kBaseline), c = Once(dir, n, Run::kBaselineWithProbe);
      if (!finisher_first) a = Once(dir, n, Run::kFinisher);
      ours.push_back(a), plain.push_back(b), probed.push_back(c);
      // Divides times of the same round, so a slow round weighs on both sides of its ratio.
      ratio.push_back(a / b), probed_ratio.push_back(a / c);
    }
    const double median = Median(ratio);
    printf("apply pass, %6d entries: %8.2f ms, %.2f us an entry; baseline %8.2f ms; median ratio of %d rounds"
           " %.2f (goal <= 1.20), spread %.2f to %.2f; against the baseline with the staged copy's look-up %.2f\n",
           n, Median(ours), 1000 * Median(ours) / n, Median(plain), rounds, median,
           *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
           Median(probed_ratio));
  }
}

void ManifestFigures(const std::string& dir, int lines) {
  std::string text;
  // 7919 is a prime that does not divide the line counts used, so each module number comes up
  // once, out of order: 0, 7919, 15838, and at 100000 lines i = 13 gives 2947. The product must
  // stay within int; the largest here is about 792 million.
  for (int i = 0; i < lines; ++i)
    text += "0=C:\\Program Files\\Example App\\plugins\\module" + std::to_string(i * 7919 % lines) + ".dll\r\n";
  const std::string path = dir + "/big.manifest";
  Write(path, text);
  // Taken once text exists, so the bench's own copy is left out; resetting the peak drops the
  // high-water mark of the apply figures.
  const size_t base = heap_now;
  heap_peak = heap_now;
  const auto start = Clock::now();
  {
    // The inner block destroys the manifest before the clock is read, so the time includes freeing
    // it.
    UpdateManifest manifest = ReadManifest(path);
    SortLines(manifest);
  }
  const double ms = Ms(Clock::now() - start);
  const double mib = 1024.0 * 1024.0, peak = double(heap_peak - base) / mib, size = text.size() / mib;
  printf("ReadManifest + SortLines, %d lines (%.1f MiB): %.1f ms, peak heap %.1f MiB (goal < %.1f MiB)\n",
         lines, size, ms, peak, 3 * size + 4);
  unlink(path.c_str());
}

// The pointers in argv lead into args, which outlives the call. argv[0] is used as a path, with no
// search of PATH, and the caller must reap the returned process.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to /dev/null, keeping it out of the printed figures.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Copy(const std::string& from, const std::string& to) {
  FILE* in = fopen(from.c_str(), "rb");
  std::string data;
  char buffer[65536];
  for (size_t n; in && (n = fread(buffer, 1, sizeof buffer, in)) > 0;) data.append(buffer, n);
  if (in) fclose(in);
  Write(to, data);
  // fopen creates files without execute permission, and Spawn could not start the copy without it.
  chmod(to.c_str(), 0755);
}

// finisher started beside a running example application, to its exit.
double WholeRun(const std::string& dir, const std::string& bin) {
  const std::string app = dir + "/app dir";
  mkdir(app.c_str(), 0777);
  Copy(bin + "/finisher", app + "/finisher");
  Copy(bin + "/example_app", app + "/example_app");
  Write(app + "/data.txt", "old");
  Write(app + "/data.txt.~up", "new");
  Write(app + "/" + kManifestName, "0=" + app + "/data.txt\r\n");
  const pid_t running = Spawn({app + "/example_app"});
  // Waits at most 200 x 5 ms, one second, for the log that the application writes at its start, so
  // start-up is not timed.
  for (int i = 0; i < 200 && access((app + "/example_app.log").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  const pid_t finisher = Spawn({app + "/finisher", "example_app", std::to_string(running)});
  int status;
  waitpid(finisher, &status, 0);
  const double ms = Ms(Clock::now() - start);
  // The old application is a child of this process too, so it is reaped here, after the clock has
  // been read.
  waitpid(running, &status, 0);
  Write(app + "/stop", "");  // the restarted one exits
  // The application looks for "stop" every 50 ms, so 200 ms leaves room for several looks before
  // the files go.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const char* name : {"data.txt", "example_app", "example_app.log", "stop", "killme.bat"})
    unlink((app + "/" + name).c_str());
  rmdir(app.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  bool short_mode = false;
  std::string bin;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--short") short_mode = true;
    else bin = argv[i];
  }
  if (bin.empty()) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no terminating zero, so the length it returns sets the end; cutting at the
    // last slash leaves the directory.
    bin = std::string(self, n > 0 ? size_t(n) : 0);
    bin = bin.substr(0, bin.rfind('/'));
  }
  // mkdtemp writes the final name into this array, so it must be writable.
  char pattern[] = "/dev/shm/finisher-bench.XXXXXX";
  const std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
  printf("machine: %u cores; files on tmpfs (%s)%s\n", std::thread::hardware_concurrency(), dir.c_str(),
         short_mode ? "; short mode" : "");
  ApplyFigures(dir, short_mode ? std::vector<int>{1000, 10000} : std::vector<int>{1000, 10000, 100000},
               short_mode ? 5 : 7);
  ManifestFigures(dir, short_mode ? 20000 : 100000);
  std::vector<double> runs;
  for (int i = 0; i < (short_mode ? 1 : 5); ++i) runs.push_back(WholeRun(dir, bin));
  std::sort(runs.begin(), runs.end());
  const double median = runs[runs.size() / 2];
  // Subtracts the fixed pause kPauseMs, leaving the time the update itself adds.
  printf("whole one-file update, native: %.1f ms from start to exit, %.1f ms beyond the %u ms pause (goal <= 30)\n",
         median, median - kPauseMs, kPauseMs);
  struct stat st;
  const std::string exe = bin + "/../../windows/bin/finisher.exe";
  if (stat(exe.c_str(), &st) == 0) printf("finisher.exe: %lld bytes, %.1f KiB (256 KiB until it carried the elevated run)\n", (long long)st.st_size, st.st_size / 1024.0);
  else printf("finisher.exe: not built (%s)\n", exe.c_str());
  rmdir(dir.c_str());
  return 0;
}
