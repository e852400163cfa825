#include <algorithm>

#include "common/common.h"
#include "os/os.h"

void (*tell_step)(RunStep step, const std::string& file, std::size_t done, std::size_t total) = nullptr;

namespace {

using os::Presence;

// Per manifest line, whether this run moved or replaced its target's file: a rollback
// inside an apply restores exactly these.
using ChangedTargets = std::vector<bool>;

// The update's own files, which are never swapped as targets: this executable, the
// manifest, the script and the status, by name and by identity (taken before the
// manifest goes). An installed finisher (beside the trusted keys) is the exception: it
// stays after its run, and a release may list a new version of it.
// Staged and backup copies are recognised by their suffix.
constexpr int kOwnFiles = 4;
struct OwnFiles {
  std::string paths[kOwnFiles], names[kOwnFiles];  // full paths and last names
  os::FileId ids[kOwnFiles], directories[kOwnFiles];
  bool identified[kOwnFiles] = {}, directory_identified[kOwnFiles] = {};
  bool installed = false;  // this executable is a target like any other where listed
};

std::string_view LastName(const std::string& path) {
  const std::size_t cut = path.find_last_of(os::kNameDelimiters);
  return std::string_view(path).substr(cut == std::string::npos ? 0 : cut + 1);
}

OwnFiles OwnFilesOf(const std::string& manifest_path) {
  const std::string executable = os::ModuleFileName();
  OwnFiles own;
  own.paths[0] = os::ExpandFileName(executable);
  own.paths[1] = os::ExpandFileName(manifest_path);
  own.paths[2] = os::ExpandFileName(ApplicationDirectory(executable) + kScriptName);
  own.paths[3] = os::ExpandFileName(ApplicationDirectory(manifest_path) + kStatusName);
  for (int i = 0; i < kOwnFiles; ++i) {
    own.names[i] = std::string(LastName(own.paths[i]));
    own.identified[i] = os::IdentifyFile(own.paths[i], own.ids[i]);
    own.directory_identified[i] = os::IdentifyFile(ApplicationDirectory(own.paths[i]), own.directories[i]);
  }
  own.installed = os::FileExists(ApplicationDirectory(executable) + kTrustedKeysName);
  return own;
}

bool EndsWithName(const std::string& path, std::string_view suffix) {
  return path.size() >= suffix.size() && os::SameName(std::string_view(path).substr(path.size() - suffix.size()), suffix);
}

// Another spelling of an own file keeps its last name, or is a short name: only such a
// target is worth opening to compare identities.
bool MayBeOwnFile(const std::string& full, const OwnFiles& own) {
  const std::string_view name = LastName(full);
  if (name.find('~') != std::string_view::npos) return true;
  for (const std::string& own_name : own.names)
    if (os::SameName(name, own_name)) return true;
  return false;
}

// Which own file `target` is: its index in OwnFiles, kCopy for a staged or backup
// copy, kNoOwnFile for none.
constexpr int kNoOwnFile = -1, kCopy = -2;
int OwnFileIndex(const std::string& target, const OwnFiles& own) {
  // Judged on the path as the system makes it whole, which drops trailing dots and
  // blanks: "a.txt.~up." names a staged copy.
  const std::string full = os::ExpandFileName(target);
  if (EndsWithName(full, kStagedSuffix) || EndsWithName(full, kBackupSuffix)) return kCopy;
  for (int i = 0; i < kOwnFiles; ++i)
    if (os::SameName(full, own.paths[i])) return i;
  if (!MayBeOwnFile(full, own)) return kNoOwnFile;
  os::FileId id;
  if (os::IdentifyFile(target, id)) {
    for (int i = 0; i < kOwnFiles; ++i)
      if (own.identified[i] && own.ids[i] == id) return i;
  }
  // One that is not there (the manifest once read, the script not yet written) is known
  // by its name in its directory, whatever that directory's spelling.
  const std::string_view name = LastName(full);
  os::FileId directory;
  if (!os::IdentifyFile(full.substr(0, full.size() - name.size()), directory)) return kNoOwnFile;
  for (int i = 0; i < kOwnFiles; ++i)
    if (os::SameName(name, own.names[i]) && own.directory_identified[i] && own.directories[i] == directory) return i;
  return kNoOwnFile;
}

// A short (8.3) last name stands for the file's long name: the copies go by that one,
// so that the file keeps its own name.
std::string LongTargetName(const std::string& listed) {
  const std::size_t cut = listed.find_last_of(os::kNameDelimiters);
  const std::size_t start = cut == std::string::npos ? 0 : cut + 1;
  if (listed.find('~', start) == std::string::npos) return listed;  // no short name
  std::string found;
  if (os::ProbeFile(listed, &found) != Presence::kPresent || found.empty()) return listed;
  return listed.substr(0, start) + found;
}

// The three names of a file entry.
struct EntryFiles {
  std::string listed, target, staged, backup;
  bool image = false;  // this executable's own file, an installed finisher's
};

// What the run did with each file entry, for the status file: a line per entry in
// the manifest's order, "<state>\t<path>", and for a failure the call, the system's
// error number and text, the milliseconds waited and the processes that held the file.
// Entries are known by their line's place in the manifest.
class StatusReport {
 public:
  StatusReport(const UpdateManifest& manifest, const std::string& path)
      : path_(path), wanted_(os::FileExists(path)) {
    if (!wanted_) return;
    lines_ = manifest.lines;  // the rollback sorts the manifest's own
    states_.resize(lines_.size());
  }
  bool wanted() const { return wanted_; }
  void Set(std::size_t line, const char* state) {
    if (wanted_) states_[line] = state + ("\t" + EntryPath(lines_[line]));
  }
  // A failure of `call` on `file`, waited for since `waited_from`.
  void Fail(std::size_t line, const char* state, const char* call, const std::string& file, unsigned waited_from) {
    Tell(line, state, call, file, os::last_error, os::ErrorText(os::last_error), os::busy_waited_ms - waited_from);
  }
  // The same with what to say of it.
  void Tell(std::size_t line, const char* state, const char* call, const std::string& file, unsigned long error,
            const std::string& text, unsigned waited_ms) {
    if (!wanted_) return;
    Set(line, state);
    states_[line] += std::string("\t") + call + "\t" + std::to_string(error) + "\t" + text + "\t" +
                     std::to_string(waited_ms) + "\t" + os::HoldersOf(file);
  }
  void Write() const {
    if (!wanted_) return;
    std::string text, error;
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (IsFileEntry(lines_[i])) text += (states_[i].empty() ? "passed over\t" + EntryPath(lines_[i]) : states_[i]) + "\n";
    const std::string temporary = path_ + ".~new";
    if (os::WriteWholeFile(temporary, text, error) == os::IoResult::kOk && !os::ReplaceFile(temporary, path_))
      os::RemoveFile(temporary);
  }

 private:
  std::string path_;
  bool wanted_;
  std::vector<std::string> lines_, states_;  // in the manifest's order
};

// False for a directory entry and for an entry that names one of the update's own files.
bool FilesOf(const std::string& line, const OwnFiles& own, EntryFiles& files) {
  if (!IsFileEntry(line)) return false;
  files.listed = EntryPath(line);
  files.target = LongTargetName(files.listed);
  const int index = OwnFileIndex(files.target, own);
  files.image = index == 0 && own.installed;
  if (index != kNoOwnFile && !files.image) return false;
  files.staged = files.listed + kStagedSuffix;
  files.backup = files.target + kBackupSuffix;
  return true;
}

// Deletes a copy that the update made or placed; the attribute it may carry over from
// the file it was made from would stop the delete.
bool RemoveCopy(const std::string& path) {
  os::ClearReadOnly(path);
  return os::RemoveFile(path);
}

enum class Kept { kLinked, kMoved, kNoTarget, kRefused, kDirectory, kNotMoved };

// Gives the target's old version its backup name: as a second link where the volume
// allows it, so that the target's name holds a whole version at every moment, or
// else by renaming it as the backup.
Kept KeepOldVersion(const EntryFiles& f) {
  // The system will not replace a read-only file, nor (Windows) the name of a running
  // image, which it lets be renamed: this finisher's old image takes its backup's name.
  const bool replaceable = !os::IsReadOnly(f.target) && !(f.image && os::InUse(f.target));
  const os::Result linked = replaceable ? os::LinkFile(f.target, f.backup) : os::Result::kFailed;
  if (linked == os::Result::kDone) return Kept::kLinked;
  if (linked == os::Result::kBusy) return Kept::kRefused;  // still held: a rename would wait again
  const Presence target = os::ProbeFile(f.target);
  if (target == Presence::kDirectory) return Kept::kDirectory;  // a swap never moves a directory
  if (target != Presence::kPresent) return Kept::kNoTarget;   // the update adds the file
  // A backup left by an earlier run blocks the name. It is stale while the target exists.
  if (os::FileExists(f.backup)) {
    RemoveCopy(f.backup);
    if (replaceable && os::LinkFile(f.target, f.backup) == os::Result::kDone) return Kept::kLinked;
  }
  // A rename that fails is the step that failed, with its own error.
  if (os::RenameFile(f.target, f.backup)) return Kept::kMoved;
  const unsigned long error = os::last_error;
  if (os::ProbeFile(f.target) == Presence::kAbsent) return Kept::kNoTarget;  // gone meanwhile
  os::last_error = error;
  return Kept::kNotMoved;
}

// Swaps one staged copy into place, keeping the target as the backup copy, and sets
// `changed` once the target is no longer the old file.
// False when the staged copy could not be put in place; `call` then names the step.
bool SwapStagedCopy(const EntryFiles& f, ChangedTargets::reference changed, const char*& call) {
  // A staged copy that cannot be looked for may be there: passing over it would
  // install only part of the update.
  const Presence staged = os::ProbeFile(f.staged);
  call = "probe";
  if (staged != Presence::kPresent) return staged != Presence::kUnknown;
  switch (KeepOldVersion(f)) {
    case Kept::kLinked:
      call = "replace";
      if (os::ReplaceFile(f.staged, f.target)) return changed = true;
      os::RemoveFile(f.backup);  // only a second name of the untouched target
      return false;
    case Kept::kRefused:
      call = "link";
      return false;
    case Kept::kDirectory:
      call = "directory";
      os::last_error = 0;
      return false;
    case Kept::kNotMoved:
      call = "rename";
      return false;
    case Kept::kMoved:
      changed = true;
      break;
    case Kept::kNoTarget:
      break;
  }
  call = "rename";
  if (!os::RenameFile(f.staged, f.target)) return false;  // never overwrites
  return changed = true;
}

// Puts the backup copy back as the target in one call, so that the name never goes
// missing. The file it replaces is the one the update placed there. False when a
// backup that may be there is not back.
bool PutBackupBack(const EntryFiles& f) {
  const Presence backup = os::ProbeFile(f.backup);
  if (backup == Presence::kAbsent || backup == Presence::kDirectory) return true;
  if (backup == Presence::kUnknown) return false;
  if (os::FileExists(f.target)) os::ClearReadOnly(f.target);
  return os::ReplaceFile(f.backup, f.target);
}

// A put-back of a rollback waits out a brief hold (a scanner opening a file just
// swapped) with a wait of its own: what is left of the run's budget may be nothing by
// then, and a backup that does not go back leaves the files mixed until the recovery.
bool PutBackWithItsOwnWait(const EntryFiles& f) {
  const unsigned budget = os::busy_budget_ms;
  os::busy_budget_ms = std::max(budget, os::busy_waited_ms + os::kBusyWaitMs);
  const bool back = PutBackupBack(f);
  os::busy_budget_ms = budget;
  return back;
}

// Without a record of the run, the files tell: a staged copy beside its target means
// the entry was never swapped, so a backup copy is an earlier run's and older than
// the target, or a second name of the target itself.
bool RestoreByFiles(const EntryFiles& f) {
  const Presence staged = os::ProbeFile(f.staged);
  const bool staged_left = staged == Presence::kPresent || staged == Presence::kUnknown;
  if (staged_left && os::ProbeFile(f.target) != Presence::kAbsent) {
    if (os::AreTwoNames(f.target, f.backup)) os::RemoveFile(f.backup);
    return true;
  }
  return PutBackupBack(f);
}

// The restore pass. Every backup goes back before any staged copy is thrown away,
// so that while it runs a staged copy is left (the one whose swap failed, or one
// never swapped), and the files alone tell an unfinished rollback from a finished
// update. A backup that did not go back keeps every staged copy too: its file still
// holds the new version, and the copies left say so to a later restore run.
// `changed` is the apply's record; null: judge each entry by its files.
void RestorePass(UpdateManifest& manifest, const OwnFiles& own, ChangedTargets* changed,
                 StatusReport* report = nullptr) {
  if (manifest.lines.empty()) return;
  std::vector<std::size_t> from;  // each line's place in the manifest, for the report
  SortLines(manifest, changed, report && report->wanted() ? &from : nullptr);
  EntryFiles f;
  bool all_back = true;
  for (std::size_t i = 0; i < manifest.lines.size(); ++i) {
    if (!FilesOf(manifest.lines[i], own, f)) continue;
    if (!changed) {
      all_back &= RestoreByFiles(f);
    } else if ((*changed)[i]) {
      const unsigned waited_from = os::busy_waited_ms;
      const bool back = PutBackWithItsOwnWait(f);
      if (!from.empty() && back) report->Set(from[i], "put back");
      if (!from.empty() && !back) report->Fail(from[i], "not put back", "replace", f.target, waited_from);
      all_back &= back;
    }
  }
  for (const std::string& line : manifest.lines) {
    if (FilesOf(line, own, f)) {
      if (all_back && os::FileExists(f.staged)) RemoveCopy(f.staged);
    } else if (!IsFileEntry(line)) {
      os::RemoveEmptyDirectory(EntryPath(line));
    }
  }
}

// Deletes the backup copies; one whose target is absent is the file's only copy and stays.
// After the apply's swaps, each directory whose entries they changed is synced first,
// once: no backup goes before the rename that replaced it is on the disk.
void PurgePass(UpdateManifest& manifest, const OwnFiles& own, ChangedTargets* changed) {
  if (manifest.lines.empty()) return;
  SortLines(manifest, changed);
  EntryFiles f;
  if (changed) {
    std::vector<std::string> synced;
    for (std::size_t i = 0; i < manifest.lines.size(); ++i) {
      if (!(*changed)[i]) continue;
      const std::string directory = ApplicationDirectory(LongTargetName(EntryPath(manifest.lines[i])));
      if (std::find(synced.begin(), synced.end(), directory) != synced.end()) continue;
      os::SyncDirectory(directory);
      synced.push_back(directory);
    }
  }
  for (std::size_t i = 0; i < manifest.lines.size(); ++i) {
    if (changed && (*changed)[i]) {  // its target is this run's
      const std::string backup = LongTargetName(EntryPath(manifest.lines[i])) + kBackupSuffix;
      // This finisher's old image, which Windows keeps while it runs: set aside, it
      // goes at a later run's sweep.
      if (!RemoveCopy(backup) && FilesOf(manifest.lines[i], own, f) && f.image)
        os::RenameFile(backup, ApplicationDirectory(backup) + SetAsideName(os::OwnProcessId()));
    } else if (FilesOf(manifest.lines[i], own, f) && os::FileExists(f.target)) {
      RemoveCopy(f.backup);
    }
  }
}

// Before the first swap, until no target and no staged copy is in use, for at most
// this long in all: nothing is touched yet, so a scanner that holds a file for a while
// costs only time. Then the swaps run with their own waits, and a rollback decides.
constexpr unsigned kFreeWaitMs = 30000;

void WaitUntilFree(const UpdateManifest& manifest, const OwnFiles& own) {
  if (!os::file_calls.in_use) return;  // where nothing locks a file, nothing is in use
  unsigned waited = 0, pause = os::kFirstBusyPauseMs;
  EntryFiles f;
  std::size_t told = manifest.lines.size();
  for (std::size_t i = 0; i < manifest.lines.size() && waited < kFreeWaitMs;) {
    // This finisher's own image is in use for as long as it runs.
    if (!FilesOf(manifest.lines[i], own, f) || f.image || (!os::InUse(f.target) && !os::InUse(f.staged))) {
      ++i;
      continue;
    }
    if (tell_step && told != i) tell_step(RunStep::kWaitingForFile, os::InUse(f.target) ? f.target : f.staged, 0, 0);
    told = i;
    if (pause > kFreeWaitMs - waited) pause = kFreeWaitMs - waited;
    os::file_calls.pause(pause);
    waited += pause;
    pause = os::NextBusyPause(pause);
  }
}

}  // namespace

void ApplyUpdate(const std::string& manifest_path) {
  if (!os::FileExists(manifest_path)) return;
  UpdateManifest manifest = ReadManifest(manifest_path);
  const OwnFiles own = OwnFilesOf(manifest_path);
  // Consumed before any listed file is touched. A manifest that another process holds
  // with read and write sharing only can be read but not deleted: once more at the end.
  const bool consumed = os::RemoveFile(manifest_path);
  if (manifest.lines.empty()) return;
  WaitUntilFree(manifest, own);
  StatusReport report(manifest, ApplicationDirectory(manifest_path) + kStatusName);
  ChangedTargets changed(manifest.lines.size());
  bool failed = false;
  EntryFiles f;
  std::size_t files = 0, swapping = 0;
  for (const std::string& line : manifest.lines) files += IsFileEntry(line);
  for (std::size_t i = 0; i < manifest.lines.size() && !failed; ++i) {
    if (!FilesOf(manifest.lines[i], own, f)) continue;
    if (tell_step) tell_step(RunStep::kSwapping, f.target, ++swapping, files);
    const unsigned waited_from = os::busy_waited_ms;
    const char* call = nullptr;
    failed = !SwapStagedCopy(f, changed[i], call);
    if (failed) report.Fail(i, "failed", call, f.target, waited_from);
    else if (changed[i]) report.Set(i, "swapped");
  }
  if (failed && tell_step) tell_step(RunStep::kPuttingBack, std::string(), 0, 0);
  if (failed) RestorePass(manifest, own, &changed, &report);
  else PurgePass(manifest, own, &changed);
  if (!consumed) os::RemoveFile(manifest_path);
  report.Write();
}

void RefuseUpdate(const std::string& manifest_path, const char* call, unsigned long error, const std::string& file,
                  const std::string& words, unsigned waited_ms) {
  if (!os::FileExists(manifest_path)) return;
  UpdateManifest manifest = ReadManifest(manifest_path);
  const OwnFiles own = OwnFilesOf(manifest_path);
  const bool consumed = os::RemoveFile(manifest_path);
  StatusReport report(manifest, ApplicationDirectory(manifest_path) + kStatusName);
  // The file that tells why; the rest were not reached.
  std::size_t told = manifest.lines.size();
  EntryFiles f;
  for (std::size_t i = 0; i < manifest.lines.size(); ++i) {
    if (!FilesOf(manifest.lines[i], own, f)) continue;
    if (told == manifest.lines.size()) told = i;
    if (!file.empty() && os::SameName(os::ExpandFileName(f.listed), os::ExpandFileName(file))) told = i;
  }
  if (told < manifest.lines.size() && FilesOf(manifest.lines[told], own, f))
    report.Tell(told, "failed", call, f.target, error, words.empty() ? os::ErrorText(error) : words, waited_ms);
  ChangedTargets changed(manifest.lines.size());
  RestorePass(manifest, own, &changed);  // nothing was swapped: the staged copies go
  if (!consumed) os::RemoveFile(manifest_path);
  report.Write();
}

void RestoreFromManifest(const std::string& manifest_path) {
  if (!os::FileExists(manifest_path)) return;
  UpdateManifest manifest = ReadManifest(manifest_path);
  RestorePass(manifest, OwnFilesOf(manifest_path), nullptr);
}

void RestoreBackups(UpdateManifest* manifest) {
  if (!manifest || manifest->lines.empty()) return;
  RestorePass(*manifest, OwnFilesOf(ApplicationDirectory(os::ModuleFileName()) + kManifestName), nullptr);
}

void PurgeBackups(UpdateManifest* manifest) {
  if (!manifest || manifest->lines.empty()) return;
  PurgePass(*manifest, OwnFilesOf(ApplicationDirectory(os::ModuleFileName()) + kManifestName), nullptr);
}
