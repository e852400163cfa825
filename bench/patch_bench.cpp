// Figures of the served forms, natively on tmpfs: a large file with 1 % of its bytes
// changed in ten places, its patch and its compressed form beside zstd's -19 of the
// same bytes (the release tool's own encoder, level 19 with long-distance matching),
// the time to make each, and the kit's decoding of the patch into a file: its speed
// and the memory it takes. With FILE..., OLD NEW pairs of files: each one's bytes
// fetched (the cheapest of the file, its compressed form and the patch from OLD) beside
// its zstd -19 size.
//   patch_bench [--short] | patch_bench --pairs OLD NEW [OLD NEW]...
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/patches.h"
#include "os/os.h"
#include "tool/encode.h"

#define ZSTD_STATIC_LINKING_ONLY  // the decoder context's size
#include <zstd.h>

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes that do not compress: a patch has to carry every changed byte.
std::string Noise(std::size_t size, std::uint64_t seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    for (int b = 0; b < 8; ++b) data[i + b] = char(seed >> (8 * b));
  }
  return data;
}

// zstd's -19, as its command gives it: the yardstick of the goals.
unsigned long long CommandSize(const std::string& path) {
  const std::string command = "zstd -q -19 -c '" + path + "' | wc -c";
  FILE* pipe = popen(command.c_str(), "r");
  unsigned long long size = 0;
  if (!pipe || fscanf(pipe, "%llu", &size) != 1) size = 0;
  if (pipe) pclose(pipe);
  return size;
}

long PeakKb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void LargeFile(const std::string& root, std::size_t size) {
  const std::string old_bytes = Noise(size, 0x9e3779b97f4a7c15ull);
  std::string new_bytes = old_bytes;
  const std::size_t run = size / 1000;  // ten runs of 0.1 %
  for (int i = 0; i < 10; ++i) {
    const std::string fresh = Noise(run, 1000 + i);
    new_bytes.replace(size / 20 + i * (size / 10), run, fresh);
  }
  const std::string old_path = root + "/old.bin", new_path = root + "/new.bin", patch_path = root + "/new.patch";
  kit::WriteWhole(old_path, old_bytes);
  kit::WriteWhole(new_path, new_bytes);
  auto start = Clock::now();
  const std::string patch = tool::Encode(new_bytes.data(), new_bytes.size(), old_bytes.data(), old_bytes.size());
  const double made = Seconds(Clock::now() - start);
  kit::WriteWhole(patch_path, patch);
  printf("a file of %zu MB, 1 %% changed in ten places: patch %zu bytes (%.2f %% of the file), made in %.1f s\n",
         size / 1000000, patch.size(), 100.0 * double(patch.size()) / double(size), made);
  os::Sha256 expected;
  expected.Add(new_bytes.data(), new_bytes.size());
  const std::string want = expected.HexDigest();
  // Applied in a process of its own, whose peak is the decoding's alone.
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    double best = 1e9;
    std::string hash, why;
    const long before = PeakKb();
    for (int turn = 0; turn < 3; ++turn) {
      start = Clock::now();
      hash = kit::DecodeFile(patch_path, old_path, root + "/out.bin", size, why);
      best = std::min(best, Seconds(Clock::now() - start));
    }
    printf("  applied (and hashed) at %.0f MB/s of output, best of 3%s\n", double(size) / 1e6 / best,
           hash == want ? "" : " -- WRONG BYTES");
    printf("  memory: the decoder's context %zu KiB of heap; the base, the patch and the output mapped (%zu MB of "
           "address space), resident +%ld MB at the peak, pages of the files\n",
           ZSTD_estimateDCtxSize() / 1024, (2 * size + patch.size()) / 1000000, (PeakKb() - before) / 1000);
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  for (const char* name : {"/old.bin", "/new.bin", "/new.patch", "/out.bin"}) os::RemoveFile(root + name);
}

std::string Name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

void Pairs(int count, char** paths) {
  printf("%-24s %10s %10s %10s %10s %8s\n", "file", "bytes", "zstd -19", "compressed", "patch", "fetched");
  for (int i = 0; i + 1 < count; i += 2) {
    const std::string old_bytes = kit::Read(paths[i]), new_bytes = kit::Read(paths[i + 1]);
    const std::string compressed = tool::Encode(new_bytes.data(), new_bytes.size());
    const std::string patch = tool::Encode(new_bytes.data(), new_bytes.size(), old_bytes.data(), old_bytes.size());
    const unsigned long long yardstick = CommandSize(paths[i + 1]);
    const std::size_t fetched = std::min({new_bytes.size(), compressed.size(), patch.size()});
    printf("%-24s %10zu %10llu %10zu %10zu %7.3fx\n", Name(paths[i + 1]).c_str(), new_bytes.size(), yardstick,
           compressed.size(), patch.size(), yardstick ? double(fetched) / double(yardstick) : 0.0);
  }
  printf("fetched: the least of the file, its compressed form and the patch, as a share of zstd -19's size\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string(argv[1]) == "--pairs") return Pairs(argc - 2, argv + 2), 0;
    const bool short_mode = argc > 1 && std::string(argv[1]) == "--short";
    const std::string root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    printf("served forms, files on %s%s\n", root.c_str(), short_mode ? "; short mode" : "");
    LargeFile(root, short_mode ? 20000000 : 100000000);
  } catch (const std::exception& failure) {
    fprintf(stderr, "patch_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
