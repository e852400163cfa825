// Figures for the README, natively on a tmpfs directory: the kit's stage, commit and
// outcome beside a plain block copy and one SHA-256 pass of the same bytes, for one
// large file and for many small ones; and a signed release's check: what is needed of
// it, the first time and again, the next release staged and committed, and the opening
// of a long list. With --disk, in DIRECTORY (on a disk): the many small files in five
// rounds and the median of the rounds, then the release's figures.
//   kit_bench [--short | --disk DIRECTORY]
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kit/finisher_kit.h"
#include "kit/release.h"
#include "os/os.h"

namespace {

using Clock = std::chrono::steady_clock;
// Keeps the fraction: 1,500,000 ns become 1.5.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr size_t kBlock = 1 << 20;
bool on_disk = false;  // else tmpfs, where a flush costs nothing

void Fill(const std::string& path, size_t size, char seed) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(std::min(kBlock, size), seed);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(seed + i * 31 % 251);
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(block.size(), size - done);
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

// Returns the digest as 64 lowercase hex digits. The timing loops drop the text; ReleaseFigures
// puts it into the release list.
std::string HashPass(const std::string& path) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  const int in = open(path.c_str(), O_RDONLY);
  std::vector<char> buffer(kBlock);
  // Feeds the file block by block, so memory stays at one buffer whatever the file's size.
  for (ssize_t n; (n = read(in, buffer.data(), buffer.size())) > 0;) EVP_DigestUpdate(context, buffer.data(), size_t(n));
  unsigned char digest[32];
  EVP_DigestFinal_ex(context, digest, nullptr);
  EVP_MD_CTX_free(context);
  close(in);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // High half first: the byte 0xA7 becomes "a7".
  for (unsigned char byte : digest) hex += kDigits[byte >> 4], hex += kDigits[byte & 15];
  return hex;
}

void WriteText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (write(fd, text.data(), text.size()) != ssize_t(text.size())) fprintf(stderr, "cannot write %s\n", path.c_str());
  close(fd);
}

// Reads fk_last_error straight after the failed call, before another kit call can replace it, and
// returns a bool so that callers can chain steps.
bool Check(int code, const char* call) {
  if (code != FK_OK) fprintf(stderr, "%s: %d %s\n", call, code, fk_last_error());
  return code == FK_OK;
}

// One update of `count` files of `size` bytes each, a new version over an old one;
// `download`: each new version taken over by fk_stage_download from the same volume.
// Returns stage + commit over copy + hash; -1 where a call failed.
double Figures(const std::string& root, int count, size_t size, bool download = false) {
  const std::string app = root + "/app", sources = root + "/new", plain = root + "/plain";
  mkdir(app.c_str(), 0777), mkdir(sources.c_str(), 0777), mkdir(plain.c_str(), 0777);
  std::vector<std::string> targets, froms;
  for (int i = 0; i < count; ++i) {
    const std::string name = "/module" + std::to_string(i) + ".dll";
    targets.push_back(app + name), froms.push_back(sources + name);
    Fill(targets.back(), size, 'a'), Fill(froms.back(), size, 'b');
  }
  // Side by side, a hundred files at a time: a disk's flushes vary from one second to
  // the next, and each side meets the same seconds.
  double copy = 0, hash = 0, stage = 0;
  auto start = Clock::now();
  fk_update* update = fk_begin(app.c_str());
  stage += Ms(Clock::now() - start);
  bool ok = update != nullptr;
  for (int chunk = 0; chunk < count; chunk += 100) {
    const int end = std::min(count, chunk + 100);
    start = Clock::now();
    for (int i = chunk; i < end; ++i) PlainCopy(froms[i], plain + "/" + std::to_string(i));
    copy += Ms(Clock::now() - start);
    start = Clock::now();
    for (int i = chunk; i < end; ++i) HashPass(froms[i]);
    hash += Ms(Clock::now() - start);
    start = Clock::now();
    for (int i = chunk; ok && i < end; ++i)
      ok = download ? Check(fk_stage_download(update, targets[i].c_str(), froms[i].c_str(), nullptr), "fk_stage_download")
                    : Check(fk_stage_file(update, targets[i].c_str(), froms[i].c_str()), "fk_stage_file");
    stage += Ms(Clock::now() - start);
  }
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
           "commit %.1f ms, stage + commit %.2f x (copy + hash) (goal <= %s), outcome %.1f ms (%s, goal <= %s ms)\n",
           count, size, mb, copy, hash, stage, commit, (stage + commit) / (copy + hash),
           count == 1 ? "2" : on_disk ? "1.2" : "1.2 with a flush that costs what a disk's does: --disk", told,
           outcome == FK_APPLIED ? "applied" : "NOT APPLIED", count >= 2000 ? "15" : "50");
  for (int i = 0; i < count; ++i) {
    unlink(targets[i].c_str()), unlink(froms[i].c_str());
    unlink((plain + "/" + std::to_string(i)).c_str());
  }
  rmdir(app.c_str()), rmdir(sources.c_str()), rmdir(plain.c_str());
  return ok ? (stage + commit) / (copy + hash) : -1;
}

// A signed release of `count` files of `size` bytes, all installed: fk_release_needed the
// first time (every file hashed) and again (the stamps tell), beside one SHA-256 pass;
// then fk_release_open of a list of `entries` entries, its signature checked.
void ReleaseFigures(const std::string& root, int count, size_t size, int entries) {
  const std::string app = root + "/app", server = root + "/server";
  mkdir(app.c_str(), 0777), mkdir(server.c_str(), 0777);
  std::string list = "finisher release 1\nversion 2.0.0\n", secret, open_key, error, signature;
  for (int i = 0; i < count; ++i) {
    const std::string name = "module" + std::to_string(i) + ".dll";
    Fill(app + "/" + name, size, char('a' + i % 7));
    list += "file " + HashPass(app + "/" + name) + " " + std::to_string(size) + " " + name + "\n";
  }
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) HashPass(app + "/module" + std::to_string(i) + ".dll");
  const double hash = Ms(Clock::now() - start);
  auto sign = [&](const std::string& text) {
    WriteText(server + "/release.list", text);
    if (!os::SignP256(secret, kit::Digest(text), signature, error)) fprintf(stderr, "%s\n", error.c_str());
    WriteText(server + "/release.sig", signature);
  };
  if (!os::MakeP256Key(secret, open_key, error)) fprintf(stderr, "%s\n", error.c_str());
  WriteText(server + "/keys.pem", open_key);
  const std::string list_path = server + "/release.list", sig = server + "/release.sig", keys = server + "/keys.pem";
  sign(list);
  fk_release* release = fk_release_open(list_path.c_str(), sig.c_str(), keys.c_str());
  if (!release) fprintf(stderr, "fk_release_open: %s\n", fk_last_error());
  char names[64];
  start = Clock::now();
  Check(fk_release_needed(release, app.c_str(), names, sizeof names), "fk_release_needed");
  const double first = Ms(Clock::now() - start);
  start = Clock::now();
  Check(fk_release_needed(release, app.c_str(), names, sizeof names), "fk_release_needed");
  const double again = Ms(Clock::now() - start);
  fk_release_close(release);
  printf("release of %d x %zu bytes, all installed: one SHA-256 pass %.1f ms; fk_release_needed %.1f ms the first "
         "time, %.2f x the pass (goal <= 1.2), %.1f ms again (goal <= 20 ms)%s\n",
         count, size, hash, first, first / hash, again, names[0] ? ", BUT SOMETHING NEEDED" : "");

  // The next release changes every file: what is needed, the downloads staged (moved in
  // from the same volume, each hashed against the list) and the commit, which takes the
  // old versions' hashes that fk_release_needed read.
  const std::string downloads = root + "/downloads";
  mkdir(downloads.c_str(), 0777);
  std::string next = "finisher release 1\nversion 3.0.0\n";
  for (int i = 0; i < count; ++i) {
    const std::string name = "module" + std::to_string(i) + ".dll";
    Fill(downloads + "/" + name, size, char('A' + i % 7));
    next += "file " + HashPass(downloads + "/" + name) + " " + std::to_string(size) + " " + name + "\n";
  }
  sign(next);
  release = fk_release_open(list_path.c_str(), sig.c_str(), keys.c_str());
  std::vector<char> all(size_t(count) * 16 + 1);
  start = Clock::now();
  Check(fk_release_needed(release, app.c_str(), all.data(), all.size()), "fk_release_needed");
  const double needed = Ms(Clock::now() - start);
  start = Clock::now();
  fk_update* update = fk_begin(app.c_str());
  bool ok = update && Check(fk_stage_release(update, release, downloads.c_str(), "2.0.0"), "fk_stage_release");
  const double stage = Ms(Clock::now() - start);
  start = Clock::now();
  ok = ok && Check(fk_commit(update), "fk_commit");
  const double commit = Ms(Clock::now() - start);
  fk_end(update);
  fk_release_close(release);
  printf("next release, all %d files new: fk_release_needed %.1f ms; downloads staged %.1f ms, committed %.1f ms "
         "(the old versions' hashes taken from fk_release_needed: no read)%s\n",
         count, needed, stage, commit, ok ? "" : ", BUT IT FAILED");
  for (int i = 0; ok && i < count; ++i) {
    const std::string target = app + "/module" + std::to_string(i) + ".dll";
    rename((target + ".~up").c_str(), target.c_str());
  }
  unlink((app + "/~finished.file").c_str());
  int outcome = -1;
  if (ok) fk_outcome(app.c_str(), &outcome, nullptr, 0);
  fk_forget(app.c_str());
  rmdir(downloads.c_str());

  std::string long_list = "finisher release 1\nversion 2.0.0\n";
  for (int i = 0; i < entries; ++i)
    long_list += "file " + HashPass(app + "/module0.dll") + " 50000 plugins/group" + std::to_string(i % 50) +
                 "/module" + std::to_string(i) + ".dll\n";
  sign(long_list);
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    start = Clock::now();
    release = fk_release_open(list_path.c_str(), sig.c_str(), keys.c_str());
    best = std::min(best, Ms(Clock::now() - start));
    if (!release) fprintf(stderr, "fk_release_open: %s\n", fk_last_error());
    fk_release_close(release);
  }
  printf("release list of %d entries (%zu bytes): fk_release_open with its signature checked %.1f ms, the best of 5 "
         "(goal <= 20 ms)\n", entries, long_list.size(), best);
  for (int i = 0; i < count; ++i) unlink((app + "/module" + std::to_string(i) + ".dll").c_str());
  for (const char* name : {"/~hashes.kit", "/~finisher.lock"}) unlink((app + name).c_str());
  for (const char* name : {"/release.list", "/release.sig", "/keys.pem"}) unlink((server + name).c_str());
  rmdir(app.c_str()), rmdir(server.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_mode = argc > 1 && std::string(argv[1]) == "--short";
  if (argc > 2 && std::string(argv[1]) == "--disk") {  // where a flush costs what a disk's does
    char* directory = realpath(argv[2], nullptr);  // the kit takes full paths
    if (!directory) return perror(argv[2]), 1;
    printf("kit, files in %s\n", directory);
    on_disk = true;
    std::vector<double> ratios;
    for (int round = 0; round < 5; ++round) ratios.push_back(Figures(directory, 2000, 50000));
    ReleaseFigures(directory, 2000, 50000, 10000);  // the release's staging flushes too
    free(directory);
    std::sort(ratios.begin(), ratios.end());
    printf("stage + commit, the median of 5 rounds: %.2f x (copy + hash) (goal <= 1.2)%s\n", ratios[2],
           ratios[0] < 0 ? ", BUT A ROUND FAILED" : "");
    return 0;
  }
  char pattern[] = "/dev/shm/finisher-kit-bench.XXXXXX";
  const std::string root = mkdtemp(pattern) ? pattern : "/tmp";
  printf("kit, files on tmpfs (%s)%s\n", root.c_str(), short_mode ? "; short mode" : "");
  Figures(root, 1, short_mode ? 30000000 : 300000000);
  Figures(root, short_mode ? 200 : 2000, 50000);
  Figures(root, 1, short_mode ? 30000000 : 300000000, true);
  ReleaseFigures(root, 2000, 50000, 10000);
  rmdir(root.c_str());
  return 0;
}
