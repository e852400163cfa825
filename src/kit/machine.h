// A per-machine install: an application directory that its user cannot write. The
// update is staged in a directory of the user's own; the finisher installed in the
// application directory, run elevated once, copies in what the signed list names,
// checking every byte, and runs the transaction there; the unelevated finisher ends
// and starts the application as the user. The elevated run takes nothing from the
// user's directory on trust: the list must verify against the keys installed with the
// application, and each file must have the listed hash.
#pragma once

#include <string>
#include <vector>

#include "common/common.h"
#include "kit/files.h"
#include "os/os.h"

struct fk_update;
struct fk_release;

namespace kit {

using ::kTrustedKeysName;  // installed with the application
// In the user's staging directory.
constexpr const char* kMachineStateName = "~machine.kit";
constexpr const char* kListName = "release.list";
constexpr const char* kSignatureName = "release.sig";
constexpr const char* kFilesName = "files";
constexpr const char* kConfirmedName = "~confirmed.kit";  // the record that the user confirmed or forgot
// The handshake of one elevated run with the unelevated finisher that asked for it,
// which ends the application only once the run has checked all it can: "wait NONCE"
// before the run is asked for; the run notes NONCE in the directory's ready note
// (kMachineReadyName) and waits for "go NONCE" (the application is ended) or "stop NONCE
// ERROR" (it could not be, ERROR the system's reason; or the finisher gave up: the word
// stays, for a run that an administrator allows later).
constexpr const char* kMachineGoName = "~machine-go.kit";
// The elevated run's first argument; the task and the staging directory follow.
constexpr const char* kElevatedFlag = "--elevated";

// A per-machine call that is refused with a code of the kit's (FK_BUSY, FK_PENDING, ...).
struct MachineRefusal : Failure {
  MachineRefusal(int c, const std::string& what) : Failure(what), code(c) {}
  int code;
};

// A download staged in the user's directory, and where it came from.
struct MachineCopy {
  std::string staged, source;
  bool moved = false;
};

// The name of the user's staging directory of an application directory: its identity.
std::string StagingKey(const os::FileId& id);
// The user's staging directory of `directory`; empty when the directory has no
// identity or the user no staging root.
std::string StagingDirectoryOf(const std::string& directory);
// Where the hashes of a per-machine installation are kept: the user's staging, made
// where it is missing; empty for a directory this user writes (it keeps its own).
std::string MachineCacheDirectory(const std::string& directory);

// What the user's staging holds. `state`: "staging", "committed" (for the finisher to
// install), "revert" and "recover" (for the finisher to do), "refused" (the elevated
// run did not happen or refused, for `task`, with `reason`), "done". `ticket`: the
// commit's own mark (64 hexadecimal digits), by which the application directory tells
// that an elevated run took this install on.
struct MachineState {
  std::string state, task, reason, version, installed, ticket;
};
bool ReadMachineState(const std::string& staging, MachineState& state);  // false when none
bool ParseMachineState(const std::string& text, MachineState& state);   // false when none
// Whether the directory's last update is another user's: the elevated run noted who
// asked for it. Such an update is FK_NONE to everyone else, and theirs to revert alone.
bool IsOtherUsersUpdate(const std::string& directory);
void WriteMachineState(const std::string& staging, const MachineState& state);  // throws Failure

// The application directory's note of its last per-machine update, written by the
// elevated run before its first record: who asked for it, the ticket of the commit it
// installs, the floor to note once it is applied, and whether the run finished its
// part (the kit's completion and the floor) after the swaps. A note of one line, from
// before the rest was noted, is a finished update's.
struct MachineOwner {
  std::string user, ticket, version, previous;
  bool done = true;
};
bool ReadMachineOwner(const std::string& directory, MachineOwner& owner);  // false when none
std::string MachineOwnerText(const MachineOwner& owner);

// The elevated run's exit codes; any other (the elevation's own, a run that never
// started) is the reason "elevation".
enum ElevatedExit {
  kElevatedDone = 0,  // the application directory's record and status tell the rest
  kElevatedSignature = 100,
  kElevatedMismatch = 101,
  kElevatedList = 102,  // a list that is damaged, older than the installed version, or no staging
  kElevatedUnwritable = 103,  // elevated, and still not allowed to write the directory
  kElevatedBusy = 104,
  kElevatedFailed = 105,
  // The application directory, an ancestor, the keys or the finisher's own image can
  // be changed by others than the administrators: nothing read, nothing touched.
  kElevatedUnprotected = 106,
  kElevatedStaging = 107,  // not this directory's staging, not the asker's, or not readable through handles
  kElevatedNotYours = 108,  // a revert of another user's update, or of one its user confirmed
};
// The status's reason for the elevated run's result.
std::string ReasonOf(os::Elevation elevation, unsigned long exit_code);
// The unelevated finisher's part: the files a staged release lists, as full paths in
// `directory` (its instances are ended first); and what became of the elevated run,
// `reason` empty when it ran (ReasonOf), noted in the staging for the kit. A refusal
// is a status line "failed", the directory, the reason as its call, `error` (the
// system's, 0 for a cause of the finisher's own) and `text`.
std::vector<std::string> StagedTargets(const std::string& directory, const std::string& staging);
void NoteElevatedRun(const std::string& directory, const std::string& staging, const std::string& reason,
                     unsigned long error, const std::string& text);
// What the elevated run that ended with `exit_code` came to, in words: the last line it
// (or the elevation command) wrote to its standard error where that could be read, else
// the kit's words for the code.
std::string ElevationWords(unsigned long exit_code, const std::string& said);

// The handshake's lines. A fresh nonce, its "wait" written; the run's word; whether the
// run noted `nonce` as ready; what a line of the go file says (false: none of the three).
std::string BeginHandshake(const std::string& staging);  // throws Failure
void SayToElevatedRun(const std::string& staging, const std::string& nonce, bool go, unsigned long error);
bool ElevatedRunReady(const std::string& directory, const std::string& nonce);
struct GoWord {
  std::string word, nonce;  // "wait", "go" or "stop"
  unsigned long error = 0;
};
bool ParseGoWord(const std::string& text, GoWord& said);
// A commit's ticket or a handshake's nonce: 64 lower-case hexadecimal digits.
bool IsTicket(const std::string& text);

// The user's half, for a directory this process cannot write.
fk_update* BeginMachineUpdate(const std::string& directory);  // null with the failure told
int StageMachineRelease(fk_update* update, const fk_release* release, const std::string& downloads);
int CommitMachineUpdate(fk_update* update);
int StartMachineFinisher(fk_update* update, const std::string& program, uint32_t process_id);
void DropMachineStaging(fk_update* update);  // an update given up before its commit
int MachineOutcome(const std::string& directory, std::string& differing);
std::string MachineReasons(const std::string& directory);
int ForgetMachineUpdate(const std::string& directory, bool confirm);
// Hands a revert or a recovery to the finisher: `task` "revert" or "recover".
int HandMachineTask(const std::string& directory, const std::string& task, const std::string& program,
                    uint32_t process_id);
std::string MachineFailedVersion(const std::string& directory);
// Whether `version` waits to be tried again: by this user's note, or by the directory's
// where this user did not clear it.
bool MachineWaiting(const std::string& directory, const std::string& version);
// fk_forget_failed: this user's notes go; the directory's, which only an elevated run
// writes, are cleared for this user.
void ForgetMachineFailed(const std::string& directory);
// The version below which an elevated run installs nothing: the first line of
// "~installed.kit", or the version a revert put back where its run was killed after
// the swaps, before it noted the floor; empty where none is noted.
std::string InstalledFloor(const std::string& directory);

}  // namespace kit
