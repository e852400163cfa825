// Test helpers over real files and processes, one implementation per platform.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace support {

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kExeSuffix = "";
#endif

std::string Join(const std::string& directory, const std::string& name);
std::string MakeTempDirectory(const std::string& name);  // fresh and unique, under the temp dir
void RemoveTree(const std::string& path);
void MakeDirectory(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);  // "<missing>" when it cannot be read
bool Exists(const std::string& path);           // a file or a directory
bool IsDirectory(const std::string& path);
std::vector<std::string> ListDirectory(const std::string& path);  // sorted names
void CopyFile(const std::string& from, const std::string& to);
std::string HelperPath(const std::string& name);  // a program built beside the tests
std::string CurrentDirectory();
void SleepMs(unsigned ms);
bool WaitFor(const std::function<bool()>& condition, unsigned timeout_ms);

struct Process {
  long long handle = 0;
  int pid = 0;
};
Process StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& directory);
int WaitProcess(Process& process, unsigned timeout_ms);  // exit code; -1 when still running
bool ProcessAlive(int pid);
void KillProcess(Process& process);

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDirectory(DirectoryName()); }
  void TearDown() override { RemoveTree(dir_); }
  virtual std::string DirectoryName() const { return "finisher-test"; }
  std::string Path(const std::string& name) const { return Join(dir_, name); }
  std::string dir_;
};

}  // namespace support

namespace support {
void ChangeDirectory(const std::string& path);
// Writes a file whose path may be longer than the ANSI calls accept.
void WriteLongPathFile(const std::string& path, const std::string& content);
bool LongPathFileExists(const std::string& path);
void RemoveLongPathFile(const std::string& path);
// Writes `content` over a file and gives it back its last-write time: an edit that
// its stamp does not show (the size kept too, where `content` has it).
void WriteKeepingTime(const std::string& path, const std::string& content);
#ifdef _WIN32
void SetReadOnly(const std::string& path);
bool IsReadOnly(const std::string& path);
#endif
}  // namespace support
