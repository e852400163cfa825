#include "common/common.h"
#include "os/os.h"

namespace {

// Swaps one staged copy into place, keeping the target as the backup copy.
// False when the staged copy could not be put in place.
bool SwapStagedCopy(const std::string& target) {
  const std::string staged = target + kStagedSuffix, backup = target + kBackupSuffix;
  // A staged copy that cannot be looked for may be there: passing over it would
  // install only part of the update.
  const os::Presence presence = os::ProbeFile(staged);
  if (presence != os::Presence::kPresent) return presence == os::Presence::kAbsent;
  // Fails harmlessly when the update adds the file. It also fails on a backup left by an
  // earlier run, which would block the swap: that one is stale while the target exists
  // (otherwise it is the file's only copy and stays).
  if (!os::RenameFile(target, backup) && os::FileExists(backup) && os::FileExists(target)) {
    os::RemoveFile(backup);
    os::RenameFile(target, backup);
  }
  return os::RenameFile(staged, target);
}

void RestoreEntry(const std::string& target) {
  const std::string staged = target + kStagedSuffix, backup = target + kBackupSuffix;
  const os::Presence staged_copy = os::ProbeFile(staged);
  if (staged_copy == os::Presence::kPresent) os::RemoveFile(staged);
  // A staged copy beside its target means the entry was never swapped, so a backup
  // copy here is an earlier run's and older than the target: keep the target.
  if (staged_copy != os::Presence::kAbsent && os::ProbeFile(target) != os::Presence::kAbsent) return;
  if (os::FileExists(backup)) {
    os::RemoveFile(target);
    os::RenameFile(backup, target);
  }
}

}  // namespace

void ApplyUpdate(const std::string& manifest_path) {
  if (!os::FileExists(manifest_path)) return;
  UpdateManifest manifest = ReadManifest(manifest_path);
  os::RemoveFile(manifest_path);  // consumed before any listed file is touched
  if (manifest.lines.empty()) return;
  bool failed = false;
  for (const std::string& line : manifest.lines) {
    if (IsFileEntry(line) && !SwapStagedCopy(EntryPath(line))) {
      failed = true;
      break;
    }
  }
  if (failed) RestoreBackups(&manifest);
  else PurgeBackups(&manifest);
}

void RestoreFromManifest(const std::string& manifest_path) {
  if (!os::FileExists(manifest_path)) return;
  UpdateManifest manifest = ReadManifest(manifest_path);
  RestoreBackups(&manifest);
}

void RestoreBackups(UpdateManifest* manifest) {
  if (!manifest || manifest->lines.empty()) return;
  SortLines(*manifest);
  for (const std::string& line : manifest->lines) {
    if (IsFileEntry(line)) RestoreEntry(EntryPath(line));
    else os::RemoveEmptyDirectory(EntryPath(line));
  }
}

void PurgeBackups(UpdateManifest* manifest) {
  if (!manifest || manifest->lines.empty()) return;
  SortLines(*manifest);
  for (const std::string& line : manifest->lines)
    if (IsFileEntry(line)) os::RemoveFile(EntryPath(line) + kBackupSuffix);
}
