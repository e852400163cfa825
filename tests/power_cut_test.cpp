// Every state that a power cut may leave during an update, on a file system that keeps
// its metadata in order (a journal: any prefix of the creates, renames, links and
// deletions is on the disk) but may lose the data of a file written since its last
// flush (ext4 data=ordered without auto_da_alloc; NTFS's journal alike). The whole
// update runs in a child stopped dead before its N-th file call, for N = 1, 2, ...;
// each file written since its last flush (a download that the application wrote, a
// line that the kit appended unflushed) then holds those bytes, or it is cut back to
// what its last flush put on the disk: both states are tried. The next start's recovery
// runs on each state, and every file must hold its old version or its new one, all of
// them the same; and a cut before the commit gives back each download moved in whose
// bytes were on the disk.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/release.h"
#include "kit_fixture.h"

namespace {

using kit_test::KitTest;

// How one file of the update is staged: from a download moved in, from memory, or
// copied from a file. A release's files are all downloads moved in.
enum class Source { kDownload, kMemory, kCopy };

class PowerCutTest : public KitTest {
 protected:
  std::string Name(int i) const { return "f" + std::to_string(i) + ".txt"; }
  std::string Old(int i) const { return "old " + std::to_string(i) + std::string(std::size_t(100 + i), 'o'); }
  std::string New(int i) const { return "new " + std::to_string(i) + std::string(std::size_t(200 + i), 'n'); }
  Source SourceOf(int i) const { return release_ ? Source::kDownload : Source(i % 3); }
  std::string Downloads() const { return dir_ + "-downloads"; }
  std::string Server() const { return dir_ + "-server"; }

  // Staged from a signed release (fk_stage_release) rather than file by file.
  bool release_ = false;
  std::string secret_, open_;

  // The release of the new versions, signed, as fk_release_open reads it.
  void Publish(int files) {
    if (secret_.empty()) {
      std::string error;
      ASSERT_TRUE(os::MakeP256Key(secret_, open_, error)) << error;
    }
    std::string list = "finisher release 1\nversion 2.0\n", signature, error;
    for (int i = 0; i < files; ++i) list += kit_test::FileLine(Name(i), New(i));
    ASSERT_TRUE(os::SignP256(secret_, kit::Digest(list), signature, error)) << error;
    support::RemoveTree(Server());
    support::MakeDirectory(Server());
    support::WriteFile(support::Join(Server(), "release.list"), list);
    support::WriteFile(support::Join(Server(), "release.sig"), signature);
    support::WriteFile(support::Join(Server(), "keys.pem"), open_);
  }

  // The inodes of files written since their last flush, each with the size that its
  // last flush left on the disk.
  using Unflushed = std::map<ino_t, off_t>;

  // The installed build and the downloads, as the application left them; the downloads,
  // whose bytes no one flushed.
  Unflushed Lay(int files) {
    support::RemoveTree(dir_);
    support::RemoveTree(Downloads());
    support::MakeDirectory(dir_);
    support::MakeDirectory(Downloads());
    Unflushed unflushed;
    for (int i = 0; i < files; ++i) {
      Install(Name(i), Old(i));
      if (SourceOf(i) == Source::kMemory) continue;
      const std::string download = support::Join(Downloads(), Name(i));
      support::WriteFile(download, New(i));
      struct stat st;
      if (SourceOf(i) == Source::kDownload && stat(download.c_str(), &st) == 0) unflushed[st.st_ino] = 0;
    }
    if (release_) Publish(files);
    sync();  // the installed build is on the disk; the downloads' bytes count as not
    return unflushed;
  }

  // The update, from the first staging call to the confirm of the new build; or, with
  // `revert`, to the revert of the applied build (the finisher's run of it) and the
  // forget of the reverted outcome.
  void Update(int files, bool revert, int told) {
    fk_update* update = fk_begin(dir_.c_str());
    if (!update) _exit(3);
    if (release_) {
      fk_release* release = fk_release_open(support::Join(Server(), "release.list").c_str(),
                                            support::Join(Server(), "release.sig").c_str(),
                                            support::Join(Server(), "keys.pem").c_str());
      if (!release || fk_stage_release(update, release, Downloads().c_str(), "1.0") != FK_OK) _exit(4);
      fk_release_close(release);
    }
    for (int i = 0; i < files && !release_; ++i) {
      const std::string target = Path(Name(i)), download = support::Join(Downloads(), Name(i));
      const std::string data = New(i);
      const int code = SourceOf(i) == Source::kDownload
                           ? fk_stage_download(update, target.c_str(), download.c_str(), kit_test::Sha(data).c_str())
                       : SourceOf(i) == Source::kMemory ? fk_stage_memory(update, target.c_str(), data.data(), data.size())
                                                         : fk_stage_file(update, target.c_str(), download.c_str());
      if (code != FK_OK) _exit(4);
    }
    if (write(told, "c\n", 2) != 2) _exit(8);  // what comes next may have moved a download in for good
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

  // Runs the update stopped dead before call `n`; whether it got there. `unflushed`
  // becomes what was written and not flushed when it stopped; `committing`, whether the
  // commit had begun.
  bool StopBefore(int n, int files, bool revert, Unflushed& unflushed, bool& committing) {
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_ends[0]);
      const int told = pipe_ends[1];
      const auto tell = [&](const std::string& line) {
        if (write(told, line.data(), line.size()) != ssize_t(line.size())) _exit(8);
      };
      seam::ScopedSeam seam([&](const seam::Call& call) {
        if (call.index == n) _exit(9);
        const std::string name = call.name;
        // The file a call writes or ends: a copy's or a replace's is its second name.
        const std::string& touched = name == "copy" || name == "replace" ? call.other : call.path;
        struct stat st;
        if (stat(touched.c_str(), &st) != 0) {
          if (name == "append unflushed") _exit(12);  // a new file: not a case the model knows
          return false;
        }
        if (name == "append unflushed" && !unflushed.count(st.st_ino)) {
          unflushed[st.st_ino] = st.st_size;
          tell("u " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + "\n");
        } else if ((name == "flush" || name == "append" || name == "write" || name == "copy" || name == "remove" ||
                    name == "replace") &&
                   unflushed.erase(st.st_ino)) {  // each flushes all of the file, or it is gone (its inode free)
          tell("f " + std::to_string(st.st_ino) + "\n");
        }
        return false;
      });
      Update(files, revert, told);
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
    committing = false;
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = lines.substr(at, end - at);
      if (line == "c") {
        committing = true;
        continue;
      }
      const std::size_t blank = line.find(' ', 2);
      const ino_t inode = ino_t(std::stoull(line.substr(2, blank - 2)));
      if (line[0] == 'f') unflushed.erase(inode);
      else if (!unflushed.count(inode)) unflushed[inode] = off_t(std::stoll(line.substr(blank + 1)));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 9;
  }

  // The cut lost what was written since the last flush of every file below `root`
  // that `lost` names.
  static void LoseData(const std::string& root, const Unflushed& lost) {
    for (const std::string& name : support::ListDirectory(root)) {
      const std::string path = support::Join(root, name);
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        LoseData(path, lost);
      } else if (S_ISREG(st.st_mode) && lost.count(st.st_ino)) {
        EXPECT_EQ(truncate(path.c_str(), lost.at(st.st_ino)), 0) << path;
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

  // Every file old or every file new, whole; before the commit, each download given
  // back unless `lost` took its bytes. Empty when it holds.
  std::string Broken(int files, bool committing, const std::set<std::string>& lost) const {
    int old = 0, now = 0;
    std::string held;
    for (int i = 0; i < files; ++i) {
      const std::string content = Content(Name(i));
      old += content == Old(i);
      now += content == New(i);
      if (content != Old(i) && content != New(i)) held += " " + Name(i) + " holds " + std::to_string(content.size()) + " bytes of neither;";
      const std::string download = support::Join(Downloads(), Name(i));
      if (SourceOf(i) == Source::kDownload && !committing && !lost.count(download) &&
          support::ReadFile(download) != New(i))
        held += " the download of " + Name(i) + " is gone;";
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
        Unflushed unflushed = Lay(files);
        bool committing = false;
        reached = StopBefore(n, files, revert, unflushed, committing);
        if (lose && unflushed.empty()) continue;  // no other state than the one with the bytes
        std::set<std::string> taken;  // the downloads whose bytes the cut took
        for (int i = 0; lose && i < files; ++i) {
          struct stat st;
          const std::string download = support::Join(Downloads(), Name(i));
          if (stat(download.c_str(), &st) == 0 && unflushed.count(st.st_ino)) taken.insert(download);
        }
        if (lose) {
          LoseData(dir_, unflushed);
          LoseData(Downloads(), unflushed);
        }
        StartAgain();
        ++states;
        const std::string broken = Broken(files, committing, taken);
        if (!broken.empty()) {
          ++lost;
          ADD_FAILURE() << files << " files" << (revert ? ", reverted" : "") << ", cut before call " << n
                        << (lose ? ", what was not flushed lost" : "")
                        << ":" << broken;
        }
        if (lost > 5) return states;  // enough to tell the fault
      }
    }
    support::RemoveTree(Downloads());
    support::RemoveTree(Server());
    std::printf("%d files%s%s: %d states after a cut, none lost\n", files, release_ ? " from a release" : "",
                revert ? ", reverted" : "", states);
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

// Every file a download that fk_stage_release moves in, as the signed list names it.
TEST_F(PowerCutTest, NoCutDuringAReleasesUpdateOrItsRevertLosesAVersion) {
  release_ = true;
  EXPECT_GT(EveryCut(3, false), 30);
  EXPECT_GT(EveryCut(3, true), 50);
}

#ifdef __SANITIZE_ADDRESS__
constexpr int kFiftyStep = 37;  // a sample where each state costs a fork of a sanitized process
#else
constexpr int kFiftyStep = 7;
#endif

TEST_F(PowerCutTest, NoCutDuringAnUpdateOfFiftyFilesLosesAVersion) {
  EXPECT_GT(EveryCut(50, false, kFiftyStep), 1500 / kFiftyStep);  // about 2,300 calls, a state or two each
}

TEST_F(PowerCutTest, NoCutDuringAnUpdateOfFiftyFilesAndItsRevertLosesAVersion) {
  EXPECT_GT(EveryCut(50, true, kFiftyStep), 2500 / kFiftyStep);
}

}  // namespace
#endif
