// What became of the last update, and the recovery of one that was interrupted.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kit {

// Starts the placed finisher with the program and its process id while the caller
// still holds the directory's lock, lets the lock go by `release` (the finisher waits
// for it), and returns once the finisher holds it, or has exited. Throws Failure,
// releasing nothing, when no finisher starts.
void HandOver(const std::string& directory, const std::string& program, uint32_t process_id,
              const std::function<void()>& release);

// Returns once the finisher `pid` holds the lock of `directory`, or has exited, or
// 10 s have passed.
void AwaitFinisherLock(const std::string& directory, int pid);

// Whether the manifest is there for a finisher still to act on: there, and not older
// than a status that a finisher wrote after its run. A manifest held open through the
// run (without delete sharing) could not be deleted, yet its update is done.
bool ManifestLeft(const std::string& directory);

// The outcome of the last update (an FK_ value), read from the record and the files.
// The names of the files not in their old state, one a line, go to `differing`.
// Without `complete` it only reads (a directory this process cannot write); with it, a
// whole outcome is completed: the removals of an applied update, the additions of one
// rolled back.
int OutcomeOf(const std::string& directory, std::string& differing, bool complete = true);

// Brings an interrupted update to a whole state. Returns the outcome, FK_APPLIED or
// FK_ROLLED_BACK, and names the files that someone else changed or that could not be
// brought there in `named`; `handed` gets the entries left to the finisher (the
// running program's own file), which the caller hands over once the lock is let go.
int RecoverUpdate(const std::string& directory, const std::string& program, std::string& named,
                  std::vector<std::string>& handed);
// Writes the manifest of the handed entries and starts the finisher for them. False,
// with the manifest taken back, when there is no finisher to start.
// `release` lets the directory's lock go once the finisher has started, as for HandOver.
bool HandToFinisher(const std::string& directory, const std::vector<std::string>& handed,
                    const std::string& program, uint32_t process_id, const std::function<void()>& release);
// Takes back an update that was staged and not committed: its copies, temporaries,
// directories made and record.
void DropStaging(const std::string& directory);

// Writes the update that hands every kept old version back: the record of the applied
// update with its versions swapped, each kept version staged, and the manifest.
// Throws Failure, touching nothing, when a kept version is gone or has changed.
void StageRevert(const std::string& directory);

// Deletes the record, its temporary, the kit's kept files and whatever of the
// finisher's own a finisher that was stopped left. Throws Failure when the record stays.
// Returns the kept files that could not be deleted now, one a line: each is put aside
// where it can be and goes at a later start.
std::string ForgetUpdate(const std::string& directory);
// Deletes the kit's temporaries of the directory's own names, at once.
void ClearLeftovers(const std::string& directory);
// Deletes a finisher and its script that a stopped finisher left, at once.
void ClearFinisherLeftovers(const std::string& directory);

}  // namespace kit
