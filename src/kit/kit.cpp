// The main application's half of the protocol, over the same platform layer as the
// finisher: the C interface and the staging. The kit's file helpers are in files.cpp,
// the record in record.cpp, what became of an update and its recovery in recovery.cpp.
#include "kit/finisher_kit.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "common/common.h"
#include "kit/record.h"
#include "kit/recovery.h"
#include "kit/machine.h"
#include "kit/policy.h"
#include "kit/release.h"
#include "kit/update.h"
#include "os/os.h"

using namespace kit;

namespace {

thread_local std::string last_error;
thread_local int last_code = FK_OK;
thread_local std::size_t names_size = 1;  // of the last fk_outcome's names

// A directory argument that names no directory: a missing one would otherwise look
// like a lock that another holds.
struct NotADirectory : Failure {
  using Failure::Failure;
};

int Fail(int code, const std::string& what) {
  last_error = what;
  return last_code = code;
}

// Runs `body`, turning a failure into its code and text.
template <typename Body>
int Guarded(Body body) {
  try {
    return body();
  } catch (const MachineRefusal& refusal) {
    return Fail(refusal.code, refusal.what());
  } catch (const CodedFailure& failure) {
    return Fail(failure.code, failure.what());
  } catch (const NoSpace& failure) {
    return Fail(FK_NO_SPACE, failure.what());
  } catch (const Cancelled& failure) {
    return Fail(FK_CANCELLED, failure.what());
  } catch (const NotADirectory& failure) {
    return Fail(FK_BAD_ARGUMENT, failure.what());
  } catch (const std::exception& failure) {
    return Fail(FK_FAILED, failure.what());
  }
}

int BadArgument(const std::string& what) { return Fail(FK_BAD_ARGUMENT, what); }
int Missing(const char* what) { return BadArgument(std::string("Missing or empty argument: ") + what); }

bool Given(const char* text) { return text && *text; }

// A per-machine update installs only what the author signed: nothing else is staged.
int OnlyRelease() {
  return BadArgument("The application directory needs elevation to be written: only a signed release "
                     "(fk_stage_release) can be staged for it");
}

// The finisher's, the kit's and the protocol's own names in `directory` that are
// directories (planted, or left by another program): an empty one is removed, and the
// first that stays is returned; empty when none stands.
std::string RemovePlantedDirectories(const std::string& directory) {
  for (const char* name : {kRecordName, kManifestName, os::kLockName, kStatusName, kRestartName, kKeptFinisher,
                           kAsideName, kFinisherName, kScriptName, kVersionName, kFailedName, kHashesName,
                           kSettingsName, kInstalledName}) {
    const std::string path = InDirectory(directory, name);
    if (os::ProbeFile(path) != os::Presence::kDirectory) continue;
    os::file_calls.remove_directory(path);  // one try: a directory is never busy for long
    if (os::ProbeFile(path) == os::Presence::kDirectory) return path;
  }
  return std::string();
}

// A directory argument that names a missing file or a file: refused before anything else.

// Who works on the directory's files when the kit wants to.
enum class Holder { kNone, kStaging, kFinisher };

// How long a short call of another instance's kit (an outcome, a confirm) is waited for.
constexpr unsigned kKitCallWaitMs = 1000;

// The directory's lock, held while the kit works on the directory's files: by a call,
// or by an update from fk_begin until fk_end or until its finisher holds it. A finisher
// takes the same lock for its whole run.
struct KitLock {
  explicit KitLock(const std::string& directory) : holder(Take(directory)) {}
  ~KitLock() { Release(); }
  KitLock(const KitLock&) = delete;
  KitLock& operator=(const KitLock&) = delete;
  void Release() {
    os::UnlockDirectory(handle);
    handle = 0;
  }
  long long handle = 0;
  // The system's error where the lock could not be had for a cause of its own (a full
  // or write-protected volume): no one holds the directory then, and nothing else
  // stands in the way of a call that only reads.
  unsigned long failure = 0;
  // A directory that stands where the kit or the finisher keeps a file of its own, and
  // is not empty: nothing is done here until it is moved away.
  std::string planted;
  Holder holder;

 private:
  Holder Take(const std::string& directory) {
    RequireDirectory(directory);
    planted = RemovePlantedDirectories(directory);
    if (!planted.empty()) return Holder::kNone;
    // A finisher that a kit started waits for the lock that kit lets go: it is at work
    // already, and it still is when the lock came free just now.
    if (FinisherRunning(directory)) return Holder::kFinisher;
    handle = os::LockDirectory(directory, 0, &failure);
    if (!handle && !failure) {
      if (IsStaging(directory)) return Holder::kStaging;
      handle = os::LockDirectory(directory, kKitCallWaitMs, &failure);
      if (!handle && !failure) return IsStaging(directory) ? Holder::kStaging : Holder::kFinisher;
    }
    if (!FinisherRunning(directory)) return Holder::kNone;
    Release();
    return Holder::kFinisher;
  }
  // A finisher that has yet to read its manifest: it reads it under the lock, and lets
  // the lock go before it starts the program again.
  static bool FinisherRunning(const std::string& directory) {
    const std::string finisher = InDirectory(directory, kFinisherName);
    return ManifestLeft(directory) && os::FileExists(finisher) &&
           !os::ProcessesRunning({finisher}).empty();
  }
  // The record of an update that another handle stages and has not committed.
  static bool IsStaging(const std::string& directory) {
    std::string head;
    return os::ReadHead(InDirectory(directory, kRecordName), 8, head) && head == "staging\n";
  }
};

int Busy(Holder holder) {
  return Fail(FK_BUSY, holder == Holder::kStaging ? "Another update of this directory is being staged"
                                                  : "A finisher is working on this directory");
}

// Why a call that changes the directory's files may not go on: another holder, a
// planted directory, or a lock that could not be had (the system's error and text);
// FK_OK when it may.
int Refused(const KitLock& lock, const std::string& directory) {
  if (lock.holder != Holder::kNone) return Busy(lock.holder);
  if (!lock.planted.empty())
    return Fail(FK_FAILED, "A directory stands where the update keeps a file of its own; move it away: \"" +
                               lock.planted + "\"");
  if (!lock.failure) return FK_OK;
  return Fail(os::IsNoSpace(lock.failure) ? FK_NO_SPACE : FK_FAILED,
              "Cannot create the lock file \"" + InDirectory(directory, os::kLockName) + "\". " +
                  os::ErrorText(lock.failure) + " (" + std::to_string(lock.failure) + ")");
}

// The update is forgotten; `left` names the kept files that could not be deleted yet.
int Forgotten(const std::string& left) {
  if (left.empty()) return FK_OK;
  return Fail(FK_FAILED, "Cannot delete these files now; each goes at a later start:\n" + left);
}

// A hash as the record holds it: lower case.
std::string ExpectedHash(const char* sha256_hex) {
  std::string expected = sha256_hex ? sha256_hex : "";
  for (char& c : expected) c = char(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return expected;
}

// Whether `source` can be renamed to a name beside `target`: the same volume as the
// nearest directory of the target that exists.
bool OnTheSameVolume(const std::string& source, const std::string& target) {
  const std::string directory = NearestDirectory(target);
  os::FileId a, b;
  return os::IdentifyFile(source, a) && os::IdentifyFile(directory.empty() ? target : directory, b) && a.volume == b.volume;
}

// A full path as the file system takes it, "." and ".." resolved; any other as given,
// to be refused.
std::string TargetOf(const char* given) { return os::IsFullPath(given) ? os::ExpandFileName(given) : given; }

// Whether the directory that holds `target` (the nearest one that exists) is the
// application directory or lies below it with every link resolved.
bool ReachedFromInside(const std::string& directory, const std::string& target) {
  const std::string parent = NearestDirectory(target);
  const std::string inside = os::ResolvedPath(directory), reached = os::ResolvedPath(parent.empty() ? target : parent);
  if (inside.empty() || reached.empty()) return true;  // not to be told: the textual test stands
  return os::SameName(WithoutFinalDelimiter(reached), WithoutFinalDelimiter(inside)) || IsInside(reached, inside);
}

// Why `target` cannot be staged in this update; empty when it can.
std::string RefusalOf(const fk_update* update, const std::string& target) {
  if (update->committed) return "The update is committed: nothing more can be staged";
  // The staged copies would go to the user's VirtualStore, which the finisher never sees.
  if (os::WritesAreVirtualized(update->directory))
    return "This program runs with UAC virtualization: give it an application manifest (requestedExecutionLevel) "
           "so that its files are staged where the finisher finds them";
  if (!os::IsFullPath(target)) return "The target is not a full path: \"" + target + "\"";
  // The record keeps a name a line, its fields split by tabs.
  if (!IsRecordableName(target))
    return "The target's name holds a control character or is not UTF-8: \"" + target + "\"";
  // The lock, the recovery's search and the finisher cover the directory alone.
  if (!IsInside(os::ExpandFileName(target), os::ExpandFileName(update->directory)))
    return "The target is not inside the application directory \"" + update->directory + "\": \"" + target + "\"";
  // Nor may a link to a directory elsewhere lead out of it: the copies would be written
  // and deleted there.
  if (!ReachedFromInside(update->directory, target))
    return "The target lies outside the application directory \"" + update->directory +
           "\" once its links are followed: \"" + target + "\"";
  if (os::ProbeFile(target) == os::Presence::kDirectory) return "The target is a directory: \"" + target + "\"";
  if (IsProtocolFile(update->directory, target))
    return "The target is one of the finisher's, the kit's or the protocol's own files: \"" + target + "\"";
  if (update->keys.count(os::NameKey(os::ExpandFileName(target))))
    return "The target is staged already: \"" + target + "\"";
  return std::string();
}

int CheckedStage(fk_update* update, const std::string& target, std::size_t size) {
  const std::string refusal = RefusalOf(update, target);
  if (!refusal.empty()) return BadArgument(refusal);
  const std::string directory = NearestDirectory(target);  // staging makes the rest
  // A staged copy left from an earlier try is replaced: its bytes come free.
  unsigned long long replaced = 0;
  if (!os::FileSize(target + kStagedSuffix, replaced)) replaced = 0;
  RequireSpace(directory, target, size, replaced);
  return FK_OK;
}

// The record of an update being staged: what staging touches. A removal touches
// nothing until the commit records it with its old version.
std::string StagingText(const std::vector<Entry>& entries) {
  Record record{false, {}};
  for (const Entry& e : entries)
    if (e.kind != Kind::kRemoval) record.entries.push_back(e);
  return RecordText(record);
}

// Adds an entry to the record before the file system changes for it, so that a crash
// from here on leaves nothing that the next start does not know of.
// fk_begin wrote its first line.
void RecordEntry(fk_update* update, const Entry& e) {
  const std::string path = InDirectory(update->directory, kRecordName);
  std::string error;
  if (os::AppendFile(path, RecordLine(e, false), error) != os::IoResult::kOk)
    throw Failure("Cannot write file \"" + path + "\". " + error);
}


// Creates the missing directories above `target`, outermost first, each recorded
// before it is made. Returns those it made.
std::vector<std::string> MakeParents(fk_update* update, const std::string& target) {
  std::vector<std::string> missing, made;
  for (std::string d = ParentOf(target); !d.empty() && os::ProbeFile(d) == os::Presence::kAbsent; d = ParentOf(d))
    missing.push_back(d);
  for (auto d = missing.rbegin(); d != missing.rend(); ++d) {
    RecordEntry(update, DirectoryEntry(*d));
    if (!os::MakeDirectory(*d)) throw Failure("Cannot create directory \"" + *d + "\"");
    made.push_back(*d);
    update->entries.push_back(DirectoryEntry(*d));
  }
  return made;
}

// Stages `target`, its new version written by `write` (which returns its hash and
// size) as its staged copy; `expected`, when not empty, is the hash it must have;
// `moved_from`, when not empty, the download that `write` moves in. A failure or a
// cancel at any call of `reporter` takes back everything of this call. The copy takes
// the mode of the file it replaces: a program stays runnable.
template <typename Write>
int Stage(fk_update* update, const std::string& target, const std::string& expected, Reporter& reporter,
          Write write, const std::string& moved_from = std::string()) {
  std::vector<std::string> made = MakeParents(update, target);
  Entry e = FileEntry(target);
  e.source = moved_from;
  RecordEntry(update, e);
  const std::string staged = target + kStagedSuffix;
  // Nothing staged: the copy taken back, the directories made for it gone again, and
  // then the record as it was (a stop before that leaves a record that names them).
  const auto take_back = [&] {
    TakeBackCopy(e);
    for (auto d = made.rbegin(); d != made.rend(); ++d) os::RemoveEmptyDirectory(*d);
    update->entries.resize(update->entries.size() - made.size());
    WriteWhole(InDirectory(update->directory, kRecordName), StagingText(update->entries));
  };
  try {
    e.new_hash = write(staged, e.new_size);
    if (e.new_hash.empty()) throw Failure("The system's SHA-256 failed");
    if (!expected.empty() && e.new_hash != expected) {
      take_back();
      return Fail(FK_MISMATCH, "The SHA-256 of the new version of \"" + target + "\" is " + e.new_hash + ", not " + expected);
    }
    reporter.Finish();
  } catch (const std::exception&) {
    take_back();
    throw;
  }
  // A link has no mode of its own: a change would reach its file.
  if (os::FileExists(target) && !os::IsLink(staged)) os::CopyFileMode(target, staged);
  update->entries.push_back(e);
  update->keys.insert(os::NameKey(os::ExpandFileName(target)));
  return FK_OK;
}

void CopyNames(const std::string& names, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  const std::size_t n = names.copy(buffer, size - 1);
  buffer[n] = '\0';
}

std::string ProgramPath(const std::string& directory, const char* program) {
  return os::IsFullPath(program) ? program : InDirectory(directory, program);
}

// Runs `body` under the directory's lock, once no manifest waits for a finisher.
template <typename Body>
int WhileFinished(const char* directory, Body body) {
  if (!Given(directory)) return Missing("directory");
  return Guarded([&]() -> int {
    KitLock lock(directory);
    if (const int refused = Refused(lock, directory)) return refused;
    // Committed and not yet run, or handed to the finisher by a recovery: the files
    // still need the record and the kept copies.
    if (ManifestLeft(directory))
      return BadArgument("The update is not finished: a finisher is to run on its manifest; recover first");
    return body(lock);
  });
}

// Counts this start of a build on probation: each start once (os::OwnStart). True once the build
// has had its starts unconfirmed, the revert handed to the finisher, which ends this
// process. A revert that cannot be staged (a kept version gone, no finisher to run it)
// leaves the build as it is; one the finisher rolls back is not tried again, or every
// start would hand the same revert over.
bool EndProbation(const std::string& directory, KitLock& lock) {
  VersionNote note;
  const std::string self = os::OwnStart();  // this start, whatever its process id
  if (!ReadVersionNote(directory, note) || note.probation == 0 || note.program.empty() || note.last == self)
    return false;
  if (note.starts < note.probation) {
    ++note.starts;
    note.last = self;
    WriteVersionNote(directory, note);
    return false;
  }
  if (!os::FileExists(InDirectory(directory, kKeptFinisher)) && !os::FileExists(InDirectory(directory, kFinisherName)))
    return false;
  try {
    StageRevert(directory);
  } catch (const Failure&) {
    return false;
  }
  note.probation = 0;  // handed over
  WriteVersionNote(directory, note);
  HandOver(directory, note.program, uint32_t(os::OwnProcessId()), [&] { lock.Release(); });
  return true;
}

// Copies `text` with its NUL, or refuses a buffer too small for it.
int CopyText(const std::string& text, char* buffer, size_t size) {
  if (!buffer || size <= text.size())
    return BadArgument("The buffer holds " + std::to_string(buffer ? size : 0) + " bytes; " +
                       std::to_string(text.size() + 1) + " are needed");
  CopyNames(text, buffer, size);
  return FK_OK;
}

// Takes back what was staged after the first `entries` entries and `downloads`
// downloads: the copies (a download moved in goes back), the directories made, then
// the record as it was.
void TakeBackSince(fk_update* update, std::size_t entries, std::size_t downloads) {
  for (std::size_t i = update->entries.size(); i-- > entries;) {
    const Entry& e = update->entries[i];
    if (e.kind == Kind::kFile) TakeBackCopy(e);
    if (e.kind == Kind::kDirectory) os::RemoveEmptyDirectory(e.path);
    else update->keys.erase(os::NameKey(os::ExpandFileName(e.path)));
  }
  update->entries.resize(entries);
  update->downloads.resize(downloads);
  WriteWhole(InDirectory(update->directory, kRecordName), StagingText(update->entries));
}

// The elevated run's copy of a file from the user's staging: exactly the listed bytes,
// read through one handle of a plain file there, hashed as they are written into a copy
// that root alone can read until its hash matched; then it gets the target's
// permissions (natively, for a new file, the download's less any bit that would lend it
// privileges).
int StageFromUser(fk_update* update, const std::string& target, const Release::File& file,
                  const std::string& downloads) {
  if (const int checked = CheckedStage(update, target, std::size_t(file.size))) return checked;
  Reporter reporter(&update->progress, file.size);
  const std::string name = downloads + "/" + file.path;
  os::UserFile read;
  const int staged = Stage(update, target, file.hash, reporter, [&](const std::string& copy, std::string& n) {
    const std::string temporary = copy + kTemporarySuffix;
    os::Sha256 hash;
    unsigned long long copied = 0;
    bool cancelled = false;
    std::string error;
    TryRemove(temporary);  // an earlier run's, in the directory that only we can write
    const os::BlockSink sink = HashingSink(hash, &reporter, copied, cancelled);
    const os::IoResult written = os::WriteRootOnlyFile(temporary, [&](const os::BlockWriter& put) {
      return os::ReadUserFile(update->user_staging, name, file.size,
                              [&](const char* d, std::size_t size) { return sink(d, size) && put(d, size); }, read,
                              error) == os::IoResult::kOk;
    }, error);
    if (cancelled) throw Cancelled("Cancelled: \"" + target + "\" is not staged");
    if (written != os::IoResult::kOk) throw Failure("Cannot copy \"" + name + "\" to \"" + temporary + "\". " + error);
    if (!os::ReplaceFile(temporary, copy)) {
      os::RemoveFile(temporary);
      throw Failure("Cannot rename \"" + temporary + "\" to \"" + copy + "\"");
    }
    if (copied != file.size)
      throw MachineRefusal(FK_MISMATCH, "The download \"" + name + "\" has " + std::to_string(copied) +
                                            " bytes, not " + std::to_string(file.size) + " as the release lists");
    n = std::to_string(copied);
    return hash.HexDigest();
  });
  if (staged == FK_OK) os::ReleaseRootOnlyFile(target + kStagedSuffix, target, read.mode);
  return staged;
}

// Stages a listed link as the link itself, made from the list's text (a per-machine
// update's too: nothing of it comes from the user's staging).
int StageLink(fk_update* update, const std::string& target, const Release::File& file) {
  if (const int checked = CheckedStage(update, target, 0)) return checked;
  Reporter reporter(&update->progress, 0);
  return Stage(update, target, file.hash, reporter, [&](const std::string& copy, std::string& n) {
    TryRemove(copy);
    if (!os::MakeLink(file.link, copy))
      throw Failure("Cannot make the link \"" + copy + "\" to \"" + file.link + "\". " +
                    os::ErrorText(os::last_error));
    n = std::to_string(file.link.size());
    return HashLink(copy);
  });
}

// Stages what `release` needs in the update's directory from `downloads`. Returns the
// first call's failure.
int StageRelease(fk_update* update, const Release& release, const std::string& downloads) {
  // The cache is left as it is: a staging call that is refused touches nothing.
  for (const Release::File* file : NeededFiles(release, update->directory, false)) {
    const std::string target = InRelease(update->directory, file->path), source = InRelease(downloads, file->path);
    if (!file->link.empty()) {
      if (const int staged = StageLink(update, target, *file)) return staged;
    } else if (update->user_staging) {
      if (const int staged = StageFromUser(update, target, *file, downloads)) return staged;
    } else {
      unsigned long long size = 0;
      if (!os::FileSize(source, size)) throw Failure("Cannot read file \"" + source + "\"");
      if (size != file->size)
        return Fail(FK_MISMATCH, "The download \"" + source + "\" has " + std::to_string(size) + " bytes, not " +
                                     std::to_string(file->size) + " as the release lists");
      if (const int staged = fk_stage_download(update, target.c_str(), source.c_str(), file->hash.c_str())) return staged;
    }
    if (file->runnable) os::MakeRunnable(target + kStagedSuffix);  // a download has no run bit
  }
  for (const std::string& removal : release.removals) {
    const std::string target = InRelease(update->directory, removal);
    if (os::ProbeFile(target) == os::Presence::kAbsent) continue;
    if (const int staged = fk_stage_removal(update, target.c_str())) return staged;
  }
  return FK_OK;
}

// The per-machine form of a call on a finished update, where the directory needs elevation.
template <typename Call>
bool PerMachine(const char* directory, int& result, Call call) {
  if (!Given(directory)) return false;
  bool machine = false;
  result = Guarded([&]() -> int {
    RequireDirectory(directory);
    machine = os::NeedsElevation(directory);
    return machine ? call() : FK_OK;
  });
  return machine || result != FK_OK;
}

}  // namespace

namespace kit {

void RequireDirectory(const std::string& directory) {
  const os::Presence presence = os::ProbeFile(WithoutFinalDelimiter(directory));
  if (presence == os::Presence::kAbsent || presence == os::Presence::kPresent)
    throw NotADirectory("Not a directory: \"" + directory + "\"");
}

int CallGuarded(const std::function<int()>& body) { return Guarded(body); }

fk_release* OpenReleaseBytes(std::string text, std::string sign, const std::string& trusted_keys,
                             const std::string& list) {
  fk_release* opened = nullptr;
  const int result = Guarded([&]() -> int {
    const std::string keys = Read(trusted_keys);
    switch (SignedBy(text, sign, keys)) {
      case Signed::kNoKeys: return BadArgument("No PUBLIC KEY block in \"" + trusted_keys + "\"");
      case Signed::kBadKey: return BadArgument("A PUBLIC KEY block of \"" + trusted_keys + "\" is not a P-256 key");
      case Signed::kNo: return Fail(FK_BAD_SIGNATURE, "No trusted key signed the release list \"" + list + "\"");
      case Signed::kYes: break;
    }
    Release release;
    std::string why;
    if (!ParseRelease(text, release, why)) return BadArgument("The release list \"" + list + "\" is damaged: " + why);
    // A key may sign for several applications: the list must be for the one the keys name.
    why = ApplicationRefusal(release, keys);
    if (!why.empty()) return Fail(FK_BAD_SIGNATURE, "The release list \"" + list + "\" is for another application: " + why);
    opened = new fk_release{std::move(release), std::move(text), std::move(sign), std::string()};
    return FK_OK;
  });
  if (result == FK_OK) last_code = FK_OK;
  return opened;
}

}  // namespace kit

extern "C" {

const char* fk_last_error(void) { return last_error.c_str(); }
int fk_last_code(void) { return last_code; }
size_t fk_names_size(void) { return names_size; }

fk_update* fk_begin(const char* directory) {
  if (!Given(directory)) return Missing("directory"), nullptr;
  fk_update* update = nullptr;
  const int result = Guarded([&]() -> int {
    RequireDirectory(directory);
    if (os::NeedsElevation(directory)) return (update = BeginMachineUpdate(directory)), FK_OK;
    KitLock lock(directory);
    if (const int refused = Refused(lock, directory)) return refused;
    if (ManifestLeft(directory))
      return Fail(FK_PENDING, "An earlier update is committed and not yet applied");
    if (os::ProbeFile(InDirectory(directory, kRecordName)) != os::Presence::kAbsent) {
      // A build that starts the next update works: an applied update is confirmed.
      std::string names;
      const int outcome = OutcomeOf(directory, names);
      if (outcome != FK_APPLIED && outcome != FK_REVERTED)
        return Fail(FK_PENDING, "An earlier update is pending: recover and forget it first");
      NoteOutcome(directory, outcome);
      ForgetUpdate(directory);  // a kept file that stays is put aside: it goes later
    }
    TryRemove(InDirectory(directory, kVersionName));  // of no update
    ClearAside(directory);
    RemoveSetAsideFinishers(directory);
    // From here the record tells another instance that an update is being staged.
    WriteWhole(InDirectory(directory, kRecordName), "staging\n");
    update = new fk_update(directory, lock.handle);  // held until fk_end or the finisher's start
    lock.handle = 0;
    return FK_OK;
  });
  if (result == FK_OK) last_code = FK_OK;
  return result == FK_OK ? update : nullptr;
}

int fk_stage_file(fk_update* update, const char* target, const char* source) {
  return fk_stage_file_checked(update, target, source, nullptr);
}

int fk_stage_file_checked(fk_update* update, const char* given, const char* source, const char* sha256_hex) {
  if (!update || !Given(given) || !Given(source)) return Missing("update, target or source");
  if (!update->staging.empty()) return OnlyRelease();
  return Guarded([&]() -> int {
    const std::string target = TargetOf(given);
    const std::string expected = ExpectedHash(sha256_hex);
    if (sha256_hex && expected.size() != 64) return BadArgument("Not a SHA-256 of 64 hexadecimal digits: " + expected);
    unsigned long long size = 0;
    if (!os::FileSize(source, size)) throw Failure("Cannot read file \"" + std::string(source) + "\"");
    const int checked = CheckedStage(update, target, size);
    if (checked != FK_OK) return checked;
    Reporter reporter(&update->progress, size);
    return Stage(update, target, expected, reporter, [&](const std::string& copy, std::string& n) {
      return CopyWhole(source, copy, n, &reporter);
    });
  });
}

int fk_stage_memory(fk_update* update, const char* given, const void* data, size_t size) {
  if (!update || !Given(given) || (!data && size)) return Missing("update, target or data");
  if (!update->staging.empty()) return OnlyRelease();
  return Guarded([&]() -> int {
    const std::string target = TargetOf(given);
    const int checked = CheckedStage(update, target, size);
    if (checked != FK_OK) return checked;
    Reporter reporter(&update->progress, size);
    return Stage(update, target, "", reporter, [&](const std::string& copy, std::string& n) {
      const char* bytes = static_cast<const char*>(data);
      os::Sha256 hash;
      for (std::size_t at = 0; at < size; at += std::size_t(kReportEvery)) {
        const std::size_t block = std::min<std::size_t>(size - at, std::size_t(kReportEvery));
        hash.Add(bytes + at, block);
        reporter.Add(block);
      }
      WriteWhole(copy, std::string(bytes, size));
      n = std::to_string(size);
      return hash.HexDigest();
    });
  });
}

int fk_stage_download(fk_update* update, const char* given, const char* source, const char* sha256_hex) {
  if (!update || !Given(given) || !Given(source)) return Missing("update, target or source");
  if (!update->staging.empty()) return OnlyRelease();
  return Guarded([&]() -> int {
    const std::string target = TargetOf(given), expected = ExpectedHash(sha256_hex);
    if (sha256_hex && expected.size() != 64) return BadArgument("Not a SHA-256 of 64 hexadecimal digits: " + expected);
    const std::string download = os::ExpandFileName(source);
    if (!IsRecordableName(download))
      return BadArgument("The download's name holds a control character or is not UTF-8: \"" + download + "\"");
    unsigned long long size = 0;
    if (!os::FileSize(download, size)) throw Failure("Cannot read file \"" + download + "\"");
    const std::string refusal = RefusalOf(update, target);
    if (!refusal.empty()) return BadArgument(refusal);
    // A link is no download: its content is copied, and only the link goes at the commit.
    // Nor is a download whose bytes cannot be flushed first: moved in unflushed, a power
    // cut could leave the staged copy empty once its name counts.
    if (os::IsLink(download) || !OnTheSameVolume(download, target) ||
        os::file_calls.flush_file(download) != os::Result::kDone) {  // a copy, hashed as it is written
      const int staged = fk_stage_file_checked(update, target.c_str(), download.c_str(), sha256_hex);
      if (staged == FK_OK) update->downloads.push_back(download);  // taken over at the commit
      return staged;
    }
    // Moved in under the kit's name first, then hashed where it lies: the bytes checked
    // are the bytes staged. Until the commit it goes back wherever the staging is taken back.
    Reporter reporter(&update->progress, size);
    return Stage(update, target, expected, reporter, [&](const std::string& copy, std::string& n) {
      TryRemove(copy);
      if (!os::RenameFile(download, copy)) throw Failure("Cannot move \"" + download + "\" to \"" + copy + "\"");
      const std::string hash = HashFile(copy, true, &reporter);
      unsigned long long moved = 0;
      if (hash.empty() || !os::FileSize(copy, moved)) throw Failure("Cannot read file \"" + copy + "\"");
      n = std::to_string(moved);
      return hash;
    }, download);
  });
}

int fk_set_progress(fk_update* update, fk_progress callback, void* context) {
  if (!update) return Missing("update");
  update->progress = Progress();
  if (callback)
    update->progress = [callback, context](unsigned long long done, unsigned long long total) {
      return callback(context, done, total) == 0;
    };
  return FK_OK;
}

int fk_stage_removal(fk_update* update, const char* given) {
  if (!update || !Given(given)) return Missing("update or target");
  if (!update->staging.empty()) return OnlyRelease();
  return Guarded([&]() -> int {
    const std::string target = TargetOf(given);
    const std::string refusal = RefusalOf(update, target);
    if (!refusal.empty()) return BadArgument(refusal);
    Entry e = FileEntry(target);
    e.kind = Kind::kRemoval;
    update->entries.push_back(e);
    update->keys.insert(os::NameKey(os::ExpandFileName(target)));
    return FK_OK;
  });
}

int fk_set_restart_arguments(fk_update* update, const char* const* arguments, size_t count) {
  if (!update || (count && !arguments)) return Missing("update or arguments");
  if (update->committed) return BadArgument("The update is committed already");
  std::vector<std::string> restart;
  for (size_t i = 0; i < count; ++i) {
    const std::string argument = arguments[i] ? arguments[i] : "";
    if (argument.find_first_of("\r\n") != std::string::npos)
      return BadArgument("A restart argument holds a line break: \"" + argument + "\"");
    restart.push_back(argument);
  }
  // The finisher could not start the program with them, and would say so only afterwards.
  if (!os::ArgumentsFit(restart))
    return BadArgument("The restart arguments are longer than a process start can carry (" + std::to_string(count) +
                       " arguments): see the reference for the limit");
  update->restart = restart;
  return FK_OK;
}

int fk_place_finisher(fk_update* update, const char* source) {
  if (!update || !Given(source)) return Missing("update or source");
  // The finisher installed with the application runs (it lies beside the keys of a
  // per-machine install): never written over.
  if (!update->staging.empty() || os::FileExists(InDirectory(update->directory, kTrustedKeysName))) return FK_OK;
  return Guarded([&]() -> int {
    if (!os::IsPlatformProgram(source))
      return BadArgument("Not a program of this platform: \"" + std::string(source) + "\"");
    for (const char* name : {kKeptFinisher, kFinisherName}) {
      CopyAs(source, InDirectory(update->directory, name));
      os::MakeRunnable(InDirectory(update->directory, name));  // a download has no run bit
    }
    return FK_OK;
  });
}

namespace {

// A replaced or removed file's old version stays beside it until the new build is
// confirmed: as a second link where the volume allows it (it costs no space), else as
// a copy.
void KeepOldVersion(const std::string& directory, const Entry& e, const std::vector<std::string>& running) {
  if (e.kind == Kind::kDirectory || e.Added()) return;
  if (RemoveOrPutAside(directory, e.path + kKeptOldSuffix) == Removal::kStays)
    throw Failure("Cannot delete file \"" + e.path + kKeptOldSuffix + "\"");
  KeepVersion(e.path, e.path + kKeptOldSuffix, std::find(running.begin(), running.end(), e.path) != running.end());
}

}  // namespace

int fk_commit(fk_update* update) {
  if (update && !update->staging.empty()) {
    if (update->committed) return BadArgument("The update is committed already");
    return Guarded([&] { return CommitMachineUpdate(update); });
  }
  const bool staged = update && std::any_of(update->entries.begin(), update->entries.end(),
                                            [](const Entry& e) { return e.kind != Kind::kDirectory; });
  if (!staged) return Missing("update with a staged file or removal");
  if (update->committed) return BadArgument("The update is committed already");
  return Guarded([&]() -> int {
    Record record{true, update->entries};
    unsigned long long total = 0, size = 0;
    for (const Entry& e : record.entries)
      if (e.kind != Kind::kDirectory && os::FileSize(e.path, size)) total += size;
    Reporter reporter(&update->progress, total);
    for (Entry& e : record.entries) {
      if (e.kind == Kind::kDirectory) continue;
      DescribeOld(e.path, e, &reporter);  // the old version is read once, here
      if (e.kind == Kind::kRemoval) continue;
      e.new_stamp = StampOf(e.path + kStagedSuffix);
      if (e.new_stamp == "-") throw Failure("No staged copy of \"" + e.path + "\"");
    }
    reporter.Finish();
    const std::string record_path = InDirectory(update->directory, kRecordName);
    WriteWhole(record_path, RecordText(record));
    try {
      const std::vector<std::string> running = RunningTargets(record.entries);
      for (const Entry& e : record.entries) KeepOldVersion(update->directory, e, running);
      // Present when the finisher reads the manifest: it writes what it did there.
      WriteWhole(InDirectory(update->directory, kStatusName), "");
      WriteRestartArguments(update->directory, update->restart);
      // There, it tells the finisher that the kit placed it (no script: the kit deletes
      // what it leaves), and the name its window shows.
      WriteWhole(InDirectory(update->directory, kSettingsName),
                 update->display.empty() ? std::string() : "display " + update->display + "\n");
      if (!update->version.empty() || update->probation)
        WriteVersionNote(update->directory, VersionNote{update->version, "", update->probation, 0, ""});
      WriteWhole(InDirectory(update->directory, kManifestName), ManifestText(record.entries));
    } catch (const std::exception&) {
      // Taken back: the update stays staged, to be committed again or given up.
      for (const Entry& e : record.entries)
        if (e.kind != Kind::kDirectory) TryRemove(e.path + kKeptOldSuffix);
      TryRemove(InDirectory(update->directory, kStatusName));
      TryRemove(InDirectory(update->directory, kRestartName));
      TryRemove(InDirectory(update->directory, kVersionName));
      TryRemove(InDirectory(update->directory, kSettingsName));
      WriteWhole(record_path, StagingText(update->entries));
      throw;
    }
    update->committed = true;
    for (const std::string& download : update->downloads) TryRemove(download);  // taken over
    return FK_OK;
  });
}

namespace {

// Every staged copy is still there with the size the record has for it: a scanner's
// quarantine or a cleaner must not turn the update into a partial one.
void CheckStagedCopies(const std::string& directory) {
  Record record;
  if (ReadRecord(directory, record) != RecordState::kRead || !record.committed)
    throw Failure("The update's record is gone or damaged");
  for (const Entry& e : record.entries) {
    unsigned long long size = 0;
    if (e.kind == Kind::kFile && (!VersionSize(e.path + kStagedSuffix, size) || std::to_string(size) != e.new_size))
      throw Failure("The staged copy of \"" + e.path + "\" is gone or has changed");
  }
}

}  // namespace

int fk_start_finisher(fk_update* update, const char* program, uint32_t process_id) {
  if (!update || !Given(program)) return Missing("update or program");
  if (!update->committed) return BadArgument("The update is not committed yet");
  if (!update->staging.empty()) return Guarded([&] { return StartMachineFinisher(update, program, process_id); });
  return Guarded([&]() -> int {
    CheckStagedCopies(update->directory);
    // The program a probation's revert starts, there before the finisher runs.
    VersionNote note;
    if (ReadVersionNote(update->directory, note) && note.probation) {
      note.program = program;
      WriteVersionNote(update->directory, note);
    }
    // Started while the lock is held, the finisher waits for it; every kit call sees
    // the finisher at work from its start on, so no one comes between.
    HandOver(update->directory, program, process_id, [&] {
      os::UnlockDirectory(update->lock);
      update->lock = 0;
    });
    return FK_OK;
  });
}

void fk_end(fk_update* update) {
  if (!update) return;
  // An update given up before its commit takes back everything it staged.
  if (!update->staging.empty() && !update->committed) Guarded([&] { return DropMachineStaging(update), FK_OK; });
  else if (update->lock && !update->committed) Guarded([&] { return DropStaging(update->directory), FK_OK; });
  os::UnlockDirectory(update->lock);
  delete update;
}

int fk_outcome(const char* directory, int* outcome, char* differing, size_t size) {
  if (!Given(directory) || !outcome) return Missing("directory or outcome");
  return Guarded([&]() -> int {
    std::string names;
    RequireDirectory(directory);
    if (os::NeedsElevation(directory)) {
      *outcome = MachineOutcome(directory, names);
      CopyNames(names, differing, size);
      names_size = names.size() + 1;
      return FK_OK;
    }
    KitLock lock(directory);
    if (lock.holder == Holder::kStaging || !lock.planted.empty()) {
      // Another instance stages, or no update can be under way: run as usual.
      *outcome = FK_NONE;
    } else if (lock.holder == Holder::kFinisher) {
      *outcome = FK_IN_PROGRESS;  // the finisher at work starts the program when done
    } else {
      *outcome = OutcomeOf(directory, names);
      if (*outcome != FK_INTERRUPTED) {  // nothing is under way
        ClearLeftovers(directory);
        ClearAside(directory);
        RemoveSetAsideFinishers(directory);
        NoteOutcome(directory, *outcome);
      }
      if (*outcome == FK_APPLIED && lock.handle && EndProbation(directory, lock)) *outcome = FK_IN_PROGRESS;
    }
    CopyNames(names, differing, size);
    names_size = names.size() + 1;
    return FK_OK;
  });
}

int fk_recover(const char* directory, const char* program, uint32_t process_id, int* outcome) {
  if (!Given(directory) || !Given(program) || !outcome) return Missing("directory, program or outcome");
  return Guarded([&]() -> int {
    RequireDirectory(directory);
    if (os::NeedsElevation(directory)) return (*outcome = HandMachineTask(directory, "recover", program, process_id)), FK_OK;
    KitLock lock(directory);
    if (const int refused = Refused(lock, directory)) return refused;
    std::string named;
    std::vector<std::string> handed;
    *outcome = RecoverUpdate(directory, ProgramPath(directory, program), named, handed);
    if (!handed.empty() && HandToFinisher(directory, handed, program, process_id, [&] { lock.Release(); }))
      *outcome = FK_INTERRUPTED;
    else
      NoteOutcome(directory, *outcome);
    return FK_OK;
  });
}

int fk_startup(const char* directory, const char* program, uint32_t process_id, int* outcome) {
  if (!Given(directory) || !Given(program) || !outcome) return Missing("directory, program or outcome");
  int result = fk_outcome(directory, outcome, nullptr, 0);
  if (result != FK_OK || *outcome != FK_INTERRUPTED) return result;
  int recovered = FK_NONE;
  result = fk_recover(directory, program, process_id, &recovered);
  if (result == FK_OK) *outcome = recovered == FK_INTERRUPTED ? FK_IN_PROGRESS : recovered;
  return result;
}

size_t fk_reasons(const char* directory, char* buffer, size_t size) {
  if (!Given(directory)) return Missing("directory"), 0;
  std::string text;
  const int result = Guarded([&]() -> int {
    const std::string path = InDirectory(directory, kStatusName);
    if (os::NeedsElevation(directory)) text = MachineReasons(directory);
    else if (os::ProbeFile(path) != os::Presence::kAbsent) text = Read(path);
    return FK_OK;
  });
  if (result != FK_OK) return 0;
  CopyNames(text, buffer, size);
  return text.size() + 1;
}

int fk_confirm(const char* directory) {
  int result = FK_OK;
  if (PerMachine(directory, result, [&] { return ForgetMachineUpdate(directory, true); })) return result;
  return WhileFinished(directory, [&](KitLock&) -> int {
    std::string names;
    const int outcome = OutcomeOf(directory, names);
    if (outcome == FK_INTERRUPTED) return BadArgument("The update is interrupted: recover it first");
    NoteOutcome(directory, outcome);
    return outcome == FK_NONE ? FK_OK : Forgotten(ForgetUpdate(directory));
  });
}

int fk_revert(const char* directory, const char* program, uint32_t process_id) {
  if (!Given(program)) return Missing("program");
  int result = FK_OK;
  if (PerMachine(directory, result, [&] { return HandMachineTask(directory, "revert", program, process_id), FK_OK; }))
    return result;
  return WhileFinished(directory, [&](KitLock& lock) -> int {
    std::string names;
    if (OutcomeOf(directory, names) != FK_APPLIED) return BadArgument("Only an applied update can be reverted");
    StageRevert(directory);
    HandOver(directory, program, process_id, [&] { lock.Release(); });
    return FK_OK;
  });
}

int fk_forget(const char* directory) {
  int result = FK_OK;
  if (PerMachine(directory, result, [&] { return ForgetMachineUpdate(directory, false); })) return result;
  return WhileFinished(directory, [&](KitLock&) -> int {
    VersionNote note;
    std::string names;
    if (ReadVersionNote(directory, note)) NoteOutcome(directory, OutcomeOf(directory, names));
    return Forgotten(ForgetUpdate(directory));
  });
}

int fk_set_version(fk_update* update, const char* label) {
  if (!update || !Given(label)) return Missing("update or label");
  if (update->committed) return BadArgument("The update is committed already");
  if (!IsVersion(label)) return BadArgument("Not a version of dotted numbers: \"" + std::string(label) + "\"");
  update->version = label;
  return FK_OK;
}

int fk_set_display_name(fk_update* update, const char* name) {
  if (!update || !Given(name)) return Missing("update or name");
  if (update->committed) return BadArgument("The update is committed already");
  if (!IsRecordableName(name))
    return BadArgument("The name holds a control character or is not UTF-8: \"" + std::string(name) + "\"");
  update->display = name;
  return FK_OK;
}

int fk_set_probation(fk_update* update, unsigned starts) {
  if (!update) return Missing("update");
  if (update->committed) return BadArgument("The update is committed already");
  update->probation = starts;
  return FK_OK;
}

fk_release* fk_release_open(const char* list, const char* signature, const char* trusted_keys) {
  if (!Given(list) || !Given(signature) || !Given(trusted_keys))
    return Missing("list, signature or trusted keys"), nullptr;
  std::string text, sign;
  if (Guarded([&] { return text = Read(list), sign = Read(signature), FK_OK; }) != FK_OK) return nullptr;
  return OpenReleaseBytes(std::move(text), std::move(sign), trusted_keys, list);
}

int fk_release_version(const fk_release* release, char* buffer, size_t size) {
  if (!release) return Missing("release");
  return CopyText(release->release.version, buffer, size);
}

int fk_release_needed(const fk_release* release, const char* directory, char* names, size_t size) {
  if (!release || !Given(directory)) return Missing("release or directory");
  return Guarded([&]() -> int {
    RequireDirectory(directory);
    std::string needed;
    for (const Release::File* file : NeededFiles(release->release, directory, true, MachineCacheDirectory(directory)))
      if (file->link.empty()) needed += file->path + "\n";  // a link is made from the list: no download
    CopyNames(needed, names, size);
    names_size = needed.size() + 1;
    return FK_OK;
  });
}

int fk_stage_release(fk_update* update, const fk_release* release, const char* downloads,
                     const char* installed_version) {
  if (!update || !release || !Given(downloads) || !Given(installed_version))
    return Missing("update, release, downloads or installed version");
  const std::string& version = release->release.version;
  if (!IsVersion(installed_version))
    return BadArgument("Not a version of dotted numbers: \"" + std::string(installed_version) + "\"");
  if (update->committed) return BadArgument("The update is committed: nothing more can be staged");
  if (CompareVersions(version, installed_version) <= 0)
    return Fail(FK_OLDER, "The release's version " + version + " is not newer than the installed " + installed_version);
  if (!update->staging.empty()) {
    const int staged = Guarded([&] { return StageMachineRelease(update, release, downloads); });
    if (staged == FK_OK) update->version = version;
    if (staged == FK_OK) Guarded([&] {
      MachineState state{"staging", "", "", version, installed_version, ""};
      return WriteMachineState(update->staging, state), FK_OK;
    });
    return staged;
  }
  const std::size_t entries = update->entries.size(), downloaded = update->downloads.size();
  const int result = Guarded([&] { return StageRelease(update, release->release, downloads); });
  if (result == FK_OK) {
    update->version = version;
    return FK_OK;
  }
  const std::string error = last_error;  // the failure's own text, whatever the taking back does
  Guarded([&] { return TakeBackSince(update, entries, downloaded), FK_OK; });
  return Fail(result, error);
}

void fk_release_close(fk_release* release) { delete release; }

int fk_needs_elevation(const char* directory, int* needs) {
  if (!Given(directory) || !needs) return Missing("directory or needs");
  return Guarded([&]() -> int {
    RequireDirectory(directory);
    const os::ElevationPlan plan = os::PlanElevation(directory);
    *needs = plan == os::ElevationPlan::kNone ? 0 : plan == os::ElevationPlan::kConsent ? 1 : 2;
    return FK_OK;
  });
}

int fk_failed_version(const char* directory, char* buffer, size_t size) {
  if (!Given(directory)) return Missing("directory");
  std::string failed;
  const int result = Guarded([&]() -> int {
    RequireDirectory(directory);
    failed = os::NeedsElevation(directory) ? MachineFailedVersion(directory) : FailedVersion(directory);
    return FK_OK;
  });
  return result == FK_OK ? CopyText(failed, buffer, size) : result;
}

int fk_release_wanted(const fk_release* release, const char* directory, const char* installed_version, int* wanted) {
  if (!release || !Given(directory) || !wanted) return Missing("release, directory or wanted");
  return Guarded([&]() -> int {
    RequireDirectory(directory);
    const std::string version = release->release.version;
    const bool machine = os::NeedsElevation(directory);
    const std::string failed = machine ? MachineFailedVersion(directory) : FailedVersion(directory);
    const std::string floor = machine ? InstalledFloor(directory) : std::string();
    const bool newer = (!installed_version || !*installed_version || !IsVersion(installed_version) ||
                        CompareVersions(version, installed_version) > 0) &&
                       (floor.empty() || CompareVersions(version, floor) > 0);
    *wanted = newer && version != failed && !(machine ? MachineWaiting(directory, version) : Waiting(directory, version));
    return FK_OK;
  });
}

int fk_forget_failed(const char* directory) {
  int result = FK_OK;
  if (PerMachine(directory, result, [&] { return ForgetMachineFailed(directory), FK_OK; })) return result;
  return Guarded([&]() -> int {
    KitLock lock(directory);
    TryRemove(InDirectory(directory, kFailedName));
    ForgetUntried(directory);
    return FK_OK;
  });
}

}  // extern "C"
