// The shared module: the update manifest, the file transaction and the self-removal.
#pragma once

#include <string>
#include <vector>

constexpr const char* kManifestName = "~finished.file";
// What the run did with each file: written only where it exists when the manifest is read.
constexpr const char* kStatusName = "~finished.status";
constexpr const char* kScriptName = "killme.bat";
// Installed with the application beside the finisher, writable only as the directory
// is: the keys whose signature a release must carry. Where they are, the finisher is
// the installed one: it stays after its run, and a release may replace it.
constexpr const char* kTrustedKeysName = "finisher.keys";
// The arguments to start the program again with, one a line: written by the kit, read
// only where it exists.
constexpr const char* kRestartName = "~restart.kit";
// The finisher's settings, "display <name>" a line: written by the kit, read only where
// it exists. Where it does, the kit placed the finisher and removes what the finisher
// leaves: the finisher writes no script, and sets its own executable aside.
constexpr const char* kSettingsName = "~settings.kit";
constexpr const char* kStagedSuffix = ".~up";
constexpr const char* kBackupSuffix = ".~bf";
constexpr unsigned kPauseMs = 500;

// The manifest's lines as they stand, in file order until sorted.
struct UpdateManifest {
  std::vector<std::string> lines;
};

std::size_t EntryCount(const UpdateManifest& manifest);
const std::string& EntryLine(const UpdateManifest& manifest, std::size_t index);
std::string EntryKind(const std::string& line);  // before the first "="; empty without one
std::string EntryPath(const std::string& line);  // after the kind and one character more
std::string EntryKind(const UpdateManifest& manifest, std::size_t index);
std::string EntryPath(const UpdateManifest& manifest, std::size_t index);
bool IsFileEntry(const std::string& line);  // the kind is exactly "0"

// Splits text into lines at CR LF, lone CR or lone LF; a NUL byte ends the text.
std::vector<std::string> SplitLines(const std::string& text);
// A manifest's bytes as UTF-8 text: after a UTF-8 mark (EF BB BF) as they stand, after
// a UTF-16 LE mark (FF FE) converted, without a mark converted from the system's 8-bit
// code page. Done in place; false when a marked text is not valid in its encoding.
bool DecodeManifestText(std::string& text);
// Reads a manifest; throws std::runtime_error when the file cannot be opened or read.
UpdateManifest ReadManifest(const std::string& path);
// The system's case-ignoring text order; `along`, when given, holds a flag per line
// and is put in the same order; `from`, when given, gets each sorted line's place
// before the sort.
void SortLines(UpdateManifest& manifest, std::vector<bool>* along = nullptr, std::vector<std::size_t>* from = nullptr);

// Swaps every staged copy in, and rolls back what it swapped if one swap fails.
void ApplyUpdate(const std::string& manifest_path);
void RestoreFromManifest(const std::string& manifest_path);
// Swaps nothing: the update is given up as a rollback of nothing, its staged copies
// deleted and the status telling that `call` failed on the entry of `file` (empty, or
// not listed: the first file): with the system's `error` and its text, or for a cause
// of the finisher's own (`error` 0) with `words`; `waited_ms` the time it waited.
void RefuseUpdate(const std::string& manifest_path, const char* call, unsigned long error,
                  const std::string& file = std::string(), const std::string& words = std::string(),
                  unsigned waited_ms = 0);
// Judged by the files alone: sorts; null or empty: nothing.
void RestoreBackups(UpdateManifest* manifest);
void PurgeBackups(UpdateManifest* manifest);

// What a run does, told to the finisher's window where it shows one: the file (or the
// program) waited for and the entries done of `total`. Null: told nowhere.
enum class RunStep { kWaitingForProgram, kWaitingForFile, kSwapping, kPuttingBack };
extern void (*tell_step)(RunStep step, const std::string& file, std::size_t done, std::size_t total);

// The directory of an executable's full path, ending with the path delimiter.
std::string ApplicationDirectory(const std::string& executable_path);
std::string SelfRemovalScript(const std::string& executable_path);
// Writes and starts the script that deletes this executable, then exits with 0.
// Throws std::runtime_error when the script cannot be written.
[[noreturn]] void RemoveSelf();
// The name a finisher of process `pid` sets its executable aside as, in its directory:
// "~finisher.<pid>.del"; and whether a name is one. Inline: the finisher's size counts.
inline std::string SetAsideName(unsigned long pid) {
  std::string name = "~finisher.";
  return name.append(std::to_string(pid)).append(".del");
}
inline bool IsSetAsideName(const std::string& name) {
  // "~finisher." (10 characters), 1 to 10 digits, ".del"
  if (name.size() < 15 || name.size() > 24 || name.compare(0, 10, "~finisher.") != 0 ||
      name.compare(name.size() - 4, 4, ".del") != 0)
    return false;
  for (std::size_t i = 10; i < name.size() - 4; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}
// Deletes the executables that finishers set aside in `directory` and that no process
// of theirs runs any more; one still held stays for a later sweep.
void RemoveSetAsideFinishers(const std::string& directory);
