// The elevated run of a per-machine update, its revert or its recovery: this program,
// installed in the application directory, started by the unelevated finisher through
// the system's elevation. Privileged, it acts only in a directory that no user can
// change, held open for the run. It takes nothing from the user's staging on trust:
// the staging must be the asker's own for this directory, each file of it is read
// through one handle that followed no link, the list must verify against the keys
// installed with the application and be for the application they name, each file must
// have the listed hash, and nothing is moved out of the staging, only copied. It starts
// no program: the unelevated finisher starts the application again as its user.
#include "finisher.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "common/common.h"
#include "kit/finisher_kit.h"
#include "kit/machine.h"
#include "kit/record.h"
#include "kit/recovery.h"
#include "kit/release.h"
#include "kit/update.h"
#include "os/os.h"

using namespace kit;

namespace {

// How long the elevated run waits for the application directory, and how long the
// waits for held files of one run may take together.
constexpr unsigned kDirectoryWaitMs = 120000;
constexpr unsigned kRunBusyBudgetMs = 30000;
// How long the elevated run, ready, waits for the unelevated finisher's word that the
// application is ended: its end takes at most a minute and some seconds.
constexpr unsigned kGoWaitMs = 120000;
// The most the elevated run reads of each small file of the staging.
constexpr unsigned long long kListBound = 16ull << 20, kSignatureBound = 1024, kStateBound = 4096;

struct DirectoryHold {
  explicit DirectoryHold(const std::string& directory) : handle(os::LockDirectory(directory, kDirectoryWaitMs)) {}
  ~DirectoryHold() { os::UnlockDirectory(handle); }
  long long handle;
};

// The user's staging, opened through handles, whose files are read only through them.
struct UserStaging {
  explicit UserStaging(const std::string& path) : handle(os::OpenUserDirectory(path, why)) {}
  ~UserStaging() { os::CloseUserDirectory(handle); }
  UserStaging(const UserStaging&) = delete;
  UserStaging& operator=(const UserStaging&) = delete;
  // The whole of a small file, at most `bound` bytes; false when it is refused or absent.
  bool Read(const char* name, unsigned long long bound, std::string& text) {
    os::UserFile file;
    text.clear();
    return os::ReadUserFile(handle, name, bound, [&](const char* d, std::size_t n) { return text.append(d, n), true; },
                            file, why) == os::IoResult::kOk;
  }
  long long handle;
  std::string why;
};

void Tell(const std::string& why) { std::fprintf(stderr, "finisher: %s\n", why.c_str()); }

// The staging that the kit derives for this directory, its name the directory's identity.
bool IsStagingOf(const std::string& directory, const std::string& staging) {
  os::FileId id;
  std::string name = WithoutFinalDelimiter(staging);
  name = name.substr(name.find_last_of(os::kNameDelimiters) + 1);
  return os::IdentifyFile(WithoutFinalDelimiter(directory), id) && os::SameName(name, StagingKey(id));
}

// The transaction on the committed manifest, unless a process that this run does not
// end (another user's instance, say) runs one of the files: then nothing is swapped,
// and the status says "end".
void RunTransaction(const std::string& directory) {
  Record record;
  std::vector<std::string> targets;
  if (ReadRecord(directory, record) == RecordState::kRead)
    for (const Entry& e : record.entries)
      if (e.kind == Kind::kFile) targets.push_back(e.path);
  const std::string manifest = InDirectory(directory, kManifestName);
  os::busy_budget_ms = os::busy_waited_ms + kRunBusyBudgetMs;
  // In any session: this run ends nothing, and a swap would wait for it in vain.
  const std::vector<os::RunningImage> running = os::ProcessesRunning(WithoutOwnImage(targets), true);
  if (!running.empty())
    RefuseUpdate(manifest, "end", 0, running.front().file, "it runs in another session or as another user");
  else ApplyUpdate(manifest);
}

// The kit's part of the outcome, which the user could not do: the removals of an
// applied update, the additions of one rolled back, the failed version.
int CompleteHere(const std::string& directory) {
  int outcome = FK_NONE;
  return fk_outcome(directory.c_str(), &outcome, nullptr, 0) == FK_OK ? outcome : FK_NONE;
}

// An earlier update that is done goes, with its kept versions: the user confirmed or
// forgot it where only they could note it. False while one is not done.
bool ForgetDone(const std::string& directory) {
  int outcome = FK_NONE;
  if (fk_outcome(directory.c_str(), &outcome, nullptr, 0) != FK_OK || outcome == FK_INTERRUPTED ||
      outcome == FK_IN_PROGRESS)
    return false;
  return outcome == FK_NONE || fk_forget(directory.c_str()) == FK_OK ||
         os::ProbeFile(InDirectory(directory, kRecordName)) == os::Presence::kAbsent;
}

// The kit's part of an install whose swaps are done, the floor, and the note that the
// run finished: an install cut after its swaps is finished so by its recovery.
void FinishInstall(const std::string& directory) {
  MachineOwner owner;
  if (!ReadMachineOwner(directory, owner) || owner.done) return;
  if (CompleteHere(directory) == FK_APPLIED && IsVersion(owner.version))
    WriteWhole(InDirectory(directory, kInstalledName), owner.version + "\n" + owner.previous + "\n");
  owner.done = true;
  WriteWhole(InDirectory(directory, kMachineUserName), MachineOwnerText(owner));
}

// The first line of a small file of the directory's, where it is a version.
std::string VersionIn(const std::string& path) {
  std::string text, error;
  if (os::ReadWholeFile(path, text, error) != os::IoResult::kOk) return std::string();
  const std::vector<std::string> lines = SplitLines(text);
  return !lines.empty() && IsVersion(lines[0]) ? lines[0] : std::string();
}

// The floor as the directory's files tell it, written so where a revert was killed
// before it noted it: the record that shows the revert goes with this run's forget.
std::string SettledFloor(const std::string& directory) {
  const std::string floor = InstalledFloor(directory), path = InDirectory(directory, kInstalledName);
  if (!floor.empty() && floor != VersionIn(path)) WriteWhole(path, floor + "\n");
  return floor;
}

// The handshake (kMachineGoName): this run is ready to change files; the application
// is ended by the unelevated finisher now, not before. True: go on, the application
// ended, or nobody waits (a staging without the handshake: a run started by hand).
// False: stop, the application still running, with the system's reason in `error`
// where the finisher met one, else ours in `words`. A finisher that ended without its
// word (killed, or its session gone) no longer holds the staging's lock: the wait ends
// there, not at its bound.
bool AwaitGo(const std::string& directory, const std::string& staging, unsigned long& error, std::string& words) {
  UserStaging user(staging);
  // The word, read through the staging's handle; false when there is none to read.
  const auto read = [&](GoWord& said) {
    std::string text;
    return user.handle && user.Read(kMachineGoName, kStateBound, text) && ParseGoWord(text, said);
  };
  GoWord said;
  // Only the staging the kit derives for this directory speaks for its user.
  if (!IsStagingOf(directory, staging) || !read(said)) return true;
  const std::string ready = InDirectory(directory, kMachineReadyName);
  const std::string nonce = said.nonce;
  if (said.word == "wait") WriteWhole(ready, nonce + "\n");
  error = 0;
  words = "no word from the user's finisher within 2 minutes";
  for (unsigned waited = 0; said.word == "wait" && waited < kGoWaitMs; waited += 50) {
    os::Pause(50);
    if (!read(said) || said.nonce != nonce) said = GoWord{"stop", nonce, 0};  // unreadable, or another run's: no go
    else if (said.word == "wait" && !os::UserDirectoryLocked(user.handle))
      said = GoWord{"stop", nonce, 0}, words = "the user's finisher ended without a word";
  }
  TryRemove(ready);
  if (said.word == "stop" && said.error) {
    error = said.error;
    words = said.error == os::kTimedOut ? "the program did not exit" : std::string();
  }
  return said.word == "go";
}

// What a killed run left: its ready note and its notes' temporaries, and the image an
// earlier run replaced while it ran. Only while no other run (nor an update of the
// kit's) holds the directory, which a short call of the user's kit is waited out for: a
// run at work may be writing them.
void ClearKilledRuns(const std::string& directory) {
  const long long lock = os::LockDirectory(directory, 2000);
  if (!lock) return;
  for (const char* name : {kMachineReadyName, kMachineUserName, kInstalledName})
    TryRemove(InDirectory(directory, name) + kTemporarySuffix);
  TryRemove(InDirectory(directory, kMachineReadyName));
  RemoveSetAsideFinishers(directory);
  os::UnlockDirectory(lock);
}

int Install(const std::string& directory, const std::string& staging) {
  UserStaging user(staging);
  std::string list, signature, state_text;
  if (!user.handle || !IsStagingOf(directory, staging)) {
    Tell(user.handle ? "Not the staging of \"" + directory + "\": \"" + staging + "\"" : user.why);
    return kElevatedStaging;
  }
  if (!user.Read(kListName, kListBound, list) || !user.Read(kSignatureName, kSignatureBound, signature))
    return Tell(user.why), kElevatedList;
  MachineState state;
  if (!user.Read(kMachineStateName, kStateBound, state_text) || !ParseMachineState(state_text, state))
    return Tell(user.why), kElevatedStaging;
  // A consent given late finds the install given up, or the user at the next one.
  if (state.state != "committed")
    return Tell("The update staged in \"" + staging + "\" is not committed: it was given up or is not done"),
           kElevatedStaging;
  // The installed version the user's staging names can only refuse more than the one
  // this run noted; the newer of the two is the floor.
  std::string installed = IsVersion(state.installed) ? state.installed : "0";
  const std::string noted = SettledFloor(directory);
  if (!noted.empty() && CompareVersions(noted, installed) > 0) installed = noted;
  const std::string keys = InDirectory(directory, kTrustedKeysName);
  // A key may sign for several applications: the installed keys must name this one.
  if (ApplicationOfKeys(Read(keys)).empty())
    return Tell("The trusted keys \"" + keys + "\" name no application"), kElevatedList;
  fk_release* release = OpenReleaseBytes(std::move(list), std::move(signature), keys, InDirectory(staging, kListName));
  if (!release) return Tell(fk_last_error()), fk_last_code() == FK_BAD_SIGNATURE ? kElevatedSignature : kElevatedList;
  // Only for a list that the installed keys signed.
  if (!ForgetDone(directory)) return fk_release_close(release), kElevatedBusy;
  char version[128] = "";
  fk_release_version(release, version, sizeof version);
  // From its first record on, the update is the asker's: FK_NONE to every other user.
  // The commit's ticket tells the asker's kit that this run took their install on.
  const std::string owner = InDirectory(directory, kMachineUserName);
  WriteWhole(owner, MachineOwnerText({os::AskingUserName(), IsTicket(state.ticket) ? state.ticket : "-", version,
                                      installed, false}));
  fk_update* update = fk_begin(directory.c_str());
  if (!update) {
    TryRemove(owner);
    fk_release_close(release);
    return fk_last_code() == FK_BUSY || fk_last_code() == FK_PENDING ? kElevatedBusy : kElevatedFailed;
  }
  update->user_staging = user.handle;
  const int staged = fk_stage_release(update, release, kFilesName, installed.c_str());
  fk_release_close(release);
  const bool nothing = staged == FK_OK && update->entries.empty();
  if (staged != FK_OK) Tell(fk_last_error());
  if (staged != FK_OK || nothing || fk_commit(update) != FK_OK) {
    fk_end(update);  // nothing of it stays, nor its user
    TryRemove(owner);
    return nothing ? kElevatedDone : staged == FK_MISMATCH ? kElevatedMismatch
                                 : staged == FK_OLDER      ? kElevatedList
                                                           : kElevatedFailed;
  }
  // Everything checked and staged: the application is ended now, and the swaps follow.
  unsigned long stop = 0;
  std::string words;
  if (!AwaitGo(directory, staging, stop, words)) {
    // The system's refusal where the user's finisher met one; else a cause of our own.
    RefuseUpdate(InDirectory(directory, kManifestName), "end", words.empty() ? stop : 0, "", words);
  } else {
    // The window the user's finisher closed when the application was ended, for the
    // held files and the swaps.
    std::string settings;
    if (user.Read(kSettingsName, kStateBound, settings)) ShowRun(directory, DisplayNameIn(settings));
    if (tell_step) tell_step(RunStep::kSwapping, std::string(), 0, update->entries.size());  // its program is closed
    RunTransaction(directory);
    os::CloseStatusWindow();
  }
  fk_end(update);
  FinishInstall(directory);  // the floor, and below it the version that a revert puts back
  return kElevatedDone;
}

// A revert is its user's alone, and only while they have not confirmed the update:
// the user's own word, read through the staging's handle, can only refuse.
int Revert(const std::string& directory, const std::string& staging) {
  {
    DirectoryHold hold(directory);
    if (!hold.handle) return kElevatedBusy;
    std::string names, confirmed;
    if (OutcomeOf(directory, names) != FK_APPLIED) return kElevatedFailed;
    MachineOwner owner;
    if (ReadMachineOwner(directory, owner) && owner.user != os::AskingUserName())
      return Tell("The update of \"" + directory + "\" is another user's"), kElevatedNotYours;
    UserStaging user(staging);
    if (user.handle && IsStagingOf(directory, staging) && user.Read(kConfirmedName, kStateBound, confirmed) &&
        confirmed == StampOf(InDirectory(directory, kRecordName)) + "\n")
      return Tell("The update of \"" + directory + "\" was confirmed"), kElevatedNotYours;
    unsigned long stop = 0;
    std::string words;
    if (!AwaitGo(directory, staging, stop, words)) return kElevatedDone;  // the application runs on: nothing changed
    StageRevert(directory);
    RunTransaction(directory);
  }
  CompleteHere(directory);
  SettledFloor(directory);  // what is installed now: the version from before the update
  return kElevatedDone;
}

int Recover(const std::string& directory, const std::string& staging) {
  {
    DirectoryHold hold(directory);
    if (!hold.handle) return kElevatedBusy;
    std::string named;
    std::vector<std::string> handed;
    unsigned long stop = 0;
    std::string words;
    if (!AwaitGo(directory, staging, stop, words)) return kElevatedDone;  // the application runs on: nothing changed
    if (OutcomeOf(directory, named, false) == FK_INTERRUPTED) {
      named.clear();
      const int outcome = RecoverUpdate(directory, "", named, handed);
      if (!handed.empty()) {  // no program of the update runs: the rest is done here at once
        std::vector<Entry> entries;
        for (const std::string& target : handed) entries.push_back(FileEntry(target));
        WriteWhole(InDirectory(directory, kManifestName), ManifestText(entries));
        ApplyUpdate(InDirectory(directory, kManifestName));
      }
      NoteOutcome(directory, outcome);
    }
  }
  // An install cut after its swaps, or inside them; outside the hold, which the kit's
  // outcome would take for a finisher at work.
  FinishInstall(directory);
  return kElevatedDone;
}

}  // namespace

int RunElevatedTask(const std::string& directory, const std::string& task, const std::string& staging) {
  os::IgnoreStandIn();  // this run writes the directory as it is
  if (!os::IsLocalFullPath(staging)) return kElevatedList;
  // Privileged, it acts only in a directory that no user can change, held for the run.
  long long held = 0;
  if (os::RunsElevated()) {
    const std::string image = os::ModuleFileName();
    std::string why;
    held = os::HoldProtectedDirectory(WithoutFinalDelimiter(directory),
                                      {image.substr(image.find_last_of(os::kDirectoryDelimiters) + 1), kTrustedKeysName}, why);
    if (!held) return Tell(why), kElevatedUnprotected;
  }
  struct Held {
    ~Held() { os::ReleaseProtectedDirectory(handle); }
    long long handle;
  } const hold{held};
  if (!os::CanWriteDirectory(directory)) return kElevatedUnwritable;
  os::IgnoreBrokenPipes();  // a reader of our standard error that goes ends nothing
  try {
    ClearKilledRuns(directory);
    if (task == "install") return Install(directory, staging);
    if (task == "revert") return Revert(directory, staging);
    if (task == "recover") return Recover(directory, staging);
  } catch (const std::exception&) {
  }
  return kElevatedFailed;
}

