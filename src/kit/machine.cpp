// A per-machine install's user half: the staging in a directory of the user's own, and
// what the kit reads of the application directory without writing it.
#include "kit/machine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "common/common.h"
#include "kit/finisher_kit.h"
#include "kit/policy.h"
#include "kit/record.h"
#include "kit/recovery.h"
#include "kit/release.h"
#include "kit/update.h"

namespace kit {

namespace {

// How long a per-machine call waits for another's short call on the staging.
constexpr unsigned kStagingWaitMs = 1000;
// The downloads moved into the staging, one "staged<TAB>source" a line, each noted
// before its move: a stager killed before its commit leaves them for the next begin to
// put back.
constexpr const char* kMovedName = "~moved.kit";

// Seventeen bytes hold sixteen digits and the terminating null. Zero padding gives each value the
// same width, so 255 becomes 00000000000000ff and values joined without a separator stay
// unambiguous.
std::string Hex(unsigned long long value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", value);
  return text;
}

std::string StagingPath(const std::string& staging, const char* name) { return InDirectory(staging, name); }

// Deletes a tree of the user's staging; a link is deleted, never followed.
void RemoveTree(const std::string& path) {
  // The link test has to come before the listing: listing through a link would delete the contents
  // of its target, which may lie outside the staging.
  if (os::ProbeFile(path) != os::Presence::kDirectory || os::IsLink(path)) {
    TryRemove(path);
    return;
  }
  std::vector<os::DirectoryEntry> entries;
  os::ListDirectory(path, entries);
  for (const os::DirectoryEntry& entry : entries) RemoveTree(InDirectory(path, entry.name.c_str()));
  // Results are ignored on the way down, so an entry that could not be deleted leaves its parent
  // directories in place without an error.
  os::RemoveEmptyDirectory(path);
}

// What a staging holds of one update; the state, the confirmation and the failed
// version stay.
void ClearStaging(const std::string& staging) {
  RemoveTree(StagingPath(staging, kFilesName));
  for (const char* name : {kListName, kSignatureName, kStatusName, kSettingsName, kMovedName})
    TryRemove(StagingPath(staging, name));
}

// Notes a move into the staging before it is made. False: not noted, so not moved.
bool NoteMove(const std::string& staging, const std::string& staged, const std::string& source) {
  std::string error;
  return (staged + source).find_first_of("\t\n") == std::string::npos &&
         os::AppendFile(StagingPath(staging, kMovedName), staged + "\t" + source + "\n", error) == os::IoResult::kOk;
}

// Puts back each download that a stager moved in and did not commit, whole, where its
// name is free; what cannot go back goes with the staging.
void TakeBackMoves(const std::string& staging) {
  std::string text;
  const std::string path = StagingPath(staging, kMovedName);
  if (!ReadIfPresent(path, text)) return;
  for (const std::string& line : SplitLines(text)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string staged = line.substr(0, tab), source = line.substr(tab + 1);
    if (os::ProbeFile(staged) == os::Presence::kPresent && os::ProbeFile(source) == os::Presence::kAbsent)
      os::RenameFile(staged, source);
  }
  TryRemove(path);
}

// The staging's lock, and whether a finisher holds the application directory's.
struct MachineLock {
  MachineLock(const std::string& directory, unsigned wait_ms) : staging(StagingDirectoryOf(directory)) {
    // The path is empty when there is no staging root for the user or the application directory
    // cannot be identified.
    if (staging.empty())
      throw Failure("No directory of this user's can hold the staging of a per-machine update of \"" + directory + "\"");
    MakeDirectories(staging);
    unsigned long failure = 0;
    handle = os::LockDirectory(staging, wait_ms, &failure);
    // A zero handle with a zero error means another process holds the lock. That is no failure
    // here: `handle` stays zero and the caller decides what to answer.
    if (!handle && failure)
      throw Failure("Cannot lock directory \"" + staging + "\". " + os::ErrorText(failure));
    unsigned long refused = 0;
    // This only probes the application directory, without waiting, and lets the lock go again at
    // once. No lock and no error means that someone else holds it. An error, as when the user may
    // not lock there, tells nothing about a finisher and so does not count as one at work.
    const long long held = handle ? os::LockDirectory(directory, 0, &refused) : 0;
    elevated_at_work = handle && !held && !refused;
    // kNoLockNeeded stands for success without a lock, so there is nothing to release.
    if (held != os::kNoLockNeeded) os::UnlockDirectory(held);
  }
  ~MachineLock() { os::UnlockDirectory(handle); }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  // Passes the lock to the caller, who must release it. The zero left behind keeps the destructor
  // from unlocking it, so the lock can outlive this object.
  long long Take() { return std::exchange(handle, 0); }
  std::string staging;
  long long handle = 0;
  // Meaningful only with a nonzero `handle`; without the staging's lock the application directory
  // is not probed and this stays false.
  bool elevated_at_work = false;
};

void RequireFree(const MachineLock& lock) {
  if (!lock.handle || lock.elevated_at_work)
    throw MachineRefusal(FK_BUSY, "A finisher or another update is working on this directory");
}

// These are the states in which work was handed over and its result is not yet noted:
// CommitMachineUpdate writes the first, HandMachineTask the other two. "staging", "done" and
// "refused" are not pending.
bool Pending(const MachineState& state) {
  return state.state == "committed" || state.state == "revert" || state.state == "recover";
}

// Whether this user's staging holds a task or a refusal of its own, which the outcome
// tells whoever made the directory's last update.
bool HasOwnTask(const std::string& staging) {
  MachineState state;
  return !staging.empty() && ReadMachineState(staging, state) && (Pending(state) || state.state == "refused");
}

// The application directory's record as it stands: its confirmation names it.
std::string RecordStamp(const std::string& directory) { return StampOf(InDirectory(directory, kRecordName)); }

// The directory's outcome from its files alone: interrupted too while an elevated run
// that swapped has not finished its part there.
int DirectoryOutcome(const std::string& directory, std::string& differing) {
  const int outcome = OutcomeOf(directory, differing, false);
  MachineOwner owner;
  return outcome != FK_NONE && ReadMachineOwner(directory, owner) && !owner.done ? FK_INTERRUPTED : outcome;
}

// Whether an elevated run took this user's committed install on: the directory's note
// names them and the commit's ticket, and the update's record was begun. Whatever the staging says
// then (a finisher killed before it noted the run, or a run killed after its swaps), the
// directory's files tell the outcome.
bool TakenOn(const std::string& directory, const MachineState& state) {
  MachineOwner owner;
  return (state.state == "committed" || (state.state == "refused" && state.task == "install")) && !state.ticket.empty() &&
         ReadMachineOwner(directory, owner) && owner.user == os::OwnUser() && owner.ticket == state.ticket &&
         os::ProbeFile(InDirectory(directory, kRecordName)) != os::Presence::kAbsent;
}

// Whether the task the staging holds was done in the directory, whose outcome (not
// interrupted) is `outcome`: an install taken on, a revert of an update no longer
// applied, a recovery.
bool TaskDone(const std::string& directory, const MachineState& state, int outcome) {
  if (state.state == "refused" && state.task != "install") return false;  // its reasons stay
  if (state.state == "revert") return outcome != FK_APPLIED;
  return state.state == "recover" || TakenOn(directory, state);
}

// The stored stamp must equal that of the present record, so a confirmation lapses by itself once
// the record's stamp changes. A stamp of "-" never counts as confirmed.
bool Confirmed(const std::string& directory, const std::string& staging) {
  std::string text, error;
  const std::string stamp = RecordStamp(directory);
  return stamp != "-" &&
         os::ReadWholeFile(StagingPath(staging, kConfirmedName), text, error) == os::IoResult::kOk &&
         text == stamp + "\n";
}

// The outcome of the application directory's last update, read only, with what the
// user confirmed or forgot of it; and what the staging says.
int OutcomeHere(const std::string& directory, const std::string& staging, const MachineState* state,
                std::string& differing) {
  if (IsOtherUsersUpdate(directory) && !(state && (Pending(*state) || state->state == "refused"))) return FK_NONE;
  const int outcome = DirectoryOutcome(directory, differing);
  if (outcome == FK_INTERRUPTED) return outcome;
  if (state && (Pending(*state) || state->state == "refused") && TaskDone(directory, *state, outcome)) state = nullptr;
  if (state && Pending(*state)) return FK_INTERRUPTED;  // handed to a finisher that did not run
  if (state && state->state == "refused") return state->task == "install" ? FK_ROLLED_BACK : outcome;
  return outcome != FK_NONE && Confirmed(directory, staging) ? FK_NONE : outcome;
}

// Starts the installed finisher with the program and its process id, lets the
// staging's lock `held` go, and returns once the finisher holds it. Throws Failure,
// keeping the lock, when no finisher starts.
void StartInstalledFinisher(const std::string& directory, const std::string& staging, long long& held,
                            const std::string& program, uint32_t process_id) {
  const std::string finisher = InDirectory(directory, kFinisherName);
  if (!os::IsPlatformProgram(finisher))
    throw Failure("No finisher is installed in the application directory: \"" + finisher + "\"");
  int pid = 0;
  if (!os::StartProcess(finisher, {program, std::to_string(process_id)}, &pid))
    throw Failure("Cannot start \"" + finisher + "\"");
  // The lock is released only after the process has started, so an earlier failure leaves it with
  // the caller. Zeroing `held` first prevents a second unlock by its owner. The wait has to
  // follow, since the finisher cannot get the lock before this.
  os::UnlockDirectory(std::exchange(held, 0));
  AwaitFinisherLock(staging, pid);
}

// Counts this start of an applied build on probation, each process once, in the
// staging. True once the build has had its starts unconfirmed: the revert is handed to
// the finisher, which asks for the one consent that decides it (refused, the build
// stays, and no later start asks again) and ends this process once it is given.
bool EndMachineProbation(const std::string& directory, MachineLock& lock, const MachineState& state) {
  VersionNote note;
  const std::string self = os::OwnStart();  // this start, whatever its process id
  if (!ReadVersionNote(lock.staging, note) || note.probation == 0 || note.program.empty() || note.last == self ||
      state.state != "done" || state.task != "install")
    return false;
  if (note.starts < note.probation) {
    ++note.starts;
    note.last = self;
    WriteVersionNote(lock.staging, note);
    return false;
  }
  if (os::PlanElevation(directory) == os::ElevationPlan::kUnavailable) return false;
  note.probation = 0;  // handed over, once
  WriteVersionNote(lock.staging, note);
  WriteMachineState(lock.staging, MachineState{"revert", "", "", state.version, state.installed, state.ticket});
  StartInstalledFinisher(directory, lock.staging, lock.handle, note.program, uint32_t(os::OwnProcessId()));
  return true;
}

}  // namespace

// The key is made of 16 digits for the volume, a hyphen and 32 for the file's id, 49 characters in
// all. It rests on the directory's identity instead of its path, so two spellings of one path lead
// to the same staging.
std::string StagingKey(const os::FileId& id) { return Hex(id.volume) + "-" + Hex(id.high) + Hex(id.index); }

std::string MachineCacheDirectory(const std::string& directory) {
  if (!os::NeedsElevation(directory)) return std::string();
  const std::string staging = StagingDirectoryOf(directory);
  try {
    if (!staging.empty()) MakeDirectories(staging);
  } catch (const Failure&) {  // a cache: the files are read again next time
  }
  return staging;
}

std::string StagingDirectoryOf(const std::string& directory) {
  const std::string root = os::UserStagingRoot();
  os::FileId id;
  if (root.empty() || !os::IdentifyFile(WithoutFinalDelimiter(directory), id)) return std::string();
  return InDirectory(root, StagingKey(id).c_str());
}

bool ReadMachineState(const std::string& staging, MachineState& state) {
  std::string text;
  state = MachineState{};
  return ReadIfPresent(StagingPath(staging, kMachineStateName), text) && ParseMachineState(text, state);
}

bool ParseMachineState(const std::string& text, MachineState& state) {
  state = MachineState{};
  for (const std::string& line : SplitLines(text)) {
    const std::size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
    for (auto field : {std::make_pair("state", &state.state), std::make_pair("task", &state.task),
                       std::make_pair("reason", &state.reason), std::make_pair("version", &state.version),
                       std::make_pair("installed", &state.installed), std::make_pair("ticket", &state.ticket)})
      if (key == field.first) *field.second = value;
  }
  return !state.state.empty();
}

bool IsOtherUsersUpdate(const std::string& directory) {
  MachineOwner owner;  // none: an update from before its user was noted, anyone's
  return ReadMachineOwner(directory, owner) &&
         os::ProbeFile(InDirectory(directory, kRecordName)) != os::Presence::kAbsent && owner.user != os::OwnUser();
}

void WriteMachineState(const std::string& staging, const MachineState& state) {
  WriteWhole(StagingPath(staging, kMachineStateName), "state " + state.state + "\ntask " + state.task + "\nreason " +
                                                          state.reason + "\nversion " + state.version +
                                                          "\ninstalled " + state.installed + "\nticket " + state.ticket +
                                                          "\n");
}

bool ReadMachineOwner(const std::string& directory, MachineOwner& owner) {
  std::string text;
  owner = MachineOwner{};
  if (!ReadIfPresent(InDirectory(directory, kMachineUserName), text)) return false;
  const std::vector<std::string> lines = SplitLines(text);
  if (lines.empty()) return false;
  owner.user = lines[0];
  if (lines.size() >= 4) {
    owner.ticket = lines[1], owner.version = lines[2], owner.previous = lines[3];
    owner.done = lines.size() >= 5 && lines[4] == "done";
  }
  return true;
}

std::string MachineOwnerText(const MachineOwner& owner) {
  return owner.user + "\n" + owner.ticket + "\n" + owner.version + "\n" + owner.previous + "\n" +
         (owner.done ? "done\n" : "");
}

std::string ReasonOf(os::Elevation elevation, unsigned long exit_code) {
  if (elevation != os::Elevation::kRan) return "elevation";
  switch (exit_code) {
    case kElevatedDone: return std::string();
    case kElevatedSignature: return "signature";
    case kElevatedMismatch: return "mismatch";
    case kElevatedList: return "list";
    case kElevatedBusy: return "busy";
    case kElevatedFailed: return "failed";
    case kElevatedUnprotected: return "unprotected";
    case kElevatedStaging: return "staging";
    case kElevatedNotYours: return "user";
    default: return "elevation";  // the prefix's own failure, or UAC switched off
  }
}

// A list that cannot be read or parsed yields no targets instead of an error.
std::vector<std::string> StagedTargets(const std::string& directory, const std::string& staging) {
  std::string text, error, why;
  Release release;
  std::vector<std::string> targets;
  if (os::ReadWholeFile(StagingPath(staging, kListName), text, error) != os::IoResult::kOk ||
      !ParseRelease(text, release, why))
    return targets;
  for (const Release::File& file : release.files) targets.push_back(InRelease(directory, file.path));
  return targets;
}

std::string BeginHandshake(const std::string& staging) {
  // Fresh for each run: a ready note that an earlier run left names another nonce.
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  const std::string nonce = HexDigestOf(staging + "\n" + std::to_string(os::OwnProcessId()) + "\n" + std::to_string(now) +
                                        "\n" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  WriteWhole(StagingPath(staging, kMachineGoName), "wait " + nonce + "\n");
  return nonce;
}

void SayToElevatedRun(const std::string& staging, const std::string& nonce, bool go, unsigned long error) {
  WriteWhole(StagingPath(staging, kMachineGoName),
             go ? "go " + nonce + "\n" : "stop " + nonce + " " + std::to_string(error) + "\n");
}

bool ElevatedRunReady(const std::string& directory, const std::string& nonce) {
  std::string text;
  return ReadIfPresent(InDirectory(directory, kMachineReadyName), text) && text == nonce + "\n";
}

bool ParseGoWord(const std::string& text, GoWord& said) {
  said = GoWord{};
  const std::vector<std::string> lines = SplitLines(text);
  if (lines.size() != 1) return false;
  const std::string& line = lines[0];
  const std::size_t blank = line.find(' ');
  if (blank == std::string::npos) return false;
  said.word = line.substr(0, blank);
  said.nonce = line.substr(blank + 1, 64);
  const std::string rest = line.substr(std::min(line.size(), blank + 65));
  if (!IsTicket(said.nonce)) return false;
  if (said.word == "wait" || said.word == "go") return rest.empty();
  if (said.word != "stop" || rest.empty() || rest[0] != ' ' || !IsNumber(rest.substr(1), 9)) return false;
  said.error = std::stoul(rest.substr(1));
  return true;
}

bool IsTicket(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string ElevationWords(unsigned long exit_code, const std::string& said) {
  std::string words = said;
  if (words.rfind("finisher: ", 0) == 0) words.erase(0, 10);
  for (char& c : words)
    if (c == '\t' || static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (!words.empty()) return words;
  switch (exit_code) {
    case kElevatedSignature: return "the installed keys did not sign the list";
    case kElevatedMismatch: return "a staged file is not the one the list names";
    case kElevatedList: return "the list is damaged, for another application, or not newer than the installed version";
    case kElevatedUnwritable: return "elevated, the directory is still not writable: no other rights were given";
    case kElevatedBusy: return "another finisher or update is working on the directory";
    case kElevatedFailed: return "the elevated run failed";
    case kElevatedUnprotected: return "the application directory can be changed by others than the administrators";
    case kElevatedStaging: return "the staging is not this user's own for this directory";
    case kElevatedNotYours: return "the update is another user's, or its user confirmed it";
    default: return "the elevation ended with exit code " + std::to_string(exit_code);
  }
}

void NoteElevatedRun(const std::string& directory, const std::string& staging, const std::string& reason,
                     unsigned long error, const std::string& text) {
  MachineState state;
  ReadMachineState(staging, state);
  const std::string task = state.state == "committed" ? "install" : state.state;
  ClearStaging(staging);
  std::string names;
  if (reason.empty()) {
    if (task == "install") TryRemove(StagingPath(staging, kFailedName));  // a newer version went in, or none did
    if (task == "install" && DirectoryOutcome(directory, names) == FK_APPLIED) ForgetUntried(staging);
    state = MachineState{"done", task, "", state.version, state.installed, state.ticket};
  } else {
    // Known as soon as the outcome is: a failed version, or one that waits to be tried.
    if (task == "install" && IsVersion(state.version) && IsBuildFailure(reason))
      WriteWhole(StagingPath(staging, kFailedName), state.version + "\n");
    else if (task == "install" && IsVersion(state.version))
      NoteUntried(staging, state.version, reason, state.ticket);
    state = MachineState{"refused", task, reason, state.version, state.installed, state.ticket};
    WriteWhole(StagingPath(staging, kStatusName), "failed\t" + WithoutFinalDelimiter(directory) + "\t" + reason + "\t" +
                                                      std::to_string(error) + "\t" + text + "\t0\t\n");
  }
  WriteMachineState(staging, state);
}

namespace {

// The staging's state, under its lock, with a task done in the directory noted as done
// (its finisher was killed before it could note it, or noted a run killed after its
// swaps as refused): the files are the truth. False when there is none.
bool ReadSettledState(const std::string& directory, const std::string& staging, MachineState& state) {
  if (!ReadMachineState(staging, state)) return false;
  std::string names;
  const int outcome = DirectoryOutcome(directory, names);
  if ((Pending(state) || state.state == "refused") && outcome != FK_INTERRUPTED &&
      TaskDone(directory, state, outcome)) {
    NoteElevatedRun(directory, staging, "", 0, "");
    ReadMachineState(staging, state);
  }
  return true;
}

// Refuses, before anything is staged or ended, where no elevation can be had.
void RequireElevation(const std::string& directory) {
  if (os::PlanElevation(directory) == os::ElevationPlan::kUnavailable)
    throw MachineRefusal(FK_FAILED, "Updating \"" + directory +
                                        "\" needs an administrator, and elevation would not help or cannot be had here");
}

}  // namespace

// ---- the user's half

fk_update* BeginMachineUpdate(const std::string& directory) {
  RequireElevation(directory);
  MachineLock lock(directory, 0);
  RequireFree(lock);
  MachineState state;
  const bool staged = ReadSettledState(directory, lock.staging, state);
  if (staged && Pending(state)) throw MachineRefusal(FK_PENDING, "An earlier update is committed and not yet applied");
  std::string names;
  const int outcome = OutcomeHere(directory, lock.staging, staged ? &state : nullptr, names);
  if (outcome == FK_INTERRUPTED || outcome == FK_ROLLED_BACK)
    throw MachineRefusal(FK_PENDING, "An earlier update is pending: recover and forget it first");
  // A build that starts the next update works: the elevated run forgets the last one.
  if (outcome != FK_NONE) WriteWhole(StagingPath(lock.staging, kConfirmedName), RecordStamp(directory) + "\n");
  TakeBackMoves(lock.staging);  // an earlier stager's, killed before its commit
  ClearStaging(lock.staging);
  TryRemove(StagingPath(lock.staging, kVersionName));
  WriteMachineState(lock.staging, MachineState{"staging", "", "", "", "", ""});
  fk_update* update = new fk_update(directory, lock.Take());
  update->staging = lock.staging;
  return update;
}

int StageMachineRelease(fk_update* update, const fk_release* release, const std::string& downloads) {
  const std::string files = StagingPath(update->staging, kFilesName);
  if (os::ProbeFile(StagingPath(update->staging, kListName)) != os::Presence::kAbsent)
    throw MachineRefusal(FK_BAD_ARGUMENT, "A release is staged in this update already");
  const std::size_t before = update->machine_copies.size();
  try {
    for (const Release::File* file : NeededFiles(release->release, update->directory, true, update->staging)) {
      if (!file->link.empty()) continue;  // the elevated run makes it from the signed list
      const std::string source = InRelease(downloads, file->path), staged = InRelease(files, file->path);
      unsigned long long size = 0;
      if (!os::FileSize(source, size)) throw Failure("Cannot read file \"" + source + "\"");
      if (size != file->size)
        throw MachineRefusal(FK_MISMATCH, "The download \"" + source + "\" has " + std::to_string(size) + " bytes, not " +
                                       std::to_string(file->size) + " as the release lists");
      MakeDirectories(ParentOf(staged));
      MachineCopy copy{staged, source, false};
      os::FileId a, b;
      // Flushed before it is moved, as a download moved in for a per-user update is.
      copy.moved = !os::IsLink(source) && os::IdentifyFile(source, a) && os::IdentifyFile(files, b) &&
                   a.volume == b.volume && os::file_calls.flush_file(source) == os::Result::kDone &&
                   NoteMove(update->staging, staged, source) && os::RenameFile(source, staged);
      if (!copy.moved) {
        RequireSpace(files, staged, size);
        CopyAs(source, staged);
      }
      update->machine_copies.push_back(copy);
      const std::string hash = HashFile(staged, true);
      if (hash != file->hash)
        throw MachineRefusal(FK_MISMATCH, "The SHA-256 of the new version of \"" + file->path + "\" is " + hash + ", not " +
                                       file->hash);
    }
    WriteWhole(StagingPath(update->staging, kListName), release->list);
    WriteWhole(StagingPath(update->staging, kSignatureName), release->signature);
  } catch (const std::exception&) {
    for (std::size_t i = update->machine_copies.size(); i-- > before;) {
      const MachineCopy& copy = update->machine_copies[i];
      if (!copy.moved || !os::RenameFile(copy.staged, copy.source)) TryRemove(copy.staged);
    }
    update->machine_copies.resize(before);
    throw;
  }
  return FK_OK;
}

int CommitMachineUpdate(fk_update* update) {
  if (os::ProbeFile(StagingPath(update->staging, kListName)) == os::Presence::kAbsent)
    throw MachineRefusal(FK_BAD_ARGUMENT, "Missing or empty argument: update with a staged release");
  WriteRestartArguments(update->staging, update->restart);
  WriteWhole(StagingPath(update->staging, kSettingsName),
             update->display.empty() ? std::string() : "display " + update->display + "\n");
  MachineState state;
  ReadMachineState(update->staging, state);
  state.state = "committed";
  state.version = update->version;
  // Unique to this commit: the same list committed again is another install.
  const std::string list = StagingPath(update->staging, kListName);
  state.ticket = HexDigestOf(Read(list) + "\n" + StampOf(list) + "\n" + std::to_string(os::OwnProcessId()));
  WriteMachineState(update->staging, state);
  // A probation is counted in the staging: the directory is not this user's to write.
  if (update->probation) WriteVersionNote(update->staging, VersionNote{update->version, "", update->probation, 0, ""});
  update->committed = true;
  TryRemove(StagingPath(update->staging, kMovedName));
  for (const MachineCopy& copy : update->machine_copies)
    if (!copy.moved) TryRemove(copy.source);  // taken over
  return FK_OK;
}

int StartMachineFinisher(fk_update* update, const std::string& program, uint32_t process_id) {
  unsigned long refused = 0;
  const long long held = os::LockDirectory(update->directory, 0, &refused);
  if (held != os::kNoLockNeeded) os::UnlockDirectory(held);
  if (!held && !refused) throw MachineRefusal(FK_BUSY, "A finisher is working on this directory");
  for (const MachineCopy& copy : update->machine_copies)
    if (!os::FileExists(copy.staged)) throw Failure("The staged copy \"" + copy.staged + "\" is gone");
  VersionNote note;  // the program a probation's revert starts
  if (ReadVersionNote(update->staging, note) && note.probation) {
    note.program = program;
    WriteVersionNote(update->staging, note);
  }
  StartInstalledFinisher(update->directory, update->staging, update->lock, program, process_id);
  return FK_OK;
}

void DropMachineStaging(fk_update* update) {
  for (const MachineCopy& copy : update->machine_copies)
    if (!copy.moved || os::ProbeFile(copy.source) != os::Presence::kAbsent || !os::RenameFile(copy.staged, copy.source))
      TryRemove(copy.staged);
  ClearStaging(update->staging);
  TryRemove(StagingPath(update->staging, kMachineStateName));
  TryRemove(StagingPath(update->staging, kVersionName));
}

int MachineOutcome(const std::string& directory, std::string& differing) {
  const std::string staging = StagingDirectoryOf(directory);
  if (IsOtherUsersUpdate(directory) && !HasOwnTask(staging)) return FK_NONE;
  MachineState state;
  const bool staged = !staging.empty() && ReadMachineState(staging, state);
  if (!staged) return OutcomeHere(directory, staging, nullptr, differing);
  MachineLock lock(directory, 0);
  if (!lock.handle) return state.state == "staging" ? FK_NONE : FK_IN_PROGRESS;
  if (lock.elevated_at_work) return FK_IN_PROGRESS;
  const int outcome = OutcomeHere(directory, staging, &state, differing);
  return outcome == FK_APPLIED && EndMachineProbation(directory, lock, state) ? FK_IN_PROGRESS : outcome;
}

std::string MachineReasons(const std::string& directory) {
  const std::string staging = StagingDirectoryOf(directory);
  MachineState state;
  // A refusal noted for an install that an elevated run took on all the same: the
  // directory's status is the truth, as its outcome is.
  const bool refused = !staging.empty() && ReadMachineState(staging, state) && state.state == "refused" &&
                       !TakenOn(directory, state);
  if (!refused && IsOtherUsersUpdate(directory)) return std::string();
  const std::string path = refused ? StagingPath(staging, kStatusName) : InDirectory(directory, kStatusName);
  return os::ProbeFile(path) == os::Presence::kAbsent ? std::string() : Read(path);
}

namespace {

// The outcome as the user's side sees it, with the staging's state, under the
// staging's lock; FK_BUSY while a finisher or another update works on the directory.
int OutcomeUnder(const std::string& directory, const MachineLock& lock, MachineState& state, bool& staged) {
  RequireFree(lock);
  staged = ReadSettledState(directory, lock.staging, state);
  std::string names;
  return OutcomeHere(directory, lock.staging, staged ? &state : nullptr, names);
}

}  // namespace

int ForgetMachineUpdate(const std::string& directory, bool confirm) {
  MachineLock lock(directory, kStagingWaitMs);
  MachineState state;
  bool staged = false;
  const int outcome = OutcomeUnder(directory, lock, state, staged);
  if (outcome == FK_INTERRUPTED)
    throw MachineRefusal(FK_BAD_ARGUMENT, "The update is not finished: a finisher is to run on it; recover first");
  if (confirm && outcome == FK_NONE) return FK_OK;
  if (RecordStamp(directory) != "-") WriteWhole(StagingPath(lock.staging, kConfirmedName), RecordStamp(directory) + "\n");
  ClearStaging(lock.staging);
  TryRemove(StagingPath(lock.staging, kRestartName));
  TryRemove(StagingPath(lock.staging, kMachineStateName));
  TryRemove(StagingPath(lock.staging, kVersionName));  // confirmed or forgotten: no probation
  return FK_OK;
}

int HandMachineTask(const std::string& directory, const std::string& task, const std::string& program,
                    uint32_t process_id) {
  MachineLock lock(directory, kStagingWaitMs);
  MachineState state;
  bool staged = false;
  const int outcome = OutcomeUnder(directory, lock, state, staged);
  if (task == "revert" && outcome != FK_APPLIED) throw MachineRefusal(FK_BAD_ARGUMENT, "Only an applied update can be reverted");
  if (task == "recover" && outcome != FK_INTERRUPTED) return outcome;
  RequireElevation(directory);
  // An elevated run cut in the directory is recovered there; a committed update whose
  // finisher never ran is installed now; a task handed over and not done is handed
  // over again.
  std::string names;
  if ((task == "recover" && DirectoryOutcome(directory, names) == FK_INTERRUPTED) || !staged || !Pending(state))
    state = MachineState{task, "", "", state.version, state.installed, state.ticket};
  WriteMachineState(lock.staging, state);
  StartInstalledFinisher(directory, lock.staging, lock.handle, program, process_id);
  return FK_INTERRUPTED;
}

std::string InstalledFloor(const std::string& directory) {
  std::string text, names;
  if (!ReadIfPresent(InDirectory(directory, kInstalledName), text)) return std::string();
  const std::vector<std::string> lines = SplitLines(text);
  if (lines.empty() || !IsVersion(lines[0])) return std::string();
  MachineOwner owner;
  if (lines.size() >= 2 && IsVersion(lines[1]) && ReadMachineOwner(directory, owner) && owner.version == lines[0] &&
      OutcomeOf(directory, names, false) == FK_REVERTED)
    return lines[1];
  return lines[0];
}

namespace {

// What this user cleared of the directory's own notes (fk_forget_failed), which only an
// elevated run writes: "failed VERSION" and "retry COUNTED", a line each.
constexpr const char* kClearedName = "~cleared.kit";

bool Cleared(const std::string& staging, const std::string& line) {
  std::string text;
  if (!ReadIfPresent(StagingPath(staging, kClearedName), text)) return false;
  for (const std::string& cleared : SplitLines(text))
    if (cleared == line) return true;
  return false;
}

}  // namespace

std::string MachineFailedVersion(const std::string& directory) {
  const std::string staging = StagingDirectoryOf(directory);
  const std::string failed = staging.empty() ? std::string() : FailedVersion(staging);
  if (!failed.empty()) return failed;
  const std::string machine = FailedVersion(directory);
  return !machine.empty() && !staging.empty() && Cleared(staging, "failed " + machine) ? std::string() : machine;
}

bool MachineWaiting(const std::string& directory, const std::string& version) {
  const std::string staging = StagingDirectoryOf(directory);
  if (!staging.empty() && Waiting(staging, version)) return true;
  RetryNote note;
  return Waiting(directory, version) && ReadRetryNote(directory, note) &&
         !(!staging.empty() && Cleared(staging, "retry " + note.counted));
}

void ForgetMachineFailed(const std::string& directory) {
  MachineLock lock(directory, kStagingWaitMs);
  TryRemove(StagingPath(lock.staging, kFailedName));
  ForgetUntried(lock.staging);
  RetryNote note;
  const std::string failed = FailedVersion(directory);
  std::string cleared = failed.empty() ? std::string() : "failed " + failed + "\n";
  if (ReadRetryNote(directory, note)) cleared += "retry " + note.counted + "\n";
  if (cleared.empty()) TryRemove(StagingPath(lock.staging, kClearedName));
  else WriteWhole(StagingPath(lock.staging, kClearedName), cleared);
}

}  // namespace kit
