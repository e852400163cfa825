// The privileged run's guards, natively: what sudo or pkexec started, the application
// directory that root alone can change, and the user's staging read through
// descriptors, each opened without following a link and checked through itself.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/os.h"

namespace os {

namespace {

// Upper limit of one read, so ReadUserFile's memory use does not grow with the file.
constexpr std::size_t kBlock = 1 << 16;

// Takes the whole text as one decimal number: "1000" gives 1000, "1000x" is refused because `end`
// stops at the "x". A refusal leaves `uid` untouched, so AskingUser can go on to its next source.
bool ParseUid(const char* text, unsigned long& uid) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoul tells an overflow through errno alone, and a value left from an earlier call would
  // refuse a good number.
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  // strtoul accepts a minus sign and wraps, so "-1" would come out as the largest value without an
  // error.
  if (errno || *end || text[0] == '-') return false;
  uid = value;
  return true;
}

// The names of a path, "." and empty ones left out; false for "..", which could leave
// the place the walk pins.
bool SplitNames(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  // For "/opt/" the rounds give "", "opt" and "", of which only "opt" is kept; "/" alone gives no
  // names but still succeeds.
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    if (name == "..") return false;
    if (!name.empty() && name != ".") names.push_back(name);
    at = end + 1;
  }
  return true;
}

std::string Why(const std::string& what, const std::string& path, int error) {
  return what + " \"" + path + "\"" + (error ? std::string(". ") + std::strerror(error) : std::string());
}

// Opens each directory of `names` below `from` without following a link; the last
// descriptor, or -1 with `failed` at the name that failed. `check` judges each.
template <typename Check>
int WalkDirectories(int from, const std::vector<std::string>& names, std::size_t count, Check check,
                    std::size_t& failed, int& error) {
  // The walk closes each descriptor it steps from, so it starts on a duplicate and `from` stays
  // the caller's. With a count of 0 that duplicate is the result.
  int fd = dup(from);
  for (std::size_t i = 0; fd >= 0 && i < count; ++i) {
    // O_NOFOLLOW covers only the last name of a path. Opening one name at a time, relative to the
    // directory already held, makes it cover all of them.
    const int next = openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Saved before close, which may overwrite errno.
    error = errno;
    close(fd);
    fd = next;
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !check(st))) {
      close(fd);
      fd = -1;
      // Zero marks a directory that opened but was turned down; HoldProtectedDirectory words that
      // differently from a failed open.
      error = 0;
    }
    if (fd < 0) failed = i;
  }
  return fd;
}

}  // namespace

// Decides from its arguments alone. With neither variable set and both ids 0, a plain root login,
// it gives false; SUDO_UID "1000" gives true even though both ids are 0.
bool JudgeRunsElevated(const char* sudo_uid, const char* pkexec_uid, unsigned long real_uid,
                       unsigned long effective_uid) {
  return (sudo_uid && *sudo_uid) || (pkexec_uid && *pkexec_uid) || real_uid != effective_uid;
}

bool RunsElevated() {
  return JudgeRunsElevated(std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID"), getuid(), geteuid());
}

// SUDO_UID goes before PKEXEC_UID. A value ParseUid refuses, such as "abc", counts as absent, and
// the real user id is the last resort.
bool AskingUser(unsigned long& uid) {
  if (ParseUid(std::getenv("SUDO_UID"), uid) || ParseUid(std::getenv("PKEXEC_UID"), uid)) return true;
  uid = getuid();
  return true;
}

std::string OwnUser() { return std::to_string(static_cast<unsigned long>(getuid())); }

std::string AskingUserName() {
  unsigned long uid = 0;
  return AskingUser(uid) ? std::to_string(uid) : std::string();
}

// Returns the directory's descriptor plus one, because descriptor 0 is valid and 0 must mean
// failure. The caller owns it until ReleaseProtectedDirectory. The first of `names` has to be the
// running program.
long long HoldProtectedDirectory(const std::string& directory, const std::vector<std::string>& names,
                                 std::string& why) {
  std::vector<std::string> parts;
  if (directory.empty() || directory[0] != '/' || !SplitNames(directory, parts))
    return why = Why("Not a full path without \"..\":", directory, 0), 0;
  const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  // Judged here because WalkDirectories checks only what lies below its start.
  if (root < 0 || fstat(root, &st) != 0 || !JudgeProtectedMode(st.st_uid, st.st_mode)) {
    if (root >= 0) close(root);
    return why = "The root directory can be changed by others than root", 0;
  }
  std::size_t failed = 0;
  int error = 0;
  // Every directory on the way is judged, not just the last: whoever can write to /opt could
  // rename /opt/app and put another in its place.
  const int fd = WalkDirectories(root, parts, parts.size(),
                                 [](const struct stat& s) { return JudgeProtectedMode(s.st_uid, s.st_mode); },
                                 failed, error);
  close(root);
  if (fd < 0) {
    std::string reached;
    // Rebuilds the path up to the name that failed: `failed` 1 in "/opt/app/bin" gives "/opt/app".
    for (std::size_t i = 0; i <= failed && i < parts.size(); ++i) reached += "/" + parts[i];
    return why = Why(error ? "Cannot open the directory without following a link:" :
                             "Owned by another user than root, or writable by group or others:",
                     reached, error),
           0;
  }
  struct stat self;
  // stat follows the /proc link to the image itself. If that fails, the first name is refused
  // below.
  const bool image_known = stat("/proc/self/exe", &self) == 0;
  for (const std::string& name : names) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    const int file = openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int open_error = errno;
    // `st` keeps what the descriptor told, so the owner, mode and identity checks below still work
    // after the close.
    const bool plain = file >= 0 && fstat(file, &st) == 0 && S_ISREG(st.st_mode);
    if (file >= 0) close(file);
    const std::string path = directory + (directory.back() == '/' ? "" : "/") + name;
    if (!plain) return close(fd), why = Why("Not a plain file:", path, file < 0 ? open_error : 0), 0;
    if (!JudgeProtectedMode(st.st_uid, st.st_mode))
      return close(fd), why = Why("Owned by another user than root, or writable by group or others:", path, 0), 0;
    // The finisher's own image: the one running, not a copy or another link beside it.
    if (&name == &names.front() && (!image_known || self.st_dev != st.st_dev || self.st_ino != st.st_ino))
      return close(fd), why = Why("Not the running program:", path, 0), 0;
  }
  return fd + 1LL;
}

void ReleaseProtectedDirectory(long long handle) {
  if (handle) close(int(handle - 1));
}

long long OpenUserDirectory(const std::string& path, std::string& why) {
  std::vector<std::string> parts;
  unsigned long asker = 0;
  // Empty `parts` means "/" itself, which HoldProtectedDirectory accepts but a staging may not be.
  if (path.empty() || path[0] != '/' || !SplitNames(path, parts) || parts.empty())
    return why = Why("Not a full path without \"..\":", path, 0), 0;
  if (!AskingUser(asker)) return why = "Cannot tell who asked for the elevation", 0;
  const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return why = Why("Cannot open", "/", errno), 0;
  std::size_t failed = 0;
  int error = 0;
  // The directories above may belong to anyone, as /tmp does to root; only the owner of the last
  // one is compared, below.
  const int fd = WalkDirectories(root, parts, parts.size(), [](const struct stat&) { return true; }, failed, error);
  close(root);
  if (fd < 0) return why = Why("Cannot open the staging without following a link:", path, error), 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != asker) {
    close(fd);
    return why = Why("Not owned by the user who asked for the elevation:", path, 0), 0;
  }
  return fd + 1LL;
}

void CloseUserDirectory(long long handle) {
  if (handle) close(int(handle - 1));
}

// `file` is filled in before the first block reaches the sink. On kTransferFailed or kStopped the
// sink may already have taken part of the content, so the caller has to discard it.
IoResult ReadUserFile(long long directory, const std::string& name, unsigned long long bound, const BlockSink& sink,
                      UserFile& file, std::string& error) {
  std::vector<std::string> parts;
  if (!directory || !SplitNames(name, parts) || parts.empty())
    return error = "Not a name inside the staging: \"" + name + "\"", IoResult::kOpenFailed;
  std::size_t failed = 0;
  int walk_error = 0;
  // Stops before the last name: for "a/b/c.txt" it opens "a" and "b", and "c.txt" is opened as a
  // file below.
  const int parent = WalkDirectories(int(directory - 1), parts, parts.size() - 1,
                                     [](const struct stat&) { return true; }, failed, walk_error);
  if (parent < 0) return error = Why("Cannot open without following a link:", name, walk_error), IoResult::kOpenFailed;
  const int fd = openat(parent, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int open_error = errno;
  close(parent);
  if (fd < 0) return error = Why("Cannot open without following a link:", name, open_error), IoResult::kOpenFailed;
  struct stat st;
  std::string refusal;
  // A hard link could give a file from elsewhere a name in the staging, and O_NOFOLLOW does not
  // notice one; hence the link count of exactly 1.
  if (fstat(fd, &st) != 0) refusal = Why("Cannot look at", name, errno);
  else if (!S_ISREG(st.st_mode)) refusal = "Not a regular file: \"" + name + "\"";
  else if (st.st_nlink != 1) refusal = "A file with more than one name: \"" + name + "\"";
  else if (static_cast<unsigned long long>(st.st_size) > bound)
    refusal = "Larger than " + std::to_string(bound) + " bytes: \"" + name + "\"";
  if (!refusal.empty()) return close(fd), error = refusal, IoResult::kOpenFailed;
  file.size = static_cast<unsigned long long>(st.st_size);
  // Drops the file type and keeps the permission bits: 0100755 becomes 0755.
  file.mode = st.st_mode & 07777;
  // Exactly the size the descriptor told: a file that grows meanwhile gives no more.
  std::vector<char> block(kBlock);
  // 150,000 bytes take at least three reads, of up to 65,536, 65,536 and 18,928. An empty file
  // gives kOk without calling the sink.
  unsigned long long left = file.size;
  while (left > 0) {
    const ssize_t got = read(fd, block.data(), left < kBlock ? std::size_t(left) : kBlock);
    if (got < 0 && errno == EINTR) continue;
    // An end of file while bytes are still due means the file shrank after fstat.
    if (got <= 0) {
      error = got < 0 ? Why("Cannot read", name, errno) : "Shorter than it was: \"" + name + "\"";
      return close(fd), IoResult::kTransferFailed;
    }
    if (!sink(block.data(), std::size_t(got))) return close(fd), IoResult::kStopped;
    left -= static_cast<unsigned long long>(got);
  }
  close(fd);
  return IoResult::kOk;
}

bool UserDirectoryLocked(long long directory) {
  if (!directory) return false;
  // A shared lock conflicts with the holder's exclusive one, on another open of the directory.
  const int fd = int(directory - 1);
  // LOCK_NB makes this a probe that does not wait. Only EWOULDBLOCK means held; another error
  // counts as not locked.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  // A shared lock kept here would shut out the next exclusive one.
  flock(fd, LOCK_UN);
  return false;
}

// `fill` produces the content through the writer it is given. Whatever fails after the create, the
// partial file is removed, so a file remains only with kOk.
IoResult WriteRootOnlyFile(const std::string& path, const std::function<bool(const BlockWriter&)>& fill,
                           std::string& error) {
  // O_EXCL refuses a path that already exists, so the unlink below can only follow a create made
  // here.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return error = std::strerror(errno), IoResult::kOpenFailed;
  fchmod(fd, 0600);  // whatever the umask
  int failure = 0;
  const BlockWriter writer = [&](const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t put = write(fd, data, size);
      if (put < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno; EIO keeps `failure` from staying 0.
      if (put <= 0) return failure = put < 0 ? errno : EIO, false;
      data += put, size -= std::size_t(put);
    }
    return true;
  };
  const bool filled = fill(writer);
  // kOk is given only once the system has reported the data flushed.
  if (filled && fsync(fd) != 0) failure = errno;
  close(fd);
  if (filled && !failure) return IoResult::kOk;
  unlink(path.c_str());
  if (failure) error = std::strerror(failure);
  // kStopped means `fill` gave up by itself, with no write error behind it.
  return filled || failure ? IoResult::kTransferFailed : IoResult::kStopped;
}

// The mode of `like` wins over `mode`, which counts only where `like` cannot be read. The mask
// takes write from group and others and drops setuid: 0664 becomes 0644, 04777 becomes 0755.
bool ReleaseRootOnlyFile(const std::string& path, const std::string& like, unsigned long mode) {
  struct stat st;
  if (stat(like.c_str(), &st) == 0) mode = st.st_mode;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = fchmod(fd, mode_t(mode & 0755)) == 0;
  close(fd);
  return done;
}

}  // namespace os
