// Prints what fetching and downloading a published release costs through the kit: the
// seconds, and the peak memory above the start.
//   fetch_bench URL KEYS DIRECTORY DOWNLOADS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "kit/finisher_kit.h"

static long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int main(int argc, char** argv) {
  if (argc != 5) return std::fprintf(stderr, "usage: fetch_bench URL KEYS DIRECTORY DOWNLOADS\n"), 2;
  const long before = PeakKiB();
  const auto start = std::chrono::steady_clock::now();
  fk_release* release = fk_release_fetch(argv[1], argv[2]);
  const int code = release ? fk_release_download(release, argv[3], argv[4], nullptr, nullptr) : fk_last_code();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (code != FK_OK) return std::fprintf(stderr, "fetch_bench: %s\n", fk_last_error()), 1;
  fk_release_close(release);
  std::printf("%.3f %ld\n", seconds, (PeakKiB() - before) / 1024);
  return 0;
}
