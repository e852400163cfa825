// The kit's test fixtures: an application directory with an update staged through the
// C interface, and the finisher's transaction run or stopped in this process.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#undef CopyFile  // the system's macro, not the tests' support::CopyFile
#else
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include "common/common.h"
#include "kit/finisher_kit.h"
#include "kit/record.h"
#include "kit/recovery.h"
#include "os/os.h"
#include "support/fault_seam.h"
#include "support/transaction_fixture.h"

namespace kit_test {

using Files = std::map<std::string, std::string>;

// The SHA-256 of `data` in hexadecimal, and a release list's line for a file of that content.
inline std::string Sha(const std::string& data) {
  os::Sha256 hash;
  hash.Add(data.data(), data.size());
  return hash.HexDigest();
}
inline std::string FileLine(const std::string& path, const std::string& content) {
  return "file " + Sha(content) + " " + std::to_string(content.size()) + " " + path + "\n";
}

// Sets this process's environment variable; empty removes it.
inline void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
  if (value.empty()) unsetenv(name);
  else setenv(name, value.c_str(), 1);
#endif
}

class KitTest : public support::TransactionTest {
 protected:
  // An update of each file of `files` to its content, staged from memory and committed.
  void CommitFromMemory(const Files& files) {
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    for (const auto& file : files)
      EXPECT_EQ(fk_stage_memory(update, Path(file.first).c_str(), file.second.data(), file.second.size()), FK_OK)
          << fk_last_error();
    EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    fk_end(update);
  }
  // Stages a new "a", an added "b" and, from a file, a new "c"; commits.
  void StageUpdate() {
    Install("a", "old a");
    Install("c", "old c");
    support::WriteFile(Path("c.source"), "new c");
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, Path("a").c_str(), "new a", 5), FK_OK);
    EXPECT_EQ(fk_stage_memory(update, Path("b").c_str(), "new b", 5), FK_OK);
    EXPECT_EQ(fk_stage_file(update, Path("c").c_str(), Path("c.source").c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    fk_end(update);
    support::RemoveTree(Path("c.source"));
  }
  // The C example as the application: "example_c" runnable in the directory, with its
  // data file and a file that its releases hold the same; its file's name.
  static std::string ExampleHelper(const std::string& name) { return support::HelperPath(name + support::kExeSuffix); }
  std::string InstallCExample() {
    const std::string exe = std::string("example_c") + support::kExeSuffix;
    support::CopyFile(ExampleHelper("example_c"), Path(exe));
#ifndef _WIN32
    chmod(Path(exe).c_str(), 0755);
#endif
    Install("data.txt", "data 1");
    Install("same.txt", "the same in both");
    return exe;
  }
  bool ExampleLogged(const std::string& line) const {
    return support::ReadFile(Path("example.log")).find(line + "\n") != std::string::npos;
  }
  // Ends the running build and waits until the finisher is gone, so that a later start
  // runs as it would.
  void StopCExample() {
    support::WriteFile(Path("example.stop"), "");
    ASSERT_TRUE(support::WaitFor([&] { return !support::Exists(Path(kit::kFinisherName)); }, 20000));
    support::SleepMs(300);
    support::RemoveTree(Path("example.stop"));
  }
  int Outcome(std::string* differing = nullptr) {
    int outcome = -1;
    char names[4096];
    EXPECT_EQ(fk_outcome(dir_.c_str(), &outcome, names, sizeof names), FK_OK) << fk_last_error();
    if (differing) *differing = names;
    return outcome;
  }
  int Recover() {
    int outcome = -1;
    EXPECT_EQ(fk_recover(dir_.c_str(), "app", 1, &outcome), FK_OK) << fk_last_error();
    return outcome;
  }
  Files Installed() const {  // the files, without the kit's record
    Files files = Snapshot();
    files.erase("~update.kit");
    files.erase(kSettingsName);  // the kit's, with the record
    files.erase(kStatusName);
    files.erase(std::string(kStatusName) + ".~new");  // a finisher stopped while it wrote it
    return files;
  }
  // `files` with the old version of each file of `old` kept beside it, as they are
  // from the commit until the new build is confirmed.
  static Files WithKept(Files files, const Files& old) {
    for (const auto& file : old) files[file.first + kit::kKeptOldSuffix] = file.second;
    return files;
  }
  const Files kOld = {{"a", "old a"}, {"c", "old c"}};
  const Files kNew = {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}};
};


// The stand-in application's starts, as it logs them in "<program>.starts": how many,
// and the process id of the last (0 for none).
inline int StartsIn(const std::string& log) {
  const std::string text = support::ReadFile(log);
  return text == "<missing>" ? 0 : int(std::count(text.begin(), text.end(), '\n'));
}
inline int LastStartIn(const std::string& log) {
  const std::string text = support::ReadFile(log);
  const std::size_t end = text.size() > 1 ? text.find_last_of('\n', text.size() - 2) : std::string::npos;
  return std::atoi(text.c_str() + (end == std::string::npos ? 0 : end + 1));
}

// Runs `run` as a process that stops after file call `n`: every later call fails.
// False when it ended first.
inline bool StopAfter(int n, const std::function<void()>& run) {
  auto crashed = std::make_shared<bool>(false);
  {
    seam::ScopedSeam seam([&](const seam::Call& call) { return call.index > n && (*crashed = true); });
    try {
      run();
    } catch (const std::exception&) {  // stopped
    }
  }
  return *crashed;
}

// Stops the finisher's transaction after call `n`; false when it ended first.
inline bool StopAfter(int n, const std::string& manifest) {
  return StopAfter(n, [&] { ApplyUpdate(manifest); });
}


// An update that replaces "a" and "z", adds "b" in two new directories and removes "r".
class WideUpdateTest : public KitTest {
 protected:
  std::string Deep() const { return support::Join(support::Join(Path("plugins"), "x"), "b"); }
  // `crashing`: the calls may fail, as in a process that stops.
  void StageWide(bool crashing = false) {
    Install("a", "old a");
    Install("r", "obsolete r");
    Install("z", "old z");
    fk_update* update = fk_begin(dir_.c_str());
    if (!update) {
      if (!crashing) ADD_FAILURE() << fk_last_error();
      return;
    }
    const int codes[] = {fk_stage_memory(update, Path("a").c_str(), "new a", 5),
                         fk_stage_memory(update, Deep().c_str(), "new b", 5),
                         fk_stage_removal(update, Path("r").c_str()),
                         fk_stage_memory(update, Path("z").c_str(), "new z", 5), fk_commit(update)};
    for (int code : codes) EXPECT_TRUE(crashing || code == FK_OK) << fk_last_error();
    fk_end(update);
  }
  const Files kWideOld = {{"a", "old a"}, {"r", "obsolete r"}, {"z", "old z"}};
  const Files kWideNew = WithKept({{"a", "new a"}, {"plugins/", "<dir>"}, {"plugins/x/", "<dir>"},
                                   {"plugins/x/b", "new b"}, {"z", "new z"}}, kWideOld);
};

// The finisher's run of a revert, as fk_revert starts it: the files as they were.
inline void RunRevert(const std::string& dir) {
  kit::StageRevert(dir);
  ApplyUpdate(support::Join(dir, kManifestName));
}

}  // namespace kit_test
