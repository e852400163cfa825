#include "finisher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "common/common.h"
#include "kit/machine.h"
#include "kit/policy.h"
#include "kit/record.h"
#include "kit/recovery.h"
#include "kit/release.h"
#include "os/os.h"

namespace {

constexpr unsigned kEndWaitMs = 5000;     // how long an ended application may take to go
// How long a process that runs the program but is not ended here (through a host, an
// interpreter or a runtime; or one this user may not end or even look at) may take to
// exit by itself. Nothing is swapped while it runs.
constexpr unsigned kUnendedWaitMs = 60000;
constexpr unsigned kLockWaitMs = 120000;  // how long another finisher's transaction may take
// How long all the waits for held files of one run may take together, the swaps and
// the rollback's alike: the application stays ended for a bounded time, whatever the
// number of files.
constexpr unsigned kRunBusyBudgetMs = 30000;
// A run that takes longer than this shows its window, where it has one.
constexpr unsigned kWindowDelayMs = 1000;
// How long a per-machine run waits for an administrator's consent, the application
// running meanwhile.
constexpr unsigned kConsentWaitMs = 600000;
// How long a build on probation is watched for its first outcome.
constexpr unsigned kWatchMs = 60000;

// A program name that is a full path is taken as it stands; any other is in our directory.
std::string ProgramPath(const std::string& directory, const std::string& name) {
  return os::IsFullPath(name) ? name : directory + name;
}

// Held while this finisher works on the directory's files, released on every path.
struct DirectoryLock {
  explicit DirectoryLock(const std::string& directory)
      : handle(os::LockDirectory(directory, kLockWaitMs)) {}
  ~DirectoryLock() { os::UnlockDirectory(handle); }
  long long handle;
};

bool IsInside(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && os::SameName(std::string_view(path).substr(0, directory.size()), directory) &&
         std::string_view(os::kNameDelimiters).find(path[directory.size()]) != std::string_view::npos;
}

// Every other process that runs a file of the update from the application directory
// or below (a second instance, a helper program that the update replaces) holds that
// file mapped: it is ended too, and waited for. Nothing else is ended: a target that is
// a link to a program elsewhere runs that program, whoever started it, so the test is
// made on the paths with every link resolved.
void EndUpdatePrograms(const std::string& manifest, const std::string& directory) {
  if (!os::FileExists(manifest)) return;
  std::string inside = os::ResolvedPath(directory);
  while (!inside.empty() && std::string_view(os::kNameDelimiters).find(inside.back()) != std::string_view::npos)
    inside.pop_back();
  if (inside.empty()) return;
  std::vector<std::string> targets;
  for (const std::string& line : ReadManifest(manifest).lines) {
    if (!IsFileEntry(line)) continue;
    const std::string target = os::ResolvedPath(EntryPath(line));
    if (IsInside(target, inside)) targets.push_back(target);
  }
  for (const os::RunningImage& running : os::ProcessesRunning(WithoutOwnImage(targets)))
    os::EndProcess(running.pid, running.file, kEndWaitMs);
}

// Only the named program is ended. A process of another image may be a host running
// it: it is left alone, and given time to exit by itself; one this user may not end is
// given the same time. False while it still runs: nothing is swapped under it. A name of
// no file (empty, or missing) is a program that no host runs.
bool EndProgram(int pid, const std::string& program, os::Ending& ending) {
  ending = os::EndProcess(pid, program, kEndWaitMs);
  return ending == os::Ending::kEnded || ending == os::Ending::kNotRunning ||
         (ending == os::Ending::kOtherImage && !os::FileExists(program)) || os::AwaitProcessEnd(pid, kUnendedWaitMs);
}

// What a program that outlived the wait comes to, in words.
std::string NotExitedWords(unsigned waited_ms) {
  return "not exited after " + std::to_string((waited_ms + 500) / 1000) + " s";
}

// The program's own file among the update's, when its new version is no program that
// a start runs while its old one is: swapped in, the application would never start
// again. Empty otherwise.
std::string UnstartableProgram(const std::string& manifest, const std::string& program) {
  if (!os::FileExists(manifest) || !os::IsRunnableProgram(program)) return std::string();
  const std::string full = os::ExpandFileName(program);
  for (const std::string& line : ReadManifest(manifest).lines) {
    if (!IsFileEntry(line)) continue;
    const std::string target = EntryPath(line), staged = target + kStagedSuffix;
    if (!os::SameName(os::ExpandFileName(target), full) && !os::SameFile(target, program)) continue;
    if (os::FileExists(staged) && !os::IsRunnableProgram(staged)) return target;
  }
  return std::string();
}

// The arguments that the kit left for the program's start, one a line.
std::vector<std::string> RestartArguments(const std::string& directory) {
  const std::string path = directory + kRestartName;
  std::string text, error;
  if (!os::FileExists(path) || os::ReadWholeFile(path, text, error) != os::IoResult::kOk) return {};
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    arguments.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

// The name users know the application by, where the kit gave one ("display <name>" in
// its settings): a long run shows a window with it. Empty: no window.
std::string DisplayName(const std::string& directory) {
  const std::string path = directory + kSettingsName;
  std::string text, error;
  if (!os::FileExists(path) || os::ReadWholeFile(path, text, error) != os::IoResult::kOk) return std::string();
  return DisplayNameIn(text);
}

std::string directory_shown;  // the application directory, left out of the names shown

// The window's line for each step of the run; the swaps and the rollback ask a
// shutdown to wait.
void TellStep(RunStep step, const std::string& file, std::size_t done, std::size_t total) {
  std::string text;
  if (step == RunStep::kWaitingForProgram) {
    text.append("Waiting for ").append(file).append(" to close");
  } else if (step == RunStep::kWaitingForFile) {
    const bool inside = file.compare(0, directory_shown.size(), directory_shown) == 0;
    std::string holders = os::HoldersOf(file);
    if (holders.empty()) holders = "another program";
    text.append("Waiting for ").append(file, inside ? directory_shown.size() : 0, std::string::npos);
    text.append(", which ").append(holders).append(" has open");
  } else if (step == RunStep::kSwapping) {
    // As unsigned long, the one instance of std::to_string the finisher already has.
    text.append("Replacing files: ").append(std::to_string(static_cast<unsigned long>(done)));
    text.append(" of ").append(std::to_string(static_cast<unsigned long>(total)));
  } else {
    text = "Putting the previous version back";
  }
  os::SetStatus(text, unsigned(done), unsigned(total), step >= RunStep::kSwapping);
}

// Renames this executable to its set-aside name: where the kit placed it, the kit
// deletes it later, and no script runs. A running image may be renamed, not deleted;
// where even that fails, it stays under its own name, and the kit deletes a finisher
// left so at its next start.
void SetSelfAside(const std::string& directory) {
  const std::string executable = os::ModuleFileName();
  os::ClearFileAttributes(executable);
  os::file_calls.rename_file(executable, directory + SetAsideName(os::OwnProcessId()));
}


// A program that could not be started again is the last line of the status, where the
// run wrote one: "not started", its path, the system's error number and text.
void TellStartFailed(const std::string& directory, const std::string& program) {
  const std::string status = directory + kStatusName;
  const unsigned long error = os::last_error;
  std::string ignored;
  if (os::FileExists(status))
    os::AppendFile(status, "not started\t" + program + "\t" + std::to_string(error) + "\t" + os::ErrorText(error) + "\n",
                   ignored);
}

// What came of a per-machine task: `reason` empty when the elevated run ran (the
// directory's files tell the rest), else the status's reason with the system's `error`
// (0 for a cause of the finisher's own) and `text`; and whether the program was ended.
struct MachineRun {
  std::string reason, text;
  unsigned long error = 0;
  bool ended = false;
};

// The elevated run ended before it asked for the program's end: refused, failed, or
// with nothing to do.
void NoteEndedRun(os::Elevation elevation, unsigned long exit_code, const std::string& said, MachineRun& run) {
  run.reason = kit::ReasonOf(elevation, exit_code);
  // A system error only where the system gave one; else the run's own words.
  if (elevation != os::Elevation::kRan) run.error = os::last_error, run.text = os::ErrorText(run.error);
  else run.text = kit::ElevationWords(exit_code, said);
}

// Consent first: the elevated run is asked for while the program still runs, and checks
// all it can; only then is the program ended (with the update's other programs of this
// user), and the run swaps. A consent refused, or not given in time, ends nothing.
MachineRun RunConsentFirst(const std::string& directory, const std::string& staging, const std::string& task,
                           const std::string& program, int pid, const std::string& display) {
  MachineRun run;
  const std::string nonce = kit::BeginHandshake(staging);
  const long long elevated = os::StartElevated(directory + kit::kFinisherName, {kit::kElevatedFlag, task, staging});
  os::Elevation elevation = os::Elevation::kFailed;
  unsigned long exit_code = 0;
  std::string said;
  if (!elevated) return NoteEndedRun(elevation, exit_code, said, run), run;
  const unsigned bound = os::ConsentWaitMs(kConsentWaitMs);
  for (unsigned waited = 0; !kit::ElevatedRunReady(directory, nonce); waited += 50) {
    if (os::AwaitElevated(elevated, 50, elevation, exit_code, said))
      return NoteEndedRun(elevation, exit_code, said, run), run;
    if (waited >= bound) {  // a run that starts later finds the task given up, and does nothing
      os::LeaveElevated(elevated);
      kit::SayToElevatedRun(staging, nonce, false, 0);
      run.reason = "elevation";
      run.text = "no administrator allowed the update within " +
                 (bound % 60000 ? std::to_string(bound / 1000) + " s" : std::to_string(bound / 60000) + " minutes");
      return run;
    }
  }
  if (tell_step) tell_step(RunStep::kWaitingForProgram, display, 0, 0);
  os::Ending ending = os::Ending::kEnded;
  run.ended = EndProgram(pid, program, ending);
  if (run.ended) {
    for (const os::RunningImage& running : os::ProcessesRunning(WithoutOwnImage(kit::StagedTargets(directory, staging))))
      os::EndProcess(running.pid, running.file, kEndWaitMs);  // this user's alone
  }
  const unsigned long refusal = ending == os::Ending::kDenied ? os::kAccessDenied : os::kTimedOut;
  kit::SayToElevatedRun(staging, nonce, run.ended, refusal);
  os::CloseStatusWindow();  // the elevated run shows its own
  os::AwaitElevated(elevated, os::kWaitForever, elevation, exit_code, said);
  if (!run.ended) {  // still running: not started again, a second instance would meet the first
    run.reason = "end";
    run.text = ending == os::Ending::kDenied ? "this user may not end the program"
                                             : "the program did not exit within " + std::to_string(kUnendedWaitMs / 1000) + " s";
  } else {
    NoteEndedRun(elevation, exit_code, said, run);  // an empty reason: the files tell the rest
  }
  return run;
}

// Whether the update just applied is on probation: its start is watched. Its note lies
// in `notes`: the directory, or a per-machine install's staging.
bool OnProbation(const std::string& directory, const std::string& notes) {
  kit::VersionNote note;
  const std::string status = directory + kStatusName;
  std::string text, error;
  return kit::ReadVersionNote(notes, note) && note.probation > 0 && note.starts < note.probation &&
         os::ReadWholeFile(status, text, error) == os::IoResult::kOk && kit::FirstFailedCall(text).empty();
}

// Puts the old build back at once, as a probation's revert does, and says why.
void RevertHere(const std::string& directory, const std::string& program, unsigned starts) {
  const long long lock = os::LockDirectory(directory, kLockWaitMs);
  if (!lock) return;
  try {
    kit::StageRevert(directory);
    ApplyUpdate(directory + kManifestName);
    std::string ignored;
    os::AppendFile(directory + kStatusName,
                   "failed\t" + program + "\tprobation\t0\tended before its first outcome at " +
                       std::to_string(starts) + (starts == 1 ? " start" : " starts") + "\t0\t\n",
                   ignored);
  } catch (const std::exception&) {  // the build stays as it is, as a probation's revert leaves it
  }
  os::UnlockDirectory(lock);
}

// A build on probation that this finisher started is watched (for a minute at most)
// until its first fk_outcome, which counts its start in the note in `notes`. One that
// ends before it spoke is a failed start, counted here. True when that start used the
// probation up, with the starts in `starts`: the build is to be reverted at once.
bool WatchProbation(const std::string& notes, int pid, unsigned& starts) {
  const std::string self = std::to_string(pid) + ".";
  for (unsigned waited = 0; waited < kWatchMs; waited += 100) {
    kit::VersionNote note;
    // Confirmed, forgotten, handed over or counted: it spoke.
    if (!kit::ReadVersionNote(notes, note) || note.probation == 0 || note.last.rfind(self, 0) == 0) return false;
    if (!os::ProcessRunning(pid)) {
      ++note.starts;
      note.last = self + "ended";
      const bool used_up = note.starts >= note.probation;
      if (used_up) note.probation = 0;
      try {
        kit::WriteVersionNote(notes, note);
      } catch (const std::exception&) {
        return false;
      }
      starts = note.starts;
      return used_up;
    }
    os::Pause(100);
  }
  return false;  // it runs on without a word: a start all the same
}

}  // namespace

std::vector<std::string> WithoutOwnImage(std::vector<std::string> targets) {
  const std::string self = os::ModuleFileName();
  targets.erase(std::remove_if(targets.begin(), targets.end(),
                               [&](const std::string& target) { return os::SameFile(target, self); }),
                targets.end());
  return targets;
}

// The program is ended and started again here, as this user, and the files are
// changed by one elevated run of this program, which starts nothing. This finisher was
// installed with the application: it stays.
void RunMachineTask(const std::string& directory, const std::vector<std::string>& arguments) {
  const std::string staging = kit::StagingDirectoryOf(directory);
  kit::MachineState state;
  if (staging.empty() || !os::NeedsElevation(directory) || !kit::ReadMachineState(staging, state) ||
      (state.state != "committed" && state.state != "revert" && state.state != "recover"))
    return;
  const long long lock = os::LockDirectory(staging, kLockWaitMs);
  if (!lock) std::exit(0);  // another finisher works on it: the application runs on
  const std::string program = ProgramPath(directory, arguments[0]);
  const int pid = ConvertProcessId(arguments[1]);
  // The window at once, until the elevated run, which shows its own, swaps.
  const std::string display = DisplayName(staging + os::kPathDelimiter);
  ShowRun(directory, display, 0);
  if (!display.empty()) os::SetStatus("Waiting for an administrator to allow the update of " + display, 0, 0, false);
  MachineRun run;
  try {
    run = RunConsentFirst(directory, staging, state.state == "committed" ? "install" : state.state, program, pid, display);
  } catch (const std::exception& e) {
    run.reason = "elevation", run.text = e.what();
  }
  try {
    kit::NoteElevatedRun(directory, staging, run.reason, run.error, run.text);
  } catch (const std::exception&) {  // the application comes back all the same
  }
  // The lock goes first: the program's first kit call reads the outcome. Still running
  // (never ended, or a refused end), the program is not started: a second instance
  // would meet the first; one that exited meanwhile is.
  const std::vector<std::string> restart = RestartArguments(staging + os::kPathDelimiter);
  os::CloseStatusWindow();
  os::UnlockDirectory(lock);
  if (!(run.ended ? run.reason != "end" : os::AwaitProcessEnd(pid, 0))) std::exit(0);
  // A build on probation that dies before it spoke, at the start that uses the
  // probation up, is reverted at once: the revert asks its own consent.
  kit::MachineState installed;
  const bool watched = state.state == "committed" && kit::ReadMachineState(staging, installed) &&
                       installed.state == "done" && installed.task == "install" &&
                       OnProbation(directory, staging + os::kPathDelimiter);
  int started = 0;
  unsigned starts = 0;
  if (os::StartProgram(program, restart, &started) && watched && started > 0 &&
      WatchProbation(staging + os::kPathDelimiter, started, starts)) {
    installed.state = "revert", installed.task = installed.reason = "";
    try {
      kit::WriteMachineState(staging, installed);
    } catch (const std::exception&) {  // not handed over: the build stays
      std::exit(0);
    }
    RunMachineTask(directory, {arguments[0], std::to_string(started)});
  }
  std::exit(0);
}

std::string DisplayNameIn(const std::string& settings) {
  const std::size_t at = settings.find("display ");
  if (at != 0 && (at == std::string::npos || settings[at - 1] != '\n')) return std::string();
  return settings.substr(at + 8, settings.find('\n', at) - at - 8);
}

void ShowRun(const std::string& directory, const std::string& display, unsigned delay_ms) {
  if (display.empty()) return;
  directory_shown = directory;
  os::OpenStatusWindow(display, delay_ms);
  tell_step = TellStep;
  TellStep(RunStep::kWaitingForProgram, display, 0, 0);
}

void RunFinisher(const std::vector<std::string>& arguments) {
  const std::string directory = ApplicationDirectory(os::ModuleFileName());
  // The elevated run of a per-machine update: the files, nothing else.
  if (arguments.size() == 3 && arguments[0] == kit::kElevatedFlag)
    std::exit(RunElevatedTask(directory, arguments[1], arguments[2]));
  // Privileged by an elevation, it does that task alone: ending, starting and restoring
  // are the user's business, never run with an administrator's rights on their word.
  if (os::RunsElevated()) {
    std::fputs("finisher: elevated, this program runs only \"--elevated install|revert|recover STAGING\"\n", stderr);
    std::exit(kElevatedRefusal);
  }
  if (arguments.size() == 2) RunMachineTask(directory, arguments);
  const std::string manifest = directory + kManifestName;
  std::string program = directory;  // restarting the directory itself starts nothing
  try {
    const int pid = arguments.size() == 2 ? ConvertProcessId(arguments[1]) : 0;
    if (arguments.size() == 2) program = ProgramPath(directory, arguments[0]);
    // One finisher at a time in a directory, from the first moment to the end of the
    // transaction: two transactions on the same files would destroy each other's copies,
    // and the kit tells an update at work from an interrupted one by it. Without the
    // lock nothing is ended or touched, and the application, still running, is not
    // started again.
    const DirectoryLock lock(directory);
    if (!lock.handle) {
      program = directory;
    } else if (pid > 0) {
      RemoveSetAsideFinishers(directory);  // an earlier run's, where the kit did not yet
      ShowRun(directory, DisplayName(directory), kWindowDelayMs);
      os::busy_budget_ms = os::busy_waited_ms + kRunBusyBudgetMs;
      os::Ending ending = os::Ending::kEnded;
      std::string unstartable;
      const auto asked = std::chrono::steady_clock::now();
      if (!EndProgram(pid, program, ending)) {
        const unsigned waited = unsigned(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
        // The system's refusal, or the finisher's own wait that ran out.
        if (ending == os::Ending::kDenied) RefuseUpdate(manifest, "end", os::kAccessDenied, "", "", waited);
        else RefuseUpdate(manifest, "end", 0, "", NotExitedWords(waited), waited);
        program = directory;  // it still runs: a second instance would meet the first
      } else if (!(unstartable = UnstartableProgram(manifest, program)).empty()) {
        RefuseUpdate(manifest, "restart", 0, unstartable, "the new version is no program that this system starts");
      } else {
        EndUpdatePrograms(manifest, directory);
        os::Pause(kPauseMs);
        ApplyUpdate(manifest);
      }
    } else {
      os::busy_budget_ms = os::busy_waited_ms + kRunBusyBudgetMs;
      RestoreFromManifest(manifest);
    }
  } catch (const std::exception&) {
    // Whatever failed, the application must come back and this executable must go.
  }
  os::CloseStatusWindow();  // gone before the application is back
  std::vector<std::string> restart;
  try {
    if (program != directory) restart = RestartArguments(directory);
  } catch (const std::exception&) {  // started without them
  }
  // The kit's finisher is set aside for the kit to delete, before the program's start
  // looks for it; any other deletes itself by a script once the program is started,
  // but one installed with the application (beside its keys, for its per-machine
  // updates), which stays.
  const bool installed = os::FileExists(directory + kit::kTrustedKeysName);
  const bool placed_by_kit = !installed && os::FileExists(directory + kSettingsName);
  if (placed_by_kit) SetSelfAside(directory);
  int pid = 0;
  const bool watched = program != directory && OnProbation(directory, directory);
  unsigned starts = 0;
  if (!os::StartProgram(program, restart, &pid) && program != directory) {
    TellStartFailed(directory, program);
  } else if (watched && pid > 0 && WatchProbation(directory, pid, starts)) {
    RevertHere(directory, program, starts);
    os::StartProgram(program, restart);
  }
  if (placed_by_kit || installed) std::exit(0);
  RemoveSelf();
}
