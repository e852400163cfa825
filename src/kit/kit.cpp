// The main application's half of the protocol, over the same platform layer as the
// finisher. Every file is written under a temporary name, flushed and renamed, so a
// crash leaves either the old file or the new one; the kit's record tells the
// versions apart by their SHA-256 at the next start.
#include "kit/finisher_kit.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/common.h"
#include "kit/sha256.h"
#include "os/os.h"

struct fk_update {
  std::string directory;
  std::vector<std::string> targets;
};

namespace {

constexpr const char* kRecordName = "~update.kit";     // never read by the finisher
constexpr const char* kKeptFinisher = "~finisher.kit";  // the finisher kept for a recovery
constexpr const char* kTemporarySuffix = ".~kit";
constexpr const char* kKeptOldSuffix = ".~old.kit";  // the program file's old version, kept
#ifdef _WIN32
constexpr const char* kFinisherName = "finisher.exe";
#else
constexpr const char* kFinisherName = "finisher";
#endif

thread_local std::string last_error;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string InDirectory(const std::string& directory, const char* name) {
  const bool ends_with_delimiter = std::string(os::kNameDelimiters).find(directory.back()) != std::string::npos;
  return directory + (ends_with_delimiter ? "" : std::string(1, os::kPathDelimiter)) + name;
}

std::string Read(const std::string& path) {
  std::string data, error;
  if (os::ReadWholeFile(path, data, error) != os::IoResult::kOk)
    throw Failure("Cannot read file \"" + path + "\". " + error);
  return data;
}

// Writes `data` as `path` through a flushed temporary file and one replacing move;
// with the permissions of `mode_of`, when given.
void WriteWhole(const std::string& path, const std::string& data, const std::string& mode_of = "") {
  const std::string temporary = path + kTemporarySuffix;
  std::string error;
  if (os::WriteWholeFile(temporary, data, error) != os::IoResult::kOk)
    throw Failure("Cannot write file \"" + temporary + "\". " + error);
  if (!mode_of.empty()) os::CopyFileMode(mode_of, temporary);
  if (!os::ReplaceFile(temporary, path)) {
    os::RemoveFile(temporary);
    throw Failure("Cannot rename \"" + temporary + "\" to \"" + path + "\"");
  }
}

// False when the file is there and stays: a second name of a running program, say.
bool TryRemove(const std::string& path) {
  if (os::ProbeFile(path) == os::Presence::kAbsent) return true;
  os::ClearReadOnly(path);
  return os::RemoveFile(path);
}

void RemoveIfThere(const std::string& path) {
  if (!TryRemove(path)) throw Failure("Cannot delete file \"" + path + "\"");
}

// One file of the record: its path and the size and hash of each version ("-" for
// a version that does not exist: the file is added).
struct Entry {
  std::string path, old_size, old_hash, new_size, new_hash;
};

struct Record {
  bool committed = false;
  std::vector<Entry> entries;
};

std::string VersionOf(const std::string& path, std::string& size) {
  if (!os::FileExists(path)) return size = "-", "-";
  const std::string data = Read(path);
  size = std::to_string(data.size());
  return Sha256Hex(data);
}

std::string RecordText(const Record& record) {
  std::string text = record.committed ? "committed\n" : "staging\n";
  for (const Entry& e : record.entries) {
    text += e.path;
    if (record.committed) text += "\t" + e.old_size + "\t" + e.old_hash + "\t" + e.new_size + "\t" + e.new_hash;
    text += "\n";
  }
  return text;
}

// False when there is no record.
bool ReadRecord(const std::string& directory, Record& record) {
  const std::string path = InDirectory(directory, kRecordName);
  if (!os::FileExists(path)) return false;
  const std::vector<std::string> lines = SplitLines(Read(path));
  if (lines.empty() || (lines[0] != "committed" && lines[0] != "staging"))
    throw Failure("The record \"" + path + "\" is not the kit's");
  record.committed = lines[0] == "committed";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields(1);
    for (char c : lines[i]) {
      if (c == '\t') fields.emplace_back();
      else fields.back().push_back(c);
    }
    if (record.committed && fields.size() != 5) throw Failure("The record \"" + path + "\" is damaged");
    fields.resize(5);
    record.entries.push_back(Entry{fields[0], fields[1], fields[2], fields[3], fields[4]});
  }
  return true;
}

// Which version a copy of a file holds.
enum class Version { kMissing, kOld, kNew, kOther };

Version VersionAt(const std::string& path, const Entry& e) {
  if (!os::FileExists(path)) return Version::kMissing;
  const std::string hash = Sha256Hex(Read(path));
  return hash == e.old_hash ? Version::kOld : hash == e.new_hash ? Version::kNew : Version::kOther;
}

bool AnyCopyLeft(const Entry& e) {
  return os::ProbeFile(e.path + kStagedSuffix) != os::Presence::kAbsent ||
         os::ProbeFile(e.path + kBackupSuffix) != os::Presence::kAbsent;
}

// An entry is old when its target holds the old version; a file the update adds has
// none, and a rollback keeps it where it was swapped in.
bool IsOld(const Entry& e, Version target) {
  return target == Version::kOld || (e.old_hash == "-" && (target == Version::kMissing || target == Version::kNew));
}

int Outcome(const std::string& directory, const Record& record, std::string* differing) {
  bool all_new = true, all_old = true;
  for (const Entry& e : record.entries) {
    const Version target = record.committed ? VersionAt(e.path, e) : Version::kOther;
    const bool copies = AnyCopyLeft(e);
    all_new &= target == Version::kNew && !copies;
    all_old &= IsOld(e, target) && !copies;
    if (differing && (!IsOld(e, target) || copies)) *differing += e.path + "\n";
  }
  // A manifest left means the finisher has not finished with it.
  if (!record.committed || os::FileExists(InDirectory(directory, kManifestName))) return FK_INTERRUPTED;
  return all_new ? FK_APPLIED : all_old ? FK_ROLLED_BACK : FK_INTERRUPTED;
}

// Runs `body`, turning a failure into its code and text.
template <typename Body>
int Guarded(Body body) {
  try {
    body();
    return FK_OK;
  } catch (const std::exception& failure) {
    last_error = failure.what();
    return FK_FAILED;
  }
}

int BadArgument(const char* what) {
  last_error = std::string("Missing or empty argument: ") + what;
  return FK_BAD_ARGUMENT;
}

bool Given(const char* text) { return text && *text; }

void Stage(fk_update* update, const std::string& target, const std::string& data,
           const std::string& source = "") {
  // The record lists the file before its copy exists, so a crash from here on leaves
  // nothing that the next start does not know of.
  Record record;
  for (const std::string& t : update->targets) record.entries.push_back(Entry{t, "", "", "", ""});
  record.entries.push_back(Entry{target, "", "", "", ""});
  WriteWhole(InDirectory(update->directory, kRecordName), RecordText(record));
  update->targets.push_back(target);
  WriteWhole(target + kStagedSuffix, data, source);
}

// A staging that was never committed: its copies go, the installed files are untouched.
void DropStage(const std::string& directory, const Record& record) {
  for (const Entry& e : record.entries) {
    RemoveIfThere(e.path + kStagedSuffix + kTemporarySuffix);
    RemoveIfThere(e.path + kStagedSuffix);
  }
  RemoveIfThere(InDirectory(directory, kRecordName) + kTemporarySuffix);
  RemoveIfThere(InDirectory(directory, kRecordName));
}

// Every file new: only the backups are left to delete.
void FinishApplied(const Record& record) {
  for (const Entry& e : record.entries)
    if (os::FileExists(e.path)) RemoveIfThere(e.path + kBackupSuffix);
}

// The running program's own file cannot be replaced or deleted: its old version goes
// back through the finisher, which ends the program first. A copy of the old version
// stays beside it until the record is forgotten, so that a finisher that fails and
// throws its staged copy away loses nothing. True when the finisher has work to do.
bool PrepareProgramEntry(const Entry& e, Version target) {
  const std::string staged = e.path + kStagedSuffix, backup = e.path + kBackupSuffix, kept = e.path + kKeptOldSuffix;
  if (IsOld(e, target)) {
    RemoveIfThere(staged);
    // A backup that is a second name of the running program goes with the finisher's
    // deletion of the backups, once the program has ended.
    return os::FileExists(e.path) && !TryRemove(backup);
  }
  if (VersionAt(kept, e) != Version::kOld) {
    const std::string& from = VersionAt(backup, e) == Version::kOld   ? backup
                              : VersionAt(staged, e) == Version::kOld ? staged
                                                                      : throw Failure("The old version of \"" + e.path + "\" is not there");
    WriteWhole(kept, Read(from), from);
  }
  if (VersionAt(staged, e) != Version::kOld) WriteWhole(staged, Read(kept), kept);
  return true;
}

// Puts every old version back; returns the entries left to the finisher (the running
// program's own file).
std::vector<std::string> RollBack(const Record& record, const std::string& program) {
  std::vector<std::string> through_finisher;
  for (const Entry& e : record.entries) {
    const std::string staged = e.path + kStagedSuffix, backup = e.path + kBackupSuffix;
    const Version target = VersionAt(e.path, e);
    if (os::SameName(os::ExpandFileName(e.path), os::ExpandFileName(program))) {
      if (PrepareProgramEntry(e, target)) through_finisher.push_back(e.path);
      continue;
    }
    if (IsOld(e, target)) {
      RemoveIfThere(staged);
      if (os::FileExists(e.path)) RemoveIfThere(backup);  // never a file's only copy
      continue;
    }
    // The old version is in the backup, or already staged by an earlier recovery.
    const bool in_backup = VersionAt(backup, e) == Version::kOld;
    if (!in_backup && VersionAt(staged, e) != Version::kOld)
      throw Failure("The old version of \"" + e.path + "\" is not there");
    const std::string& from = in_backup ? backup : staged;
    if (os::FileExists(e.path)) os::ClearReadOnly(e.path);
    if (!os::ReplaceFile(from, e.path)) throw Failure("Cannot put back \"" + e.path + "\"");
    RemoveIfThere(in_backup ? staged : backup);
  }
  return through_finisher;
}

std::string ManifestText(const std::vector<std::string>& targets) {
  std::string text = "\xEF\xBB\xBF";  // UTF-8: any path
  for (const std::string& target : targets) text += "0=" + target + "\r\n";
  return text;
}

// Starts the placed finisher. An earlier finisher's script may still be deleting the
// executable of that name (until it has deleted itself): then wait for the script to go,
// place the kept finisher again and try once more.
void StartFinisher(const std::string& directory, const char* program, unsigned long process_id) {
  const std::string finisher = InDirectory(directory, kFinisherName), kept = InDirectory(directory, kKeptFinisher);
  for (int attempt = 0;; ++attempt) {
    if (os::FileExists(finisher) && os::StartProcess(finisher, {program, std::to_string(process_id)})) return;
    if (attempt == 3 || !os::FileExists(kept)) throw Failure("Cannot start \"" + finisher + "\"");
    for (unsigned waited = 0; os::FileExists(InDirectory(directory, kScriptName)) && waited < 10000; waited += 50)
      os::Pause(50);
    WriteWhole(finisher, Read(kept), kept);
  }
}

}  // namespace

extern "C" {

const char* fk_last_error(void) { return last_error.c_str(); }

fk_update* fk_begin(const char* directory) {
  if (!Given(directory)) return BadArgument("directory"), nullptr;
  fk_update* update = nullptr;
  const int result = Guarded([&] {
    Record pending;
    if (ReadRecord(directory, pending)) throw Failure("An earlier update is pending: recover and forget it first");
    update = new fk_update{directory, {}};
  });
  return result == FK_OK ? update : nullptr;
}

int fk_stage_file(fk_update* update, const char* target, const char* source) {
  if (!update || !Given(target) || !Given(source)) return BadArgument("update, target or source");
  return Guarded([&] { Stage(update, target, Read(source), source); });
}

int fk_stage_memory(fk_update* update, const char* target, const void* data, size_t size) {
  if (!update || !Given(target) || (!data && size)) return BadArgument("update, target or data");
  return Guarded([&] { Stage(update, target, std::string(static_cast<const char*>(data), size)); });
}

int fk_place_finisher(fk_update* update, const char* source) {
  if (!update || !Given(source)) return BadArgument("update or source");
  return Guarded([&] {
    const std::string finisher = Read(source);
    WriteWhole(InDirectory(update->directory, kKeptFinisher), finisher, source);
    WriteWhole(InDirectory(update->directory, kFinisherName), finisher, source);
  });
}

int fk_commit(fk_update* update) {
  if (!update || update->targets.empty()) return BadArgument("update with a staged file");
  return Guarded([&] {
    Record record{true, {}};
    for (const std::string& target : update->targets) {
      Entry e{target, "", "", "", ""};
      e.old_hash = VersionOf(target, e.old_size);
      e.new_hash = VersionOf(target + kStagedSuffix, e.new_size);
      if (e.new_hash == "-") throw Failure("No staged copy of \"" + target + "\"");
      record.entries.push_back(e);
    }
    WriteWhole(InDirectory(update->directory, kRecordName), RecordText(record));
    WriteWhole(InDirectory(update->directory, kManifestName), ManifestText(update->targets));
  });
}

int fk_start_finisher(fk_update* update, const char* program, unsigned long process_id) {
  if (!update || !Given(program)) return BadArgument("update or program");
  return Guarded([&] { StartFinisher(update->directory, program, process_id); });
}

void fk_end(fk_update* update) { delete update; }

int fk_outcome(const char* directory, int* outcome, char* differing, size_t size) {
  if (!Given(directory) || !outcome) return BadArgument("directory or outcome");
  return Guarded([&] {
    Record record;
    std::string names;
    // A record half written is the start of a stage: the next recovery clears it.
    const bool started = os::FileExists(InDirectory(directory, kRecordName) + kTemporarySuffix);
    *outcome = ReadRecord(directory, record) ? Outcome(directory, record, &names)
               : started                     ? FK_INTERRUPTED
                                             : FK_NONE;
    if (differing && size > 0) {
      const std::size_t n = names.copy(differing, size - 1);
      differing[n] = '\0';
    }
  });
}

int fk_recover(const char* directory, const char* program, unsigned long process_id, int* outcome) {
  if (!Given(directory) || !Given(program) || !outcome) return BadArgument("directory, program or outcome");
  return Guarded([&] {
    Record record;
    const std::string record_temporary = InDirectory(directory, kRecordName) + kTemporarySuffix;
    if (!ReadRecord(directory, record)) {
      const bool started = os::FileExists(record_temporary);
      RemoveIfThere(record_temporary);
      return void(*outcome = started ? FK_ROLLED_BACK : FK_NONE);
    }
    const std::string manifest = InDirectory(directory, kManifestName);
    if (!record.committed) return DropStage(directory, record), void(*outcome = FK_ROLLED_BACK);
    RemoveIfThere(manifest);  // no finisher may act on it any more
    RemoveIfThere(manifest + kTemporarySuffix);
    RemoveIfThere(record_temporary);
    bool all_new = true;
    for (const Entry& e : record.entries) all_new &= VersionAt(e.path, e) == Version::kNew;
    if (all_new) return FinishApplied(record), void(*outcome = FK_APPLIED);
    const std::string program_path = os::IsFullPath(program) ? program : InDirectory(directory, program);
    const std::vector<std::string> rest = RollBack(record, program_path);
    if (rest.empty()) return void(*outcome = FK_ROLLED_BACK);
    const std::string kept = InDirectory(directory, kKeptFinisher);
    WriteWhole(InDirectory(directory, kFinisherName), Read(kept), kept);
    WriteWhole(manifest, ManifestText(rest));
    StartFinisher(directory, program, process_id);
    *outcome = FK_INTERRUPTED;
  });
}

int fk_forget(const char* directory) {
  if (!Given(directory)) return BadArgument("directory");
  return Guarded([&] {
    Record record;
    if (ReadRecord(directory, record))
      for (const Entry& e : record.entries) RemoveIfThere(e.path + kKeptOldSuffix);
    RemoveIfThere(InDirectory(directory, kRecordName));
    RemoveIfThere(InDirectory(directory, kKeptFinisher));
  });
}

}  // extern "C"
