// The main application's half of the protocol, over the same platform layer as the
// finisher: the C interface, its argument checks, its codes and the per-machine
// dispatch. The staging is in staging.cpp, the kit's file helpers in files.cpp, the
// record in record.cpp, what became of an update and its recovery in recovery.cpp, the
// fetching in fetch.cpp (and its C calls in kit_fetch.cpp).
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
#include "kit/staging.h"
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
    const std::string expected = ExpectedHash(sha256_hex);
    if (sha256_hex && expected.size() != 64) return BadArgument("Not a SHA-256 of 64 hexadecimal digits: " + expected);
    StageFile(update, TargetOf(given), source, expected);
    return FK_OK;
  });
}

int fk_stage_memory(fk_update* update, const char* given, const void* data, size_t size) {
  if (!update || !Given(given) || (!data && size)) return Missing("update, target or data");
  if (!update->staging.empty()) return OnlyRelease();
  return Guarded([&]() -> int {
    StageMemory(update, TargetOf(given), data, size);
    return FK_OK;
  });
}

int fk_stage_download(fk_update* update, const char* given, const char* source, const char* sha256_hex) {
  if (!update || !Given(given) || !Given(source)) return Missing("update, target or source");
  if (!update->staging.empty()) return OnlyRelease();
  return Guarded([&]() -> int {
    const std::string expected = ExpectedHash(sha256_hex);
    if (sha256_hex && expected.size() != 64) return BadArgument("Not a SHA-256 of 64 hexadecimal digits: " + expected);
    StageDownload(update, TargetOf(given), os::ExpandFileName(source), expected);
    return FK_OK;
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
    StageRemoval(update, TargetOf(given));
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

int fk_commit(fk_update* update) {
  if (update && !update->staging.empty()) {
    if (update->committed) return BadArgument("The update is committed already");
    return Guarded([&] { return CommitMachineUpdate(update); });
  }
  const bool staged = update && std::any_of(update->entries.begin(), update->entries.end(),
                                            [](const Entry& e) { return e.kind != Kind::kDirectory; });
  if (!staged) return Missing("update with a staged file or removal");
  if (update->committed) return BadArgument("The update is committed already");
  return Guarded([&] { return CommitUpdate(update), FK_OK; });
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
  const int result = Guarded([&] { return StageRelease(update, release->release, downloads), FK_OK; });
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
