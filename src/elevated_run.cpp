// The elevated run of a per-machine update, its revert or its recovery: this program,
// installed in the application directory, started by the unelevated finisher through
// the system's elevation. It takes nothing from the user's staging on trust: the list
// must verify against the keys installed with the application, each file must have
// the listed hash, and nothing is moved out of the staging, only copied. It starts no
// program: the unelevated finisher starts the application again as its user.
#include "finisher.h"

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

std::string StagingPath(const std::string& staging, const char* name) { return InDirectory(staging, name); }

struct DirectoryHold {
  explicit DirectoryHold(const std::string& directory) : handle(os::LockDirectory(directory, kDirectoryWaitMs)) {}
  ~DirectoryHold() { os::UnlockDirectory(handle); }
  long long handle;
};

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
  if (!os::ProcessesRunning(targets).empty()) RefuseUpdate(manifest, "end", os::kAccessDenied);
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

int Install(const std::string& directory, const std::string& staging) {
  const std::string list = StagingPath(staging, kListName), signature = StagingPath(staging, kSignatureName);
  if (!os::IsPlainFile(list) || !os::IsPlainFile(signature)) return kElevatedList;
  MachineState state;
  ReadMachineState(staging, state);
  // The installed version the user's staging names can only refuse more than the one
  // this run noted; the newer of the two is the floor.
  std::string installed = IsVersion(state.installed) ? state.installed : "0", noted, error;
  if (os::ReadWholeFile(InDirectory(directory, kInstalledName), noted, error) == os::IoResult::kOk &&
      !SplitLines(noted).empty() && IsVersion(SplitLines(noted)[0]) && CompareVersions(SplitLines(noted)[0], installed) > 0)
    installed = SplitLines(noted)[0];
  fk_release* release = fk_release_open(list.c_str(), signature.c_str(), InDirectory(directory, kTrustedKeysName).c_str());
  if (!release) return fk_last_code() == FK_BAD_SIGNATURE ? kElevatedSignature : kElevatedList;
  // Only for a list that the installed keys signed.
  if (!ForgetDone(directory)) return fk_release_close(release), kElevatedBusy;
  fk_update* update = fk_begin(directory.c_str());
  if (!update) {
    fk_release_close(release);
    return fk_last_code() == FK_BUSY || fk_last_code() == FK_PENDING ? kElevatedBusy : kElevatedFailed;
  }
  update->copy_only = true;
  const int staged = fk_stage_release(update, release, StagingPath(staging, kFilesName).c_str(), installed.c_str());
  char version[128] = "";
  fk_release_version(release, version, sizeof version);
  fk_release_close(release);
  const bool nothing = staged == FK_OK && update->entries.empty();
  if (staged != FK_OK || nothing || fk_commit(update) != FK_OK) {
    fk_end(update);
    return nothing ? kElevatedDone : staged == FK_MISMATCH ? kElevatedMismatch
                                 : staged == FK_OLDER      ? kElevatedList
                                                           : kElevatedFailed;
  }
  RunTransaction(directory);
  fk_end(update);
  if (CompleteHere(directory) == FK_APPLIED) WriteWhole(InDirectory(directory, kInstalledName), std::string(version) + "\n");
  return kElevatedDone;
}

int Revert(const std::string& directory) {
  {
    DirectoryHold hold(directory);
    if (!hold.handle) return kElevatedBusy;
    std::string names;
    if (OutcomeOf(directory, names) != FK_APPLIED) return kElevatedFailed;
    StageRevert(directory);
    RunTransaction(directory);
  }
  CompleteHere(directory);
  return kElevatedDone;
}

int Recover(const std::string& directory) {
  DirectoryHold hold(directory);
  if (!hold.handle) return kElevatedBusy;
  std::string named;
  std::vector<std::string> handed;
  const int outcome = RecoverUpdate(directory, "", named, handed);
  if (!handed.empty()) {  // no program of the update runs: the rest is done here at once
    std::vector<Entry> entries;
    for (const std::string& target : handed) entries.push_back(FileEntry(target));
    WriteWhole(InDirectory(directory, kManifestName), ManifestText(entries));
    ApplyUpdate(InDirectory(directory, kManifestName));
  }
  NoteOutcome(directory, outcome);
  return kElevatedDone;
}

}  // namespace

int RunElevatedTask(const std::string& directory, const std::string& task, const std::string& staging) {
  os::IgnoreStandIn();  // this run writes the directory as it is
  if (!os::IsLocalFullPath(staging)) return kElevatedList;
  if (!os::CanWriteDirectory(directory)) return kElevatedUnwritable;
  try {
    if (task == "install") return Install(directory, staging);
    if (task == "revert") return Revert(directory);
    if (task == "recover") return Recover(directory);
  } catch (const std::exception&) {
  }
  return kElevatedFailed;
}

