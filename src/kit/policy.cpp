/*
 * Keeps one note per directory of a version whose update was refused, and tells from it whether
 * another try is worth it yet. NoteUntried reads the note, counts the refusal and writes it back
 * with a time reckoned from now_seconds; Waiting compares that time with the same clock. The state
 * lives in the file alone, so removing it ends the wait.
 */
#include "kit/policy.h"

#include <chrono>
#include <vector>

#include "common/common.h"
#include "kit/files.h"
#include "kit/release.h"
#include "os/os.h"

namespace kit {

namespace {

long long SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ReadRetryNote parts each line at its first blank: a reason may hold blanks, but a line break in
// it would start another key.
void WriteRetryNote(const std::string& directory, const RetryNote& note) {
  WriteWhole(InDirectory(directory, kRetryName), "version " + note.version + "\nreason " + note.reason + "\ntries " +
                                                     std::to_string(note.tries) + "\nafter " +
                                                     std::to_string(note.after) + "\ncounted " + note.counted + "\n");
}

}  // namespace

long long (*now_seconds)() = SystemSeconds;

bool ReadRetryNote(const std::string& directory, RetryNote& note) {
  std::string text;
  note = RetryNote{};
  if (!ReadIfPresent(InDirectory(directory, kRetryName), text)) return false;
  for (const std::string& line : SplitLines(text)) {
    const std::size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "version") note.version = value;
    if (key == "reason") note.reason = value;
    if (key == "counted") note.counted = value;
    // A number turned down here leaves its field at zero, and a zero `after` means no wait.
    if (key == "tries" && IsNumber(value, 9)) note.tries = unsigned(std::stoul(value));
    if (key == "after" && IsNumber(value, 18)) note.after = std::stoll(value);
  }
  return !note.version.empty();
}

bool IsBuildFailure(const std::string& call) {
  // A revert and a probation say FK_REVERTED; these are the rollbacks the build caused.
  return call == "restart" || call == "mismatch";
}

std::string FirstFailedCall(const std::string& status) {
  for (const std::string& line : SplitLines(status)) {
    if (line.rfind("failed\t", 0) != 0) continue;
    // In "failed", DIR, "mismatch", "5", parted by tabs, the search from 7 starts at DIR and finds
    // the tab before "mismatch". Where no tab follows the call, the rest of the line is taken.
    const std::size_t call = line.find('\t', 7);
    if (call == std::string::npos) return std::string();
    return line.substr(call + 1, line.find('\t', call + 1) - call - 1);
  }
  return std::string();
}

long long RetryDelaySeconds(unsigned tries) {
  constexpr long long kHour = 3600;
  return tries <= 1 ? kHour : tries == 2 ? 4 * kHour : 24 * kHour;
}

void NoteUntried(const std::string& directory, const std::string& version, const std::string& reason,
                 const std::string& counted) {
  RetryNote note;
  const bool noted = ReadRetryNote(directory, note);
  if (noted && note.counted == counted) return;  // this update's refusal is counted already
  // Another version starts its count afresh: its first refusal waits 3600 seconds, where a third
  // of the same version waits 86400.
  if (!noted || note.version != version) note = RetryNote{version, "", "", 0, 0};
  note.reason = reason.empty() ? "failed" : reason;
  note.counted = counted;
  ++note.tries;
  note.after = now_seconds() + RetryDelaySeconds(note.tries);
  WriteRetryNote(directory, note);
}

void ForgetUntried(const std::string& directory) { TryRemove(InDirectory(directory, kRetryName)); }

bool Waiting(const std::string& directory, const std::string& version) {
  RetryNote note;
  return ReadRetryNote(directory, note) && note.version == version && now_seconds() < note.after;
}

}  // namespace kit
