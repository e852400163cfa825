// Figures for the README, natively on a tmpfs directory: the kit's stage, commit and
// outcome beside a plain block copy and one SHA-256 pass of the same bytes, for one
// large file and for many small ones.
//   kit_bench [--short]
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/finisher_kit.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr size_t kBlock = 1 << 20;

void Fill(const std::string& path, size_t size, char seed) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(kBlock, seed);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(seed + i * 31 % 251);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(kBlock, size - done);
    if (write(fd, block.data(), n) != ssize_t(n)) break;
    done += n;
  }
  close(fd);
}

// What any program does to copy a file: blocks through a buffer, flushed at the end.
void PlainCopy(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY), out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buffer(kBlock);
  for (ssize_t n; (n = read(in, buffer.data(), buffer.size())) > 0;)
    if (write(out, buffer.data(), size_t(n)) != n) break;
  fsync(out);
  close(in), close(out);
}

void HashPass(const std::string& path) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  const int in = open(path.c_str(), O_RDONLY);
  std::vector<char> buffer(kBlock);
  for (ssize_t n; (n = read(in, buffer.data(), buffer.size())) > 0;) EVP_DigestUpdate(context, buffer.data(), size_t(n));
  unsigned char digest[32];
  EVP_DigestFinal_ex(context, digest, nullptr);
  EVP_MD_CTX_free(context);
  close(in);
}

bool Check(int code, const char* call) {
  if (code != FK_OK) fprintf(stderr, "%s: %d %s\n", call, code, fk_last_error());
  return code == FK_OK;
}

// One update of `count` files of `size` bytes each, a new version over an old one;
// `download`: each new version taken over by fk_stage_download from the same volume.
void Figures(const std::string& root, int count, size_t size, bool download = false) {
  const std::string app = root + "/app", sources = root + "/new", plain = root + "/plain";
  mkdir(app.c_str(), 0777), mkdir(sources.c_str(), 0777), mkdir(plain.c_str(), 0777);
  std::vector<std::string> targets, froms;
  for (int i = 0; i < count; ++i) {
    const std::string name = "/module" + std::to_string(i) + ".dll";
    targets.push_back(app + name), froms.push_back(sources + name);
    Fill(targets.back(), size, 'a'), Fill(froms.back(), size, 'b');
  }
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) PlainCopy(froms[i], plain + "/" + std::to_string(i));
  const double copy = Ms(Clock::now() - start);
  start = Clock::now();
  for (int i = 0; i < count; ++i) HashPass(froms[i]);
  const double hash = Ms(Clock::now() - start);

  start = Clock::now();
  fk_update* update = fk_begin(app.c_str());
  bool ok = update != nullptr;
  for (int i = 0; ok && i < count; ++i)
    ok = download ? Check(fk_stage_download(update, targets[i].c_str(), froms[i].c_str(), nullptr), "fk_stage_download")
                  : Check(fk_stage_file(update, targets[i].c_str(), froms[i].c_str()), "fk_stage_file");
  const double stage = Ms(Clock::now() - start);
  start = Clock::now();
  ok = ok && Check(fk_commit(update), "fk_commit");
  const double commit = Ms(Clock::now() - start);
  fk_end(update);
  // The finisher's swaps, as it makes them: each staged copy moved over its target.
  for (int i = 0; ok && i < count; ++i) rename((targets[i] + ".~up").c_str(), targets[i].c_str());
  unlink((app + "/~finished.file").c_str());
  int outcome = -1;
  start = Clock::now();
  ok = ok && Check(fk_outcome(app.c_str(), &outcome, nullptr, 0), "fk_outcome");
  const double told = Ms(Clock::now() - start);
  fk_forget(app.c_str());

  const double mb = double(size) * count / 1e6;
  if (download)
    printf("%d x %zu bytes (%.0f MB), downloads on the same volume: plain copy %.1f ms, one SHA-256 pass %.1f ms; "
           "kit: stage %.1f ms, commit %.1f ms, stage + commit beyond two hash passes %.2f x a copy (goal <= 0.7)\n",
           count, size, mb, copy, hash, stage, commit, (stage + commit - 2 * hash) / copy);
  else
    printf("%d x %zu bytes (%.0f MB): plain copy %.1f ms, one SHA-256 pass %.1f ms; kit: stage %.1f ms, "
           "commit %.1f ms, stage + commit %.2f x (copy + hash) (goal <= 2), outcome %.1f ms (%s, goal < 50 ms)\n",
           count, size, mb, copy, hash, stage, commit, (stage + commit) / (copy + hash), told,
           outcome == FK_APPLIED ? "applied" : "NOT APPLIED");
  for (int i = 0; i < count; ++i) {
    unlink(targets[i].c_str()), unlink(froms[i].c_str());
    unlink((plain + "/" + std::to_string(i)).c_str());
  }
  rmdir(app.c_str()), rmdir(sources.c_str()), rmdir(plain.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_mode = argc > 1 && std::string(argv[1]) == "--short";
  char pattern[] = "/dev/shm/finisher-kit-bench.XXXXXX";
  const std::string root = mkdtemp(pattern) ? pattern : "/tmp";
  printf("kit, files on tmpfs (%s)%s\n", root.c_str(), short_mode ? "; short mode" : "");
  Figures(root, 1, short_mode ? 30000000 : 300000000);
  Figures(root, short_mode ? 200 : 2000, 50000);
  Figures(root, 1, short_mode ? 30000000 : 300000000, true);
  rmdir(root.c_str());
  return 0;
}
