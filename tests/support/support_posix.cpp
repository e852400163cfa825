/*
 * Implements the test helpers with POSIX and Linux calls. A started process has to be reaped
 * through WaitProcess, KillProcess or ProcessAlive, or it stays a zombie while the tests run;
 * whichever reaps it takes its exit status, so a WaitProcess after that returns -2.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support.h"

extern char** environ;

namespace support {

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A directory can be opened as a stream on Linux, hence the separate check.
  if (!in || IsDirectory(path)) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Join(const std::string& directory, const std::string& name) {
  return directory + "/" + name;
}

std::string MakeTempDirectory(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + ".XXXXXX";
  // mkdtemp writes the unique letters over the X's in place, so the pattern itself becomes the
  // result.
  if (!mkdtemp(&pattern[0])) ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  return pattern;
}

// Children go first, since rmdir takes only empty directories. A symbolic link to a directory is
// unlinked and its target left alone, because IsDirectory does not follow links. A missing path is
// ignored.
void RemoveTree(const std::string& path) {
  if (IsDirectory(path)) {
    for (const std::string& name : ListDirectory(path)) RemoveTree(Join(path, name));
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void MakeDirectory(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << "mkdir " << path;
}

bool Exists(const std::string& path) {
  struct stat st;
  // With lstat a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string HelperPath(const std::string& name) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  // readlink adds no terminating zero, so the length comes from its result. From "/build/run" the
  // name "file_holder" gives "/build/file_holder".
  std::string path(self, n > 0 ? size_t(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + name;
}

std::string CurrentDirectory() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) ? cwd : "";
}

void SleepMs(unsigned ms) { usleep(ms * 1000); }

Process StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& directory) {
  // The pointers reach into the caller's strings, which outlive the spawn; the list must end with
  // a null.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes the directory in the child only; the tests keep theirs.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << "posix_spawn " << program << ": " << std::strerror(error);
  // A failed start leaves pid 0, which KillProcess skips.
  return Process{pid, error ? 0 : pid};
}

// Polls every 10 ms and looks at least once: a timeout of 25 looks at 0, 10, 20 and 30 and then
// returns -1. A process ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
int WaitProcess(Process& process, unsigned timeout_ms) {
  int status = 0;
  for (unsigned waited = 0;; waited += 10) {
    const pid_t done = waitpid(pid_t(process.pid), &status, WNOHANG);
    if (done == process.pid) break;
    if (done < 0) return -2;
    if (waited >= timeout_ms) return -1;
    SleepMs(10);
  }
  process.handle = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

bool ProcessAlive(int pid) {
  // Our own ended children linger as zombies until reaped; they are not alive.
  int status;
  if (waitpid(pid, &status, WNOHANG) == pid) return false;
  // Signal 0 is not delivered; it only asks whether the process can be signalled.
  return kill(pid, 0) == 0;
}

void KillProcess(Process& process) {
  if (process.pid > 0 && ProcessAlive(process.pid)) kill(process.pid, SIGKILL);
  // Runs for a killed process too, so that it is reaped.
  if (process.pid > 0) WaitProcess(process, 2000);
}

}  // namespace support

namespace support {

void ChangeDirectory(const std::string& path) { ASSERT_EQ(chdir(path.c_str()), 0) << path; }

void WriteKeepingTime(const std::string& path, const std::string& content) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0) << path;
  WriteFile(path, content);
  // Taken before the write changes them; utimensat expects the access time first, then the
  // modification time.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}
// The plain calls serve here, as the ANSI path limit is a Windows matter.
void WriteLongPathFile(const std::string& path, const std::string& content) { WriteFile(path, content); }
bool LongPathFileExists(const std::string& path) { return Exists(path); }
void RemoveLongPathFile(const std::string& path) { unlink(path.c_str()); }

}  // namespace support
