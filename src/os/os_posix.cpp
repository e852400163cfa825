// POSIX stand-in for the Win32 calls, so the core runs and is tested natively.
#include "os/os.h"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

// Carries out the program's file, process, text-order and elevation calls with POSIX and Linux
// means. File work is reached through the table `file_calls`, which starts as a copy of
// `kSystemFileCalls`; the remaining functions are called directly. Simple file steps pass their
// outcome through one helper that keeps errno in the shared `last_error`, while block transfers
// return an `IoResult` and an error text. Files are recognised by device and inode rather than by
// path, and processes are held by a pidfd while they are watched or ended. Text order comes from a
// weight table built at start-up and read in two passes.
extern char** environ;

namespace os {

// Written only when a call fails: a success leaves the older value standing, so read it only right
// after a reported failure.
unsigned long last_error = 0;
unsigned busy_waited_ms = 0;
unsigned busy_budget_ms = ~0u;
const unsigned long kAccessDenied = EPERM;

std::string ErrorText(unsigned long error) { return std::strerror(int(error)); }
std::string HoldersOf(const std::string&) { return std::string(); }  // nothing locks a file here

namespace {

// Keeps errno of a call that failed, for the status.
Result Outcome(bool done) {
  // errno must be read before anything else runs, so callers pass the system call itself as the
  // argument.
  if (!done) last_error = unsigned(errno);
  return done ? Result::kDone : Result::kFailed;  // nothing locks a file here
}

Presence PosixProbeFile(const std::string& path, std::string* found_name) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (found_name) *found_name = path.substr(path.find_last_of('/') + 1);
    return S_ISDIR(st.st_mode) ? Presence::kDirectory : Presence::kPresent;
  }
  // Only these say the name is not there. Any other error leaves it open, a path
  // too long to look up included: such a path can still exist.
  const bool absent = errno == ENOENT || errno == ENOTDIR;
  // A link whose file is not there yet (one staged before its file is swapped in) is
  // a name that is there all the same.
  if (errno == ENOENT && lstat(path.c_str(), &st) == 0) {
    if (found_name) *found_name = path.substr(path.find_last_of('/') + 1);
    return Presence::kPresent;
  }
  return absent ? Presence::kAbsent : Presence::kUnknown;
}

// Write bits do not stop a rename or a delete here: there is no attribute to clear.
bool PosixIsReadOnly(const std::string&) { return false; }
Result PosixClearReadOnly(const std::string&) { return Result::kDone; }

Result PosixLinkFile(const std::string& existing, const std::string& link_name) {
  return Outcome(link(existing.c_str(), link_name.c_str()) == 0);
}

Result PosixRenameFile(const std::string& from, const std::string& to) {
  // Plain `rename` would silently overwrite `to`. With this flag the kernel refuses an existing
  // name in the same step, leaving no gap between a check and the move.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Result::kDone;
  if (errno != EINVAL && errno != ENOSYS) return Result::kFailed;
  // A file system without RENAME_NOREPLACE: link refuses an existing name too.
  if (link(from.c_str(), to.c_str()) != 0) return Result::kFailed;
  // The link comes first and the unlink second, so the file has at least one name at every moment;
  // in between it has both.
  if (unlink(from.c_str()) == 0) return Result::kDone;
  unlink(to.c_str());  // the old name stays: take the new one back
  return Result::kFailed;
}

// `rename` swaps the name in one step, so others see either the old file or the new one. Both
// paths must be on the same file system.
Result PosixReplaceFile(const std::string& from, const std::string& to) {
  return Outcome(rename(from.c_str(), to.c_str()) == 0);
}

// Inode numbers are unique only within one device, so both fields must match. A path that cannot
// be looked up equals nothing, not even itself.
bool PosixSameFile(const std::string& a, const std::string& b) {
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

Result PosixRemoveFile(const std::string& path) { return Outcome(unlink(path.c_str()) == 0); }
Result PosixRemoveDirectory(const std::string& path) { return Outcome(rmdir(path.c_str()) == 0); }

constexpr std::size_t kBlockSize = 1 << 20;

IoResult PosixReadBlocks(const std::string& path, const BlockSink& sink, std::string& error) {
  // A FIFO or a device in a file's place is refused, never waited on for ever.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return error = ErrorText(errno), IoResult::kOpenFailed;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return error = ErrorText(EINVAL), IoResult::kOpenFailed;
  }
  std::vector<char> buffer(kBlockSize);
  ssize_t got;
  bool going = true;
  while (going && (got = read(fd, buffer.data(), buffer.size())) > 0) going = sink(buffer.data(), std::size_t(got));
  const int read_error = errno;
  close(fd);
  if (!going) return IoResult::kStopped;
  if (got < 0) return error = ErrorText(read_error), IoResult::kTransferFailed;
  return IoResult::kOk;
}

// The comma expression appends and then yields true, so the read never stops early. After a failed
// transfer `data` holds the part read so far.
IoResult PosixReadFile(const std::string& path, std::string& data, std::string& error) {
  data.clear();
  return PosixReadBlocks(path, [&](const char* block, std::size_t size) { return data.append(block, size), true; }, error);
}

// `write` may take less than it was offered: if 300 of 1000 bytes go out, the pointer moves on by
// 300 and the loop offers the other 700. Zero bytes succeed without a call.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put <= 0) return false;
    data += put, size -= std::size_t(put);
  }
  return true;
}

// Flushes (unless told not to) and closes `fd`; on any failure removes `path` when
// `remove` says so.
IoResult Finish(int fd, bool written, const std::string& path, bool remove, std::string& error, bool flush = true) {
  const int write_error = !written ? errno : !flush || fsync(fd) == 0 ? 0 : errno;
  if (close(fd) != 0 || !written || write_error != 0) {
    if (remove) unlink(path.c_str());
    error = ErrorText(write_error);
    return IoResult::kTransferFailed;
  }
  return IoResult::kOk;
}

// Opening cuts an existing file to nothing, so its old content is gone even when the write fails;
// `Finish` then removes the name as well.
IoResult PosixWriteFile(const std::string& path, const std::string& data, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return error = ErrorText(errno), IoResult::kOpenFailed;
  return Finish(fd, WriteAll(fd, data.data(), data.size()), path, true, error);
}

// Copies by letting `PosixReadBlocks` drive the loop, with `sink` seeing each block after it is
// written. The target is opened before the source, so a source that cannot be opened still costs
// whatever stood at `to`.
IoResult PosixCopyFile(const std::string& from, const std::string& to, const BlockSink& sink, std::string& error) {
  const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return error = ErrorText(errno), IoResult::kOpenFailed;
  // Tells a failed write from a stop asked for by `sink`: both make the lambda return false, and
  // both come back as kStopped.
  bool written = true;
  const IoResult read = PosixReadBlocks(from, [&](const char* block, std::size_t size) {
    written = WriteAll(fd, block, size);
    return written && sink(block, size);
  }, error);
  if (read == IoResult::kStopped && !written) return Finish(fd, false, to, true, error);
  // A read error or a stop by `sink` leaves a partial copy, which is removed. `error` already
  // holds the reader's text, if there is one.
  if (read != IoResult::kOk) {
    close(fd);
    unlink(to.c_str());
    return read;
  }
  return Finish(fd, written, to, true, error);
}

IoResult PosixAppendFile(const std::string& path, const std::string& data, bool flush, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return error = ErrorText(errno), IoResult::kOpenFailed;
  return Finish(fd, WriteAll(fd, data.data(), data.size()), path, false, error, flush);
}

Result PosixMakeDirectory(const std::string& path) { return Outcome(mkdir(path.c_str(), 0777) == 0); }

// fsync takes a descriptor open for reading: a download without write permission is
// flushed all the same.
Result PosixFlushFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Result::kFailed;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return Outcome(flushed);
}

// Primary weights of the Windows word sort for ASCII, lowest first, case folded.
// Hyphen, apostrophe and control characters have none: they only break ties.
constexpr char kPrimaryOrder[] =
    " \t\n\v\f\r!\"#$%&()*,./:;?@[\\]^_`{|}~+<=>0123456789abcdefghijklmnopqrstuvwxyz";

// Maps a byte to its 1-based place in `kPrimaryOrder`; 0 means no primary weight. 'a' stands at
// index 46, so both 'a' and 'A' weigh 47, while byte 0x80 weighs 0x180, above every ASCII
// character.
struct PrimaryWeights {
  int of[256] = {};
  PrimaryWeights() {
    for (int c = 0x80; c < 0x100; ++c) of[c] = 0x100 + c;  // after all of ASCII, by value
    for (int i = 0; kPrimaryOrder[i]; ++i) {
      const unsigned char c = static_cast<unsigned char>(kPrimaryOrder[i]);
      of[c] = i + 1;
      if (c >= 'a' && c <= 'z') of[c - 32] = i + 1;
    }
  }
};

const PrimaryWeights kWeights;

int PrimaryWeight(unsigned char c) { return kWeights.of[c]; }

// Orders the characters without a primary weight: control characters by value, then 0x7F, the
// apostrophe and last the hyphen. The special weights start at 0x100 to stay clear of all byte
// values.
int TieWeight(unsigned char c) {
  if (c == '-') return 0x102;
  if (c == '\'') return 0x101;
  return c == 0x7F ? 0x100 : c;
}

int Sign(int value) { return (value > 0) - (value < 0); }

// Walks both texts from `start` over the characters with (kPrimary) or without a
// primary weight; an earlier tie character outranks a later one, as in the Windows
// sort key.
template <bool kPrimary>
int ComparePass(const std::string& a, const std::string& b, size_t start) {
  size_t i = start, j = start;
  // Moves past the characters that belong to the other pass, so `i` and `j` can drift apart: in
  // "co-op" against "coop" the primary pass compares the second 'o' at index 3 with the one at
  // index 2.
  auto skip = [](const std::string& s, size_t& k) {
    while (k < s.size() && (PrimaryWeight(static_cast<unsigned char>(s[k])) != 0) != kPrimary) ++k;
  };
  for (;; ++i, ++j) {
    skip(a, i);
    skip(b, j);
    // When either text runs out, the one with characters left is the greater; if both end together
    // the pass finds them equal.
    if (i == a.size() || j == b.size()) return Sign(int(i < a.size()) - int(j < b.size()));
    // In the tie pass the position counts before the character: "a-bc" has its hyphen at 1 and
    // "ab-c" at 2, so "a-bc" sorts after "ab-c".
    if (!kPrimary && i != j) return i < j ? 1 : -1;
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    const int d = kPrimary ? PrimaryWeight(x) - PrimaryWeight(y) : TieWeight(x) - TieWeight(y);
    if (d != 0) return Sign(d);
  }
}

void PosixPause(unsigned ms) {
  // Splits the time because nanoseconds must stay below one second: 2500 ms becomes 2 s and
  // 500000000 ns.
  struct timespec left = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // A signal cuts the sleep short and `nanosleep` stores the rest in `left`, so the next round
  // sleeps only what remains.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

const FileCalls kSystemFileCalls = {
    PosixProbeFile,   PosixIsReadOnly,   PosixClearReadOnly,   PosixLinkFile,
    PosixRenameFile,  PosixReplaceFile,  PosixSameFile,        PosixRemoveFile,
    PosixRemoveDirectory, PosixReadFile, PosixWriteFile,       PosixReadBlocks,
    PosixCopyFile,    PosixAppendFile,   PosixMakeDirectory,   PosixFlushFile,
    PosixPause,       nullptr};  // nothing locks a file here
FileCalls file_calls = kSystemFileCalls;

// Where two texts first differ; eight bytes at a time, since sorted lines of a
// manifest share long prefixes.
size_t CommonPrefix(const std::string& a, const std::string& b) {
  // With sizes 20 and 18 and a first difference at 13, the block at 0 is equal, the block at 8
  // differs and ends the loop, and the byte loop walks from 8 to 13. `i + 8 <= n` keeps each block
  // inside both texts.
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (std::uint64_t x, y; i + 8 <= n; i += 8) {
    // `memcpy` reads the eight bytes without needing the text to be aligned for a 64-bit load.
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& entries) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry's own type, as the listing tells it: a link to a directory is not one
    // (it may lead back up). Only a file system that does not tell is asked.
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      directory = lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirectoryEntry{name, directory});
  }
  closedir(dir);
  return true;
}

int CompareText(const std::string& a, const std::string& b) {
  // Equal bytes at equal places weigh alike in both passes: start where they differ.
  const size_t start = CommonPrefix(a, b);
  // Ties are looked at only when all primary weights agree. Texts that differ in letter case
  // alone, such as "Abc" and "abc", pass both rounds and compare as 0.
  const int primary = ComparePass<true>(a, b, start);
  return primary != 0 ? primary : ComparePass<false>(a, b, start);
}

// Returns indexes and leaves the texts in place: {"b", "A", "c"} gives {1, 0, 2}. `std::sort` is
// not stable, so texts that compare as 0 may come out in either order.
std::vector<std::size_t> SortOrder(const std::vector<std::string>& texts) {
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return CompareText(texts[a], texts[b]) < 0; });
  return order;
}

// Names differ by case here, so bytes are compared. `NameKey` must follow the same rule: equal
// names give equal keys, and different names different ones.
bool SameName(std::string_view a, std::string_view b) { return a == b; }
std::string NameKey(const std::string& name) { return name; }

bool IsFullPath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string ExtendedPathForm(const std::string& full_path) { return full_path; }  // no limit to lift

std::string FromAnsiCodePage(std::string text) { return text; }  // UTF-8 already

// As the system's full-path form elsewhere: "." and ".." resolved by the text alone,
// links kept.
std::string ExpandFileName(const std::string& path) {
  char cwd[PATH_MAX];
  // A relative path is put behind the current directory; if that cannot be had, the path goes back
  // unchanged by the next line.
  const std::string full = !path.empty() && path[0] == '/' ? path : getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
  if (full.empty() || full[0] != '/') return full;
  std::vector<std::string> names;
  for (std::size_t at = 1; at <= full.size();) {
    // Without a further slash `find` gives npos, which `min` turns into the end of the text; `at`
    // then passes the size and the loop ends.
    const std::size_t end = std::min(full.find('/', at), full.size());
    const std::string name = full.substr(at, end - at);
    if (name == "..") {
      // A ".." at the root has nothing to take away and is dropped, so "/../a" becomes "/a".
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    at = end + 1;
  }
  std::string expanded;
  for (const std::string& name : names) expanded += "/" + name;
  // A final slash is kept and an empty result becomes the root: "/a/./b/../c/" gives "/a/c/", and
  // "/.." gives "/".
  if (expanded.empty() || full.back() == '/') expanded += "/";
  return expanded;
}

// No window natively: a run tells nothing on the screen.
void OpenStatusWindow(const std::string&, unsigned) {}
void SetStatus(const std::string&, unsigned, unsigned, bool) {}
void CloseStatusWindow() {}

unsigned long OwnProcessId() { return static_cast<unsigned long>(getpid()); }

std::string OwnStart() {
  std::string stat, error, ticks;
  // The 22nd field, after the command's ")": the one field that may hold blanks.
  if (PosixReadFile("/proc/self/stat", stat, error) == IoResult::kOk) {
    const std::size_t close = stat.rfind(')');
    std::size_t at = close == std::string::npos ? std::string::npos : close + 2;
    for (int field = 3; at != std::string::npos && at < stat.size() && field < 22; ++field) {
      at = stat.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at != std::string::npos && at < stat.size()) ticks = stat.substr(at, stat.find(' ', at) - at);
  }
  // Ticks are coarse (10 ms): the PID namespace tells apart two quick starts that are
  // pid 1 of namespaces of their own.
  char space[64] = "";
  const ssize_t n = readlink("/proc/self/ns/pid", space, sizeof space - 1);
  const std::string ns = n > 0 ? std::string(space, std::size_t(n)) : std::string();
  return std::to_string(getpid()) + "." + ticks + (ns.empty() ? "" : "." + ns.substr(ns.find('[') + 1, ns.size() - ns.find('[') - 2));
}

std::string ModuleFileName() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // `readlink` adds no terminating zero, so the text is built from the returned length.
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

const char* RawCommandLine() { return nullptr; }

bool FileSize(const std::string& path, unsigned long long& size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  size = static_cast<unsigned long long>(st.st_size);
  return true;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Copies the link's text, not what it leads to: a relative target stays relative and is then read
// from the new place. `symlink` refuses a name that exists, and a path that is no link fails at
// `readlink`.
bool CopyLink(const std::string& link, const std::string& path) {
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return false;
  target[size_t(n)] = '\0';
  return symlink(target.data(), path.c_str()) == 0;
}

IoResult AppendBlocks(const std::string& path, bool truncate, const std::function<bool(const BlockWriter&)>& fill,
                      std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
  if (fd < 0) return error = std::strerror(errno), IoResult::kOpenFailed;
  int failure = 0;
  const BlockWriter writer = [&](const char* data, std::size_t size) {
    if (!data && ftruncate(fd, 0) != 0) return failure = errno, false;  // appends go on from 0
    while (size > 0) {
      const ssize_t put = write(fd, data, size);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return failure = errno ? errno : EIO, false;
      data += put, size -= size_t(put);
    }
    return true;
  };
  const bool filled = fill(writer);
  if (close(fd) != 0 && !failure) failure = errno;
  if (failure) return error = std::strerror(failure), IoResult::kTransferFailed;
  return filled ? IoResult::kOk : IoResult::kStopped;
}

bool ReadLink(const std::string& path, std::string& text) {
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n <= 0 || size_t(n) >= target.size()) return false;
  text.assign(target.data(), size_t(n));
  return true;
}

bool MakeLink(const std::string& text, const std::string& path) {
  return Outcome(symlink(text.c_str(), path.c_str()) == 0) == Result::kDone;
}

void SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool ReadHead(const std::string& path, std::size_t size, std::string& head) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  head.assign(size, '\0');
  const ssize_t got = read(fd, &head[0], size);
  close(fd);
  if (got < 0) return false;
  // A file shorter than `size` gives a shorter head, so a two-byte file can never equal a
  // four-byte signature.
  head.resize(size_t(got));
  return true;
}

namespace {

bool MapOpened(int fd, unsigned long long size, bool writable, MappedFile& view, std::string& error) {
  view = MappedFile();
  view.file = fd, view.size = size, view.writable = writable;
  if (size > std::numeric_limits<std::size_t>::max()) {
    error = "too large to map in this process";
    return UnmapFile(view), false;
  }
  if (size == 0) return true;
  void* data = mmap(nullptr, std::size_t(size), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    error = std::strerror(errno);
    return UnmapFile(view), false;
  }
  view.data = static_cast<char*>(data);
  return true;
}

}  // namespace

bool MapFileForReading(const std::string& path, MappedFile& view, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = fd < 0 ? std::strerror(errno) : "not a plain file";
    if (fd >= 0) close(fd);
    return false;
  }
  return MapOpened(fd, static_cast<unsigned long long>(status.st_size), false, view, error);
}

bool MapNewFile(const std::string& path, unsigned long long size, MappedFile& view, std::string& error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return error = std::strerror(errno), false;
  // The room taken now: a write through the view to a page the disk has no room for
  // would end the process.
  const int reserved = size > 0 && size <= static_cast<unsigned long long>(std::numeric_limits<off_t>::max())
                           ? posix_fallocate(fd, 0, off_t(size))
                           : 0;
  if (reserved != 0) {
    error = std::strerror(reserved);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  return MapOpened(fd, size, true, view, error);
}

void UnmapFile(MappedFile& view) {
  if (view.data) munmap(view.data, std::size_t(view.size));
  if (view.file >= 0) close(int(view.file));
  view = MappedFile();
}

bool FreeSpace(const std::string& path, unsigned long long& bytes) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return false;
  // `f_bavail` counts the blocks open to ordinary users, in units of `f_frsize`: 1000 blocks of
  // 4096 bytes make 4096000.
  bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  return true;
}

namespace {

bool Stamp(const struct stat& st, FileStamp& stamp) {
  stamp.size = static_cast<unsigned long long>(st.st_size);
  stamp.modified = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                   static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  stamp.id.volume = st.st_dev, stamp.id.index = st.st_ino;
  stamp.links = static_cast<unsigned long>(st.st_nlink);
  stamp.link = S_ISLNK(st.st_mode);
  return true;
}

}  // namespace

bool StampFile(const std::string& path, FileStamp& stamp) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && Stamp(st, stamp);
}

bool StampName(const std::string& path, FileStamp& stamp) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && Stamp(st, stamp);
}

// An index of 0 counts as no identity, and `id` is written only on success.
bool IdentifyFile(const std::string& path, FileId& id) {
  FileStamp stamp;
  if (!StampFile(path, stamp) || stamp.id.index == 0) return false;
  id = stamp.id;
  return true;
}

bool AreTwoNames(const std::string& a, const std::string& b) {
  FileStamp x, y;  // the names themselves: two symbolic links to one file are two files
  return StampName(a, x) && StampName(b, y) && x.id == y.id && x.id.index != 0 && x.links >= 2;
}

namespace {

// The image and the program compared by identity: /proc/PID/exe leads to the image's
// file even when it was named through another path.
bool IsExecutableOf(int pid, const std::string& program) {
  FileId image, file;
  return IdentifyFile("/proc/" + std::to_string(pid) + "/exe", image) && IdentifyFile(program, file) &&
         image == file;
}

// Waits for the process held by `pidfd` to end: it becomes readable then (a zombie has
// closed its files too).
void AwaitEnd(int pidfd, unsigned wait_ms) {
  struct pollfd ready = {pidfd, POLLIN, 0};
  poll(&ready, 1, int(wait_ms));
}

}  // namespace

// Signals only a process that still runs and whose image is `program`. After SIGKILL it waits up
// to `wait_ms`, but kEnded is returned even if that time runs out first.
Ending EndProcess(int pid, const std::string& program, unsigned wait_ms) {
  // Hold the process by a pidfd, so a reused id cannot redirect the signal.
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return Ending::kNotRunning;
  struct pollfd ended = {pidfd, POLLIN, 0};
  Ending ending = Ending::kNotRunning;
  // A poll without waiting returns 0 while the process runs, since its pidfd becomes readable only
  // at the end.
  if (poll(&ended, 1, 0) == 0) {
    ending = JudgeEnding(0, true, false, IsExecutableOf(pid, program));
    if (ending == Ending::kEnded && syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0)
      ending = JudgeEnding(static_cast<unsigned long>(errno), true, false, true);
  }
  if (ending == Ending::kEnded) AwaitEnd(pidfd, wait_ms);
  close(pidfd);
  return ending;
}

bool AwaitProcessEnd(int pid, unsigned wait_ms) {
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (JudgeUnopened(static_cast<unsigned long>(errno))) return true;
    // Spends the whole wait, so that a caller polling in a loop does not spin on a process it
    // cannot watch.
    PosixPause(wait_ms);  // there, and not ours to watch: it counts as running
    return false;
  }
  AwaitEnd(pidfd, wait_ms);
  struct pollfd ended = {pidfd, POLLIN, 0};
  // `AwaitEnd` does not say why it returned, so a second poll tells an end from a wait that ran
  // out.
  const bool gone = poll(&ended, 1, 0) > 0;
  close(pidfd);
  return gone;
}

bool JudgeUnopened(unsigned long open_error) { return open_error == ESRCH; }

const unsigned long kTimedOut = ETIMEDOUT;

void Pause(unsigned ms) { PosixPause(ms); }

bool StartProgram(const std::string& path, const std::vector<std::string>& arguments, int* pid) {
  return StartProcess(path, arguments, pid);
}

// Each argument counts with its terminating zero: 131071 characters are the longest that pass.
// Eight of those fill the total of 1048576 bytes exactly, so even an empty ninth is refused.
bool ArgumentsFit(const std::vector<std::string>& arguments) {
  std::size_t bytes = 0;
  for (const std::string& argument : arguments) {
    if (argument.size() + 1 > (128u << 10)) return false;
    bytes += argument.size() + 1;
  }
  return bytes <= (1u << 20);
}

bool ProcessRunning(int pid) {
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  struct pollfd ended = {pidfd, POLLIN, 0};
  const bool running = poll(&ended, 1, 0) == 0;
  close(pidfd);
  return running;
}

std::vector<RunningImage> ProcessesRunning(const std::vector<std::string>& files, bool) {
  // The images of the other processes, by last name: a file can be one only under that
  // name, so only such files are looked at to compare identities.
  std::multimap<std::string, std::pair<int, FileId>> images;
  std::vector<DirectoryEntry> processes;
  if (!ListDirectory("/proc", processes)) return {};
  for (const DirectoryEntry& entry : processes) {
    if (entry.name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(entry.name.c_str());
    const std::string exe = "/proc/" + entry.name + "/exe";
    char target[PATH_MAX];
    const ssize_t n = readlink(exe.c_str(), target, sizeof target);
    FileId image;
    if (pid == getpid() || n <= 0 || !IdentifyFile(exe, image)) continue;
    const std::string path(target, size_t(n));
    images.emplace(path.substr(path.find_last_of('/') + 1), std::make_pair(pid, image));
  }
  std::vector<RunningImage> running;
  for (const std::string& file : files) {
    const auto range = images.equal_range(file.substr(file.find_last_of('/') + 1));
    FileId id;
    if (range.first == range.second || !IdentifyFile(file, id)) continue;
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.second == id) running.push_back(RunningImage{it->second.first, file});
  }
  return running;
}

// Starts the program detached: its three standard streams go to /dev/null, and it gets a session
// of its own, away from our terminal's signals. `program` is taken as a path, without a PATH
// search, and `pid` is written only on success.
bool StartProcess(const std::string& program, const std::vector<std::string>& arguments, int* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // `argv` points into `program` and `arguments`, which must stay unchanged until the spawn
  // returns; the list has to end with a null pointer.
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child;
  const int error = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  const bool started = error == 0;
  if (started && pid) *pid = int(child);
  // `posix_spawn` returns its error and need not set errno.
  if (!started) last_error = static_cast<unsigned long>(error);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

void ClearFileAttributes(const std::string&) {}

void CopyFileMode(const std::string& from, const std::string& to) {
  struct stat st, now;
  if (stat(from.c_str(), &st) != 0) return;
  // A change of mode is one more change for the journal: none where it is the same.
  if (stat(to.c_str(), &now) == 0 && (now.st_mode & 07777) == (st.st_mode & 07777)) return;
  chmod(to.c_str(), st.st_mode & 07777);
}  // deleting needs no file attribute here

void MakeRunnable(const std::string& path) {
  struct stat st;
  // Whoever may read may also run: the read bits moved down by two are the execute bits, so 0640
  // adds 0110 and becomes 0750.
  if (stat(path.c_str(), &st) == 0) chmod(path.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
}

bool HasRunBit(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

bool IsPlatformProgram(const std::string& path) {
  std::string head;
  // The literal is split because "\x7fE" would be read as one longer hex escape.
  return ReadHead(path, 4, head) && head == "\x7f" "ELF";
}

bool IsRunnableProgram(const std::string& path) {
  struct stat st;
  std::string head;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && ReadHead(path, 4, head) &&
         (head == "\x7f" "ELF" || head.rfind("#!", 0) == 0);
}

const unsigned long kNotAProgram = ENOEXEC;

// A running program can be unlinked here, so no interpreter has to wait for our end.
void StartScript(const std::string& script, const std::string& executable, const std::string&) {
  unlink(executable.c_str());
  unlink(script.c_str());
}

bool ToOemCodePage(const std::string& text, std::string& oem) {
  oem = text;  // no interpreter reads the script here
  return true;
}

std::string ShortFileName(const std::string&) { return std::string(); }
std::string InterpreterPathForm(const std::string& path) { return path; }
bool FitsInterpreter(const std::string&) { return true; }
std::string PauseCommand() { return "sleep 1"; }

void LoadFromSystemOnly() {}
bool WritesAreVirtualized(const std::string&) { return false; }

void ShowError(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

bool IsNoSpace(unsigned long error) { return error == ENOSPC; }

bool CanWriteDirectory(const std::string& directory) {
  struct stat status;
  if (access(directory.c_str(), W_OK | X_OK) != 0 || stat(directory.c_str(), &status) != 0) return false;
  // Sticky: only the owner of a file (or of the directory) may rename or delete it,
  // and the swaps rename files an installer made.
  return !(status.st_mode & S_ISVTX) || status.st_uid == geteuid() || geteuid() == 0;
}

namespace {
bool stand_in_ignored = false;
}  // namespace

void IgnoreStandIn() { stand_in_ignored = true; }

bool NeedsElevation(const std::string& directory) {
  const char* stand_in = stand_in_ignored ? nullptr : std::getenv("FINISHER_TEST_UNWRITABLE");
  if (stand_in && *stand_in && ResolvedPath(stand_in) == ResolvedPath(directory)) return true;
  return !CanWriteDirectory(directory);
}

namespace {

// Whether `name` would start as posix_spawnp finds it: a path, or a name on PATH.
bool FindsCommand(const std::string& name) {
  auto runnable = [](const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name);
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/bin:/usr/bin";
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = rest.find(':', at);
    if (end == std::string::npos) end = rest.size();
    const std::string folder = end > at ? rest.substr(at, end - at) : ".";
    if (runnable(folder + "/" + name)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

ElevationPlan PlanElevation(const std::string& directory) {
  if (!NeedsElevation(directory)) return ElevationPlan::kNone;
  struct statvfs volume;
  if (statvfs(directory.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY)) return ElevationPlan::kUnavailable;
  const std::vector<std::string> command = ElevationCommand(std::getenv("FINISHER_ELEVATE"), "", {});
  return FindsCommand(command.front()) ? ElevationPlan::kConsent : ElevationPlan::kUnavailable;
}

unsigned ConsentWaitMs(unsigned standard) {
  const char* set = std::getenv("FINISHER_TEST_CONSENT_MS");
  const std::string text = set ? set : "";
  return !text.empty() && text.size() < 9 && text.find_first_not_of("0123456789") == std::string::npos
             ? unsigned(std::stoul(text))
             : standard;
}

std::string UserStagingRoot() {
  // A relative or empty value is passed over, first for XDG_CACHE_HOME and then for HOME. An empty
  // result means that neither names a full path.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::string(cache) + "/finisher";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/finisher";
  return std::string();
}

// Cuts `setting` at spaces and tabs, with no quoting, and puts the program and its arguments
// behind it: "sudo -n" gives "sudo", "-n", program, arguments. A null or blank setting falls back
// to pkexec.
std::vector<std::string> ElevationCommand(const char* setting, const std::string& program,
                                          const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  for (const char* p = setting ? setting : ""; *p;) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    // Blanks at the end of the setting lead to an empty word here, which must not become an
    // argument.
    if (p > start) command.emplace_back(start, p);
  }
  if (command.empty()) command.push_back("pkexec");
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

namespace {

// The last line of `all`, at most 512 bytes of it.
std::string LastLineOf(const std::string& all) {
  const std::size_t end = all.find_last_not_of("\r\n");
  if (end == std::string::npos) return std::string();
  const std::size_t begin = all.find_last_of('\n', end), first = begin == std::string::npos ? 0 : begin + 1;
  return all.substr(first, end + 1 - first).substr(0, 512);
}

// An elevation command at work, and what it wrote to its standard error so far.
struct ElevatedChild {
  pid_t pid;
  int fd;  // the read end of its standard error, not blocking
  std::string said;
};

// Takes what the child wrote since the last look; the tail alone is kept.
void DrainSaid(ElevatedChild& child) {
  char block[4096];
  for (;;) {
    const ssize_t got = read(child.fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    child.said.append(block, std::size_t(got));
    if (child.said.size() > 65536) child.said.erase(0, child.said.size() - 4096);
  }
}

}  // namespace

long long StartElevated(const std::string& program, const std::vector<std::string>& arguments) {
  const std::vector<std::string> command = ElevationCommand(std::getenv("FINISHER_ELEVATE"), program, arguments);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // Its standard error comes to us: the prefix's refusal, or the elevated run's own words.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    last_error = static_cast<unsigned long>(errno);
    return 0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (error != 0) {
    close(pipe_fds[0]);
    last_error = static_cast<unsigned long>(error);
    return 0;
  }
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  return reinterpret_cast<long long>(new ElevatedChild{pid, pipe_fds[0], std::string()});
}

bool AwaitElevated(long long run, unsigned wait_ms, Elevation& elevation, unsigned long& exit_code, std::string& said) {
  ElevatedChild& child = *reinterpret_cast<ElevatedChild*>(run);
  int status = 0;
  for (unsigned waited = 0;; waited += 20) {
    DrainSaid(child);
    const pid_t ended = waitpid(child.pid, &status, WNOHANG);
    if (ended == child.pid || (ended < 0 && errno != EINTR)) break;
    if (wait_ms != kWaitForever && waited >= wait_ms) return false;
    PosixPause(20);
  }
  DrainSaid(child);
  // A prefix that fails (a password asked without a terminal, a dismissed prompt) says
  // so by its exit code and its standard error, as a run that ended by a signal does.
  exit_code = WIFEXITED(status) ? static_cast<unsigned long>(WEXITSTATUS(status)) : 128ul + WTERMSIG(status);
  said = LastLineOf(child.said);
  elevation = Elevation::kRan;
  close(child.fd);
  delete &child;
  return true;
}

void LeaveElevated(long long run) {
  ElevatedChild* child = reinterpret_cast<ElevatedChild*>(run);
  close(child->fd);  // its later words go nowhere (it ignores the broken pipe); it is not ended
  delete child;
}

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

bool IsPlainFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void LimitFileMode(const std::string& path) {
  struct stat st;
  // Takes write access from group and others and clears the set-id and sticky bits, adding
  // nothing: 0777 becomes 0755, 0664 becomes 0644.
  if (stat(path.c_str(), &st) == 0) chmod(path.c_str(), st.st_mode & 0755);
}

bool IsLocalFullPath(const std::string& path) { return IsFullPath(path); }

// Returns 0 when no lock was had: `failure` then holds the error, or stays 0 if another holder
// simply outlasted the wait.
long long LockDirectory(const std::string& directory, unsigned wait_ms, unsigned long* failure) {
  if (failure) *failure = 0;
  // The lock belongs to the open descriptor, so close-on-exec matters: a started program that
  // inherited it would keep the directory locked after we let go.
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (failure) *failure = static_cast<unsigned long>(errno);
    return 0;
  }
  for (unsigned waited = 0;; waited += 20) {
    // The descriptor is returned plus one, so that descriptor 0 is not mistaken for a failure;
    // `UnlockDirectory` takes the one off again.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd + 1LL;
    if (errno != EWOULDBLOCK) {
      if (failure) *failure = static_cast<unsigned long>(errno);
      break;
    }
    // Checked after the attempt, so a wait of 0 still tries once. A wait of 50 tries at 0, 20, 40
    // and 60 ms.
    if (waited >= wait_ms) break;
    PosixPause(20);
  }
  close(fd);
  return 0;
}

void UnlockDirectory(long long lock) {
  if (lock) close(int(lock - 1));  // closing the last descriptor releases the flock
}

}  // namespace os
