// An application directory with installed, staged and backup copies, and a manifest.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/common.h"
#include "os/os.h"
#include "support.h"

namespace support {

class TransactionTest : public TempDirTest {
 protected:
  std::string Manifest() const { return Path(kManifestName); }
  std::string Line(const std::string& name) const { return "0=" + Path(name); }
  void WriteManifest(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    WriteFile(Manifest(), text);
  }
  void Install(const std::string& name, const std::string& content) { WriteFile(Path(name), content); }
  void Stage(const std::string& name, const std::string& content) {
    WriteFile(Path(name) + kStagedSuffix, content);
  }
  void Back(const std::string& name, const std::string& content) {
    WriteFile(Path(name) + kBackupSuffix, content);
  }
  std::string Content(const std::string& name) const { return ReadFile(Path(name)); }
  // Every file below the directory with its content: the whole observable state.
  std::map<std::string, std::string> Snapshot() const { return SnapshotOf(dir_, ""); }
  std::vector<std::string> Copies() const {  // names of staged and backup copies left
    std::vector<std::string> copies;
    for (const auto& entry : Snapshot()) {
      const std::string& n = entry.first;
      if (n.size() > 4 && (n.substr(n.size() - 4) == kStagedSuffix || n.substr(n.size() - 4) == kBackupSuffix))
        copies.push_back(n);
    }
    return copies;
  }

 private:
  static std::map<std::string, std::string> SnapshotOf(const std::string& dir, const std::string& prefix) {
    std::map<std::string, std::string> files;
    for (const std::string& name : ListDirectory(dir)) {
      const std::string path = Join(dir, name);
      std::string text;
      if (os::ReadLink(path, text)) {
        files[prefix + name] = "-> " + text;  // a link is its text
      } else if (IsDirectory(path)) {
        files[prefix + name + "/"] = "<dir>";
        for (const auto& entry : SnapshotOf(path, prefix + name + "/")) files.insert(entry);
      } else {
        files[prefix + name] = ReadFile(path);
      }
    }
    return files;
  }
};

// How another process holds a file: without sharing (a scanner), sharing reading and
// writing only, or sharing reading, writing and deletion (an indexer, a sync client).
enum class Sharing { kNone, kReadWrite, kAll };

// Holds a file open from another process, until destroyed or for `hold_ms` (Windows
// only). With `content`, the holder opens the file only once it holds that content,
// and the constructor does not wait for it.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path, unsigned hold_ms = 120000, Sharing sharing = Sharing::kNone,
                    const std::string& content = "");
  bool Holding() const;  // the holder has the file open
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  std::string stop_, ready_;
  bool opened_ = false;
  Process process_;
};

}  // namespace support
