// Every state that a power cut may leave during an update, on a file system that keeps
// its metadata in order (a journal: any prefix of the creates, renames, links and
// deletions is on the disk) but may lose the data of a file written since its last
// flush (ext4 data=ordered without auto_da_alloc; NTFS's journal alike). The whole
// update runs in a child stopped dead before its N-th file call, for N = 1, 2, ...;
// a download that the application wrote without a flush then holds its bytes or
// nothing, as either may be on the disk. The next start's recovery runs on each state,
// and every file must hold its old version or its new one, all of them the same.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kit_fixture.h"

namespace {

using kit_test::KitTest;

// How one file of the update is staged: from a download moved in, from memory, or
// copied from a file.
enum class Source { kDownload, kMemory, kCopy };

class PowerCutTest : public KitTest {
 protected:
  std::string Name(int i) const { return "f" + std::to_string(i) + ".txt"; }
  std::string Old(int i) const { return "old " + std::to_string(i) + std::string(std::size_t(100 + i), 'o'); }
  std::string New(int i) const { return "new " + std::to_string(i) + std::string(std::size_t(200 + i), 'n'); }
  Source SourceOf(int i) const { return Source(i % 3); }
  std::string Downloads() const { return dir_ + "-downloads"; }

  // The installed build and the downloads, as the application left them; the inodes of
  // the downloads, whose bytes no one flushed.
  std::set<ino_t> Lay(int files) {
    support::RemoveTree(dir_);
    support::RemoveTree(Downloads());
    support::MakeDirectory(dir_);
    support::MakeDirectory(Downloads());
    std::set<ino_t> unflushed;
    for (int i = 0; i < files; ++i) {
      Install(Name(i), Old(i));
      if (SourceOf(i) == Source::kMemory) continue;
      const std::string download = support::Join(Downloads(), Name(i));
      support::WriteFile(download, New(i));
      struct stat st;
      if (SourceOf(i) == Source::kDownload && stat(download.c_str(), &st) == 0) unflushed.insert(st.st_ino);
    }
    sync();  // the installed build is on the disk; the downloads' bytes count as not
    return unflushed;
  }

  // The update, from the first staging call to the confirm of the new build; or, with
  // `revert`, to the revert of the applied build (the finisher's run of it) and the
  // forget of the reverted outcome.
  void Update(int files, bool revert) {
    fk_update* update = fk_begin(dir_.c_str());
    if (!update) _exit(3);
    for (int i = 0; i < files; ++i) {
      const std::string target = Path(Name(i)), download = support::Join(Downloads(), Name(i));
      const std::string data = New(i);
      const int code = SourceOf(i) == Source::kDownload
                           ? fk_stage_download(update, target.c_str(), download.c_str(), kit_test::Sha(data).c_str())
                       : SourceOf(i) == Source::kMemory ? fk_stage_memory(update, target.c_str(), data.data(), data.size())
                                                         : fk_stage_file(update, target.c_str(), download.c_str());
      if (code != FK_OK) _exit(4);
    }
    if (fk_commit(update) != FK_OK) _exit(5);
    fk_end(update);
    ApplyUpdate(Manifest());  // the finisher's run
    int outcome = -1;
    char names[256];
    if (fk_outcome(dir_.c_str(), &outcome, names, sizeof names) != FK_OK || outcome != FK_APPLIED) _exit(6);
    if (!revert) _exit(fk_confirm(dir_.c_str()) == FK_OK ? 0 : 7);
    kit_test::RunRevert(dir_);
    if (fk_outcome(dir_.c_str(), &outcome, names, sizeof names) != FK_OK || outcome != FK_REVERTED) _exit(10);
    _exit(fk_forget(dir_.c_str()) == FK_OK ? 0 : 11);
  }

  // Runs the update stopped dead before call `n`; whether it got there, and the calls
  // before it that flushed an unflushed download's bytes.
  bool StopBefore(int n, int files, bool revert, const std::set<ino_t>& unflushed, std::set<ino_t>& flushed) {
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_ends[0]);
      const int told = pipe_ends[1];
      seam::ScopedSeam seam([&](const seam::Call& call) {
        if (call.index == n) _exit(9);
        struct stat st;
        if (std::strcmp(call.name, "flush") == 0 && stat(call.path.c_str(), &st) == 0 && unflushed.count(st.st_ino)) {
          const std::string line = std::to_string(st.st_ino) + "\n";
          if (write(told, line.data(), line.size()) < 0) _exit(8);
        }
        return false;
      });
      Update(files, revert);
    }
    close(pipe_ends[1]);
    std::string lines;
    char block[256];
    for (ssize_t got; (got = read(pipe_ends[0], block, sizeof block)) > 0;) lines.append(block, std::size_t(got));
    close(pipe_ends[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 9))
        << "call " << n << ": the update failed with " << WEXITSTATUS(status);
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
      flushed.insert(ino_t(std::stoull(lines.substr(at, end - at))));
    return WIFEXITED(status) && WEXITSTATUS(status) == 9;
  }

  // The cut lost the bytes of every file below `root` whose inode is one of `lost`.
  static void LoseData(const std::string& root, const std::set<ino_t>& lost) {
    for (const std::string& name : support::ListDirectory(root)) {
      const std::string path = support::Join(root, name);
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        LoseData(path, lost);
      } else if (S_ISREG(st.st_mode) && lost.count(st.st_ino)) {
        EXPECT_EQ(truncate(path.c_str(), 0), 0) << path;
      }
    }
  }

  // The next start, as the application makes it: the outcome, a recovery where it was
  // interrupted, then a confirm or a forget.
  void StartAgain() {
    for (int round = 0; round < 3; ++round) {
      int outcome = Outcome();
      if (outcome == FK_INTERRUPTED) outcome = Recover();
      if (outcome == FK_NONE) return;
      if (outcome == FK_APPLIED) fk_confirm(dir_.c_str());
      else fk_forget(dir_.c_str());
    }
  }

  // Every file old or every file new, whole. Empty when it holds.
  std::string Broken(int files) const {
    int old = 0, now = 0;
    std::string held;
    for (int i = 0; i < files; ++i) {
      const std::string content = Content(Name(i));
      old += content == Old(i);
      now += content == New(i);
      if (content != Old(i) && content != New(i)) held += " " + Name(i) + " holds " + std::to_string(content.size()) + " bytes of neither;";
    }
    if (!held.empty() || old == files || now == files) return held;
    return " " + std::to_string(old) + " files old and " + std::to_string(now) + " new";
  }

  // Every cut of the update of `files` files (and of its revert), each with and without
  // the unflushed downloads' bytes; the number of states tried.
  int EveryCut(int files, bool revert, int step = 1) {
    int states = 0, lost = 0;
    bool reached = true;
    for (int n = 1; reached; n += step) {
      for (bool lose : {false, true}) {
        const std::set<ino_t> unflushed = Lay(files);
        std::set<ino_t> flushed;
        reached = StopBefore(n, files, revert, unflushed, flushed);
        std::set<ino_t> gone;
        for (ino_t inode : unflushed)
          if (lose && !flushed.count(inode)) gone.insert(inode);
        if (lose && gone.empty()) continue;  // no other state than the one with the bytes
        LoseData(dir_, gone);
        LoseData(Downloads(), gone);
        StartAgain();
        ++states;
        const std::string broken = Broken(files);
        if (!broken.empty()) {
          ++lost;
          ADD_FAILURE() << files << " files" << (revert ? ", reverted" : "") << ", cut before call " << n
                        << (lose ? ", the download's bytes lost" : "")
                        << ":" << broken;
        }
        if (lost > 5) return states;  // enough to tell the fault
      }
    }
    support::RemoveTree(Downloads());
    std::printf("%d files%s: %d states after a cut, none lost\n", files, revert ? ", reverted" : "", states);
    return states;
  }
};

TEST_F(PowerCutTest, NoCutDuringAnUpdateLosesAVersion) {
  EXPECT_GT(EveryCut(1, false), 10);
  EXPECT_GT(EveryCut(3, false), 30);
}

TEST_F(PowerCutTest, NoCutDuringAnUpdateAndItsRevertLosesAVersion) {
  EXPECT_GT(EveryCut(1, true), 20);
  EXPECT_GT(EveryCut(3, true), 50);
}

TEST_F(PowerCutTest, NoCutDuringAnUpdateOfFiftyFilesLosesAVersion) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kStep = 37;  // a sample where each state costs a fork of a sanitized process
#else
  constexpr int kStep = 7;
#endif
  EXPECT_GT(EveryCut(50, false, kStep), 1500 / kStep);  // about 2,300 calls, a state or two each
}

}  // namespace
#endif
