// The recovery decides as the files tell first, then by content: a staged copy left
// (or the manifest) means that the update or its rollback did not finish; none left
// means that every swap went through or every backup went back. The record's sizes
// and hashes tell the old version from the new one. A file that holds neither has
// been changed by someone else since: it is never overwritten, its copies are never
// deleted, and the outcome names it.
#include "kit/recovery.h"

#include <algorithm>

#include "common/common.h"
#include "kit/finisher_kit.h"
#include "kit/record.h"
#include "os/os.h"

namespace kit {

int StartFinisher(const std::string& directory, const std::string& program, uint32_t process_id) {
  // An earlier finisher's script may still be deleting the executable of that name
  // (until it has deleted itself): then wait for the script to go, place the kept
  // finisher again and try once more.
  const std::string finisher = InDirectory(directory, kFinisherName), kept = InDirectory(directory, kKeptFinisher);
  for (int attempt = 0;; ++attempt) {
    int pid = 0;
    if (os::FileExists(finisher) && os::StartProcess(finisher, {program, std::to_string(process_id)}, &pid))
      return pid;
    if (attempt == 3 || !os::FileExists(kept)) throw Failure("Cannot start \"" + finisher + "\"");
    for (unsigned waited = 0; os::FileExists(InDirectory(directory, kScriptName)) && waited < 10000; waited += 50)
      os::Pause(50);
    CopyAs(kept, finisher);
  }
}

// The finisher takes the directory's lock first thing: wait until it holds it, or has
// exited, for at most this long.
constexpr unsigned kLockTakenWaitMs = 10000;

void AwaitFinisherLock(const std::string& directory, int pid) {
  for (unsigned waited = 0; waited < kLockTakenWaitMs && os::ProcessRunning(pid); waited += 10) {
    const long long lock = os::LockDirectory(directory, 0);
    if (!lock) return;  // held
    os::UnlockDirectory(lock);
    os::Pause(10);
  }
}

namespace {

// One entry's files and what each holds.
struct Files {
  const Entry* e;
  std::string target, staged, backup, kept;
  Version t, u, b, k;
  bool own;      // a name the finisher passes over: it never swaps it
  bool program;  // the running program's own file
  // Changed by someone else, or not readable now: left as it is.
  bool Foreign() const { return t == Version::kOther || t == Version::kUnreadable; }
  bool IsOld() const { return t == Version::kOld || (e->Added() && (t == Version::kMissing || t == Version::kNew)); }
  // A copy that holds the old version, or none.
  const std::string* OldCopy() const {
    return b == Version::kOld ? &backup : u == Version::kOld ? &staged : k == Version::kOld ? &kept : nullptr;
  }
};

// What a copy beside the target is, by content; by its presence alone (kOther where it
// is there) for a look by stamp, which only asks whether copies are left.
Version CopyAt(const std::string& path, const Entry& e, Look look) {
  if (look == Look::kByContent) return VersionAt(path, e);
  return os::ProbeFile(path) == os::Presence::kAbsent ? Version::kMissing : Version::kOther;
}

Files Observe(const std::string& directory, const Entry& e, const std::string& program, Look look) {
  Files f{&e, e.path, e.path + kStagedSuffix, e.path + kBackupSuffix, e.path + kKeptOldSuffix,
          Version::kMissing, Version::kMissing, Version::kMissing, Version::kMissing, false, false};
  f.own = IsProtocolFile(directory, e.path);
  f.program = !program.empty() && os::SameName(os::ExpandFileName(e.path), os::ExpandFileName(program));
  f.t = VersionAt(f.target, e, look);
  f.u = CopyAt(f.staged, e, look);
  f.b = CopyAt(f.backup, e, look);
  f.k = CopyAt(f.kept, e, look);
  return f;
}

// The files that the finisher swaps; the directories and removals are the kit's own.
std::vector<Files> ObserveAll(const std::string& directory, const Record& record, const std::string& program,
                              Look look = Look::kByContent) {
  std::vector<Files> all;
  for (const Entry& e : record.entries)
    if (e.kind == Kind::kFile) all.push_back(Observe(directory, e, program, look));
  return all;
}

// The kit's part of a whole outcome. Applied: the files to remove go, where they still
// hold the version they had at the commit. Rolled back: the files that the update
// added go, where they still hold the new version, and then the directories made for
// them, the deepest first, where empty: the tree is as it was. Either may be done
// again at a later start. A file that someone else changed stays and is named.
void CompleteOutcome(const Record& record, int outcome, std::string& named) {
  // A revert's directories go once it is applied: they were made for the build it ends.
  const bool directories_go = outcome == (record.reverting ? FK_APPLIED : FK_ROLLED_BACK);
  for (const Entry& e : record.entries) {
    // Rolled back, the old build runs: its kept versions are of no more use.
    const std::string kept = e.path + kKeptOldSuffix;
    if (outcome == FK_ROLLED_BACK && !record.reverting && os::ProbeFile(kept) != os::Presence::kAbsent &&
        (IsOurs(VersionAt(kept, e, Look::kByStamp)) || os::SameFile(kept, e.path)))
      TryRemove(kept);
    const bool removal = outcome == FK_APPLIED && e.kind == Kind::kRemoval && !e.Added();
    const bool added = outcome == FK_ROLLED_BACK && e.kind == Kind::kFile && e.Added();
    if (!removal && !added) continue;
    const Version v = VersionAt(e.path, e, Look::kByStamp);
    if (v == (removal ? Version::kOld : Version::kNew) && TryRemove(e.path)) continue;
    if (removal && v != Version::kMissing) named += e.path + "\n";
  }
  if (!directories_go) return;
  std::vector<std::string> directories;
  for (const Entry& e : record.entries)
    if (e.kind == Kind::kDirectory) directories.push_back(e.path);
  std::sort(directories.begin(), directories.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& d : directories)
    if (os::ProbeFile(d) == os::Presence::kDirectory) os::RemoveEmptyDirectory(d);
}

// A copy of the update's own (it holds one of the two versions) that is not needed.
void RemoveOurs(const std::string& path, Version v) {
  if (IsOurs(v)) TryRemove(path);
}

bool FinisherAvailable(const std::string& directory) {
  return os::FileExists(InDirectory(directory, kKeptFinisher)) ||
         os::FileExists(InDirectory(directory, kFinisherName));
}

// Whether an entry can end in the old state, or in the new one.
bool CanGoBack(const Files& f, bool finisher) {
  if (f.own || f.Foreign() || f.IsOld()) return true;
  // The running program's file cannot be replaced, only renamed into a free name.
  return f.OldCopy() && (!f.program || f.t == Version::kMissing || finisher);
}

bool CanGoForward(const Files& f, bool finisher) {
  if (f.own || f.Foreign() || f.t == Version::kNew) return true;
  return f.u == Version::kNew && (!f.program || f.t == Version::kMissing || finisher);
}

struct Result {
  std::string named;
  std::vector<std::string> handed;
};

// The running program's old version goes back through the finisher, which ends the
// program first. A copy stays beside it until the record is forgotten, so that a
// finisher that fails and throws its staged copy away loses nothing.
void HandProgramBack(const Files& f, Result& result) {
  if (f.k != Version::kOld) CopyAs(*f.OldCopy(), f.kept);
  if (f.u != Version::kOld) CopyAs(f.kept, f.staged);
  result.handed.push_back(f.target);
}

void GoBack(const Files& f, bool finisher, Result& result) {
  if (f.own) return RemoveOurs(f.staged, f.u);  // never swapped: its staged copy is useless
  if (f.Foreign()) {
    // A backup that is a second name of the user's file (an edit in place of a file
    // linked as its backup) is no copy of its own.
    if (f.b != Version::kMissing && os::SameFile(f.target, f.backup)) TryRemove(f.backup);
    // The user's file stays as it is, and so does its backup; a staged old version
    // takes the backup's name where that is free.
    if (f.u == Version::kNew) TryRemove(f.staged);
    if (f.u == Version::kOld && f.b == Version::kMissing) os::RenameFile(f.staged, f.backup);
    else if (f.u == Version::kOld && f.b == Version::kOld) TryRemove(f.staged);
    result.named += f.target + "\n";
    return;
  }
  if (f.IsOld()) {
    RemoveOurs(f.staged, f.u);
    // A backup that is a second name of the running program goes with the finisher's
    // deletion of the backups, once the program has ended.
    if (f.t != Version::kMissing && IsOurs(f.b) && !TryRemove(f.backup) && f.program)
      result.handed.push_back(f.target);
    return;
  }
  if (!CanGoBack(f, finisher)) {
    result.named += f.target + "\n";
    return;
  }
  if (f.program && f.t == Version::kNew) return HandProgramBack(f, result);
  const std::string from = *f.OldCopy();
  if (f.t != Version::kMissing) os::ClearReadOnly(f.target);
  if (!os::ReplaceFile(from, f.target)) {
    result.named += f.target + "\n";  // held: it stays new, with every copy
    return;
  }
  if (from != f.staged) RemoveOurs(f.staged, f.u);
  if (from != f.backup) RemoveOurs(f.backup, f.b);
}

void GoForward(const Files& f, Result& result) {
  if (f.own) return RemoveOurs(f.staged, f.u);
  if (f.Foreign()) {
    if (f.b != Version::kMissing && os::SameFile(f.target, f.backup)) TryRemove(f.backup);
    if (f.u == Version::kNew) TryRemove(f.staged);
    result.named += f.target + "\n";
    return;
  }
  if (f.t != Version::kNew) {
    if (f.u != Version::kNew) {
      result.named += f.target + "\n";
      return;
    }
    if (f.program && f.t != Version::kMissing) {
      result.handed.push_back(f.target);  // the finisher swaps it in once the program has ended
      return;
    }
    if (f.t != Version::kMissing) os::ClearReadOnly(f.target);
    if (!os::ReplaceFile(f.staged, f.target)) {
      result.named += f.target + "\n";
      return;
    }
  }
  RemoveOurs(f.staged, f.u);
  RemoveOurs(f.backup, f.b);
}

void ClearTemporaries(const std::string& directory, const Record& record) {
  ClearLeftovers(directory);
  for (const Entry& e : record.entries) {
    RemoveAtOnce(e.path + kStagedSuffix + kTemporarySuffix);
    RemoveAtOnce(e.path + kKeptOldSuffix + kTemporarySuffix);
  }
}

// A staging that was never committed: its copies and the directories made for them
// go, the installed files are untouched.
void DropStage(const Record& record) {
  for (const Entry& e : record.entries)
    if (e.kind == Kind::kFile) TryRemove(e.path + kStagedSuffix);
  std::string named;
  CompleteOutcome(record, FK_ROLLED_BACK, named);  // nothing was added: only the directories
}

// Every staged, backup, kept and temporary copy below `directory`, for a recovery
// without a readable record.
void FindCopies(const std::string& directory, int depth, std::vector<std::string>& found) {
  std::vector<os::DirectoryEntry> entries;
  if (depth > 8 || !os::ListDirectory(directory, entries)) return;
  for (const os::DirectoryEntry& entry : entries) {
    const std::string path = InDirectory(directory, entry.name.c_str());
    if (entry.directory) FindCopies(path, depth + 1, found);
    else found.push_back(path);
  }
}

bool EndsWith(const std::string& path, const std::string& suffix) {
  return path.size() > suffix.size() && os::SameName(std::string_view(path).substr(path.size() - suffix.size()), suffix);
}

// The README's own recovery, by the files alone: the targets are those the manifest
// lists and those that have a staged or backup copy beside them.
int RecoverByFiles(const std::string& directory, const std::string& program, Result& result) {
  std::vector<std::string> targets, copies;
  const std::string manifest_path = InDirectory(directory, kManifestName);
  const bool manifest_left = os::FileExists(manifest_path);
  if (manifest_left) {
    try {
      for (const std::string& line : ReadManifest(manifest_path).lines)
        if (IsFileEntry(line) && os::IsFullPath(EntryPath(line))) targets.push_back(EntryPath(line));
    } catch (const std::exception&) {  // unreadable: the copies still tell
    }
    TryRemove(manifest_path);
  }
  FindCopies(directory, 0, copies);
  for (const std::string& copy : copies) {
    if (EndsWith(copy, kTemporarySuffix)) RemoveAtOnce(copy);
    for (const char* suffix : {kStagedSuffix, kBackupSuffix})
      if (EndsWith(copy, suffix)) targets.push_back(copy.substr(0, copy.size() - 4));
  }
  bool unfinished = manifest_left;
  for (const std::string& t : targets) unfinished |= os::ProbeFile(t + kStagedSuffix) != os::Presence::kAbsent;
  for (const std::string& target : targets) {
    const std::string staged = target + kStagedSuffix, backup = target + kBackupSuffix;
    const bool is_program = os::SameName(os::ExpandFileName(target), os::ExpandFileName(program));
    if (IsProtocolFile(directory, target)) {
      TryRemove(staged);  // never swapped by the finisher
      continue;
    }
    const bool target_there = os::ProbeFile(target) != os::Presence::kAbsent;
    const bool backup_there = os::FileExists(backup);
    if (!unfinished) {
      if (target_there && backup_there && !TryRemove(backup) && is_program) result.handed.push_back(target);
      continue;
    }
    if (os::FileExists(staged) && target_there) {  // never swapped: the backup is older
      if (os::SameFile(target, backup)) TryRemove(backup);
    } else if (backup_there && is_program && target_there) {
      CopyAs(backup, target + kKeptOldSuffix);
      CopyAs(backup, staged);
      result.handed.push_back(target);
      continue;
    } else if (backup_there) {
      if (target_there) os::ClearReadOnly(target);
      if (!os::ReplaceFile(backup, target)) result.named += target + "\n";
    }
    TryRemove(staged);
  }
  return unfinished ? FK_ROLLED_BACK : FK_APPLIED;
}

// A revert's own outcome as the application sees it: applied, it reverted the update;
// rolled back, the update's build stays.
int InTermsOfTheUpdate(const Record& record, int outcome) {
  if (!record.reverting) return outcome;
  return outcome == FK_APPLIED ? FK_REVERTED : outcome == FK_ROLLED_BACK ? FK_APPLIED : outcome;
}

}  // namespace

int OutcomeOf(const std::string& directory, std::string& differing) {
  Record record;
  const RecordState state = ReadRecord(directory, record);
  if (state == RecordState::kNone)  // a record half written is the start of a stage
    return os::FileExists(InDirectory(directory, kRecordName) + kTemporarySuffix) ? FK_INTERRUPTED : FK_NONE;
  if (state == RecordState::kDamaged || !record.committed) return FK_INTERRUPTED;
  const std::vector<Files> all = ObserveAll(directory, record, "", Look::kByStamp);
  bool all_new = true, all_old = true;
  for (const Files& f : all) {
    if (f.own || f.Foreign()) continue;  // someone else's file says nothing of the update
    const bool copies = f.u != Version::kMissing || f.b != Version::kMissing;
    all_new &= f.t == Version::kNew && !copies;
    all_old &= f.IsOld() && !copies;
  }
  // A manifest left means the finisher has not finished with it.
  const bool manifest_left = os::FileExists(InDirectory(directory, kManifestName));
  const int outcome = manifest_left ? FK_INTERRUPTED : all_new ? FK_APPLIED : all_old ? FK_ROLLED_BACK : FK_INTERRUPTED;
  // The files not in the outcome's state; while interrupted, those not in their old one.
  for (const Files& f : all) {
    if (f.own) continue;
    const bool in_state = outcome == FK_APPLIED ? f.t == Version::kNew : f.IsOld();
    const bool copies = f.u != Version::kMissing || f.b != Version::kMissing;
    if (f.Foreign() || !in_state || (outcome == FK_INTERRUPTED && copies)) differing += f.target + "\n";
  }
  if (outcome != FK_INTERRUPTED) CompleteOutcome(record, outcome, differing);
  return InTermsOfTheUpdate(record, outcome);
}

void StageRevert(const std::string& directory) {
  Record record;
  if (ReadRecord(directory, record) != RecordState::kRead || !record.committed)
    throw Failure("The update's record is gone or damaged");
  Record revert = record;  // a revert whose rollback left the build as it was: again
  if (!record.reverting) {
    revert = Record{true, {}, true};
    for (const Entry& e : record.entries)
      for (const Entry& s : Swapped(e)) revert.entries.push_back(s);
  }
  for (const Entry& e : revert.entries)
    if (e.kind == Kind::kFile && VersionAt(e.path + kKeptOldSuffix, e, Look::kByStamp) != Version::kNew)
      throw Failure("The kept old version of \"" + e.path + "\" is gone or has changed");
  WriteWhole(InDirectory(directory, kRecordName), RecordText(revert));
  // A file that runs now runs in its old version after the revert: as a copy, so that
  // the kept name can go while it runs.
  const std::vector<std::string> running = RunningTargets(revert.entries);
  for (const Entry& e : revert.entries) {
    if (e.kind != Kind::kFile) continue;
    RemoveIfThere(e.path + kStagedSuffix);
    KeepVersion(e.path + kKeptOldSuffix, e.path + kStagedSuffix,
                std::find(running.begin(), running.end(), e.path) != running.end());
  }
  WriteWhole(InDirectory(directory, kStatusName), "");
  WriteWhole(InDirectory(directory, kManifestName), ManifestText(revert.entries, false));
}

int RecoverUpdate(const std::string& directory, const std::string& program, std::string& named,
                  std::vector<std::string>& handed) {
  Result result;
  Record record;
  const RecordState state = ReadRecord(directory, record);
  const bool record_begun = os::FileExists(InDirectory(directory, kRecordName) + kTemporarySuffix);
  ClearTemporaries(directory, record);  // never a whole copy; a directory made holds them
  int outcome;
  if (state == RecordState::kNone) {
    outcome = record_begun ? FK_ROLLED_BACK : FK_NONE;
  } else if (state == RecordState::kDamaged) {
    outcome = RecoverByFiles(directory, program, result);
  } else if (!record.committed) {
    DropStage(record);
    outcome = FK_ROLLED_BACK;
  } else {
    const std::string manifest = InDirectory(directory, kManifestName);
    const bool manifest_left = os::FileExists(manifest);
    TryRemove(manifest);  // no finisher may act on it any more
    const std::vector<Files> all = ObserveAll(directory, record, program);
    const bool finisher = FinisherAvailable(directory);
    bool unfinished = manifest_left, some_old = false, back = true, forward = true;
    for (const Files& f : all) {
      if (f.own) continue;
      unfinished |= f.u != Version::kMissing;
      some_old |= !f.e->Added() && f.t == Version::kOld;
      back &= CanGoBack(f, finisher);
      forward &= CanGoForward(f, finisher);
    }
    // Every swap went through; or else all old where every entry can go back, all new
    // where only that is whole, and as far back as each entry can go otherwise.
    const bool go_forward = (!unfinished && !some_old) || (!back && forward);
    for (const Files& f : all) {
      if (go_forward) GoForward(f, result);
      else GoBack(f, finisher, result);
    }
    outcome = go_forward ? FK_APPLIED : FK_ROLLED_BACK;
    if (result.handed.empty()) CompleteOutcome(record, outcome, result.named);
  }
  if (result.handed.empty()) ClearFinisherLeftovers(directory);
  named = result.named;
  handed = result.handed;
  return InTermsOfTheUpdate(record, outcome);
}

bool HandToFinisher(const std::string& directory, const std::vector<std::string>& handed,
                    const std::string& program, uint32_t process_id) {
  const std::string manifest = InDirectory(directory, kManifestName), kept = InDirectory(directory, kKeptFinisher);
  try {
    if (os::FileExists(kept)) CopyAs(kept, InDirectory(directory, kFinisherName));
    std::vector<Entry> entries;
    for (const std::string& target : handed) entries.push_back(FileEntry(target));
    WriteWhole(manifest, ManifestText(entries));
    AwaitFinisherLock(directory, StartFinisher(directory, program, process_id));
    return true;
  } catch (const std::exception&) {
    TryRemove(manifest);  // no finisher will act on it: the next start decides again
    return false;
  }
}

void ClearLeftovers(const std::string& directory) {
  for (const char* name : {kRecordName, kKeptFinisher, kFinisherName, kManifestName, kStatusName})
    RemoveAtOnce(InDirectory(directory, name) + kTemporarySuffix);
  RemoveAtOnce(InDirectory(directory, kStatusName) + ".~new");  // the finisher's, once stopped
}

// A finisher deletes itself after its run; one that was stopped leaves its executable
// and maybe its script. The script goes only once the executable is gone: the
// interpreter reads it line by line while it runs.
void ClearFinisherLeftovers(const std::string& directory) {
  const std::string finisher = InDirectory(directory, kFinisherName);
  RemoveAtOnce(finisher);
  if (os::ProbeFile(finisher) == os::Presence::kAbsent) RemoveAtOnce(InDirectory(directory, kScriptName));
}

void ForgetUpdate(const std::string& directory) {
  Record record;
  if (ReadRecord(directory, record) == RecordState::kDamaged) {
    std::vector<std::string> copies;  // the kept copies go by their names
    FindCopies(directory, 0, copies);
    for (const std::string& copy : copies)
      if (EndsWith(copy, kKeptOldSuffix) || EndsWith(copy, kTemporarySuffix)) TryRemove(copy);
  }
  for (const Entry& e : record.entries) {
    TryRemove(e.path + kKeptOldSuffix);
    if (IsProtocolFile(directory, e.path)) TryRemove(e.path + kStagedSuffix);  // the finisher passed it over
  }
  ClearTemporaries(directory, record);
  TryRemove(InDirectory(directory, kKeptFinisher));
  TryRemove(InDirectory(directory, kStatusName));
  RemoveIfThere(InDirectory(directory, kRecordName));
  ClearFinisherLeftovers(directory);
}

}  // namespace kit
