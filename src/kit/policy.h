// When a version is worth trying: a version is failed only when the build itself
// failed (a revert, its probation, a program file that does not start, a staged file
// whose bytes are not the listed ones); any other refusal (a consent, a held file, a
// program that did not exit, another instance, no space, a busy directory) leaves it
// untried, not worth trying again before a time that grows with each try.
#pragma once

#include <string>

namespace kit {

// Where a directory keeps its untried version: the version, the cause, how many tries,
// the time (seconds since 1970) before which another is not worth it, and the update
// (its record's stamp, or a per-machine commit's ticket) that was counted last.
constexpr const char* kRetryName = "~retry.kit";
struct RetryNote {
  std::string version, reason, counted;
  unsigned tries = 0;
  long long after = 0;
};
bool ReadRetryNote(const std::string& directory, RetryNote& note);  // false when none

// The clock the waits are told by; a test sets its own.
extern long long (*now_seconds)();

// Whether a refusal whose status names `call` is a failure of the build itself.
bool IsBuildFailure(const std::string& call);
// The call field of the status text's first "failed" line; empty when none.
std::string FirstFailedCall(const std::string& status);
// The wait after the `tries`-th untried refusal in a row: 1 h, 4 h, 24 h, then daily.
long long RetryDelaySeconds(unsigned tries);
// Notes `version` untried in `directory` for `reason`, once for the update `counted`:
// one more try, and the wait that follows it.
void NoteUntried(const std::string& directory, const std::string& version, const std::string& reason,
                 const std::string& counted);
// A success (or a forgotten failure) ends the waiting.
void ForgetUntried(const std::string& directory);
// Whether `version` waits in `directory` now.
bool Waiting(const std::string& directory, const std::string& version);

}  // namespace kit
