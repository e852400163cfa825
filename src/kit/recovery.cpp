// The recovery decides as the files tell first, then by content: a staged copy left
// (or the manifest) means that the update or its rollback did not finish; none left
// means that every swap went through or every backup went back. The record's sizes
// and hashes tell the old version from the new one. A file that holds neither has
// been changed by someone else since: it is never overwritten, its copies are never
// deleted, and the outcome names it.
#include "kit/recovery.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/common.h"
#include "kit/finisher_kit.h"
#include "kit/machine.h"
#include "kit/record.h"
#include "kit/release.h"
#include "os/os.h"

namespace kit {

namespace {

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

}  // namespace

void AwaitFinisherLock(const std::string& directory, int pid) {
  for (unsigned waited = 0; waited < kLockTakenWaitMs && os::ProcessRunning(pid); waited += 10) {
    const long long lock = os::LockDirectory(directory, 0);
    if (!lock) return;  // held
    os::UnlockDirectory(lock);
    os::Pause(10);
  }
}


bool ManifestLeft(const std::string& directory) {
  const std::string manifest = InDirectory(directory, kManifestName);
  if (os::ProbeFile(manifest) == os::Presence::kAbsent) return false;
  // The finisher writes the status once its transaction is done, after its last try to
  // delete the manifest; the kit writes an empty one before the manifest it commits.
  os::FileStamp read, told;
  return !(os::StampFile(manifest, read) && os::StampFile(InDirectory(directory, kStatusName), told) && told.size > 0 &&
           told.modified > read.modified);
}

void HandOver(const std::string& directory, const std::string& program, uint32_t process_id,
              const std::function<void()>& release) {
  const int pid = StartFinisher(directory, program, process_id);
  release();
  AwaitFinisherLock(directory, pid);
}

namespace {

// One entry's files and what each holds.
struct Files {
  const Entry* e;
  std::string target, staged, backup, kept, kept_new;
  Version t, u, b, k, kn;
  bool own;      // a name the finisher passes over: it never swaps it
  bool program;  // the running program's own file
  // Gone with no copy of the update's beside it, where no run of the finisher leaves
  // it so: someone else deleted it (a scanner's quarantine, a user's clean-up).
  bool gone = false;
  bool read = false;  // the copies were read, not only looked for
  // Changed or deleted by someone else, or not readable now: left as it is.
  bool Foreign() const { return t == Version::kOther || t == Version::kUnreadable || gone; }
  // A backup read to hold neither version is no copy that this update's run left to
  // finish: an earlier update kept a version there beside a file someone changed, or it
  // holds an edit made after the commit. It stays, and the outcome names the file.
  bool ForeignBackup() const { return read && b == Version::kOther; }
  bool Copies() const { return u != Version::kMissing || (b != Version::kMissing && !ForeignBackup()); }
  bool IsOld() const { return t == Version::kOld || (e->Added() && (t == Version::kMissing || t == Version::kNew)); }
  // A copy that holds the old version, or none.
  const std::string* OldCopy() const {
    return b == Version::kOld    ? &backup
           : u == Version::kOld  ? &staged
           : k == Version::kOld  ? &kept
           : kn == Version::kOld ? &kept_new
                                 : nullptr;
  }
};

// The names in the directories of an update's files, listed once each: a look by stamp
// asks only whether copies are left, and one listing tells that for every file in a
// directory where a look-up per copy would cost three calls a file.
class Listed {
 public:
  // Whether `path` is there; a directory that could not be listed asks the system.
  os::Presence Probe(const std::string& path) {
    const std::size_t cut = path.find_last_of(os::kNameDelimiters);
    if (cut == std::string::npos) return os::ProbeFile(path);
    const std::string parent = path.substr(0, cut + 1);
    auto listed = names_.find(os::NameKey(parent));
    if (listed == names_.end()) {
      std::vector<os::DirectoryEntry> entries;
      std::unordered_set<std::string> keys;
      if (!os::ListDirectory(parent, entries)) return os::ProbeFile(path);  // asked again at the next copy
      for (const os::DirectoryEntry& entry : entries) keys.insert(os::NameKey(entry.name));
      listed = names_.emplace(os::NameKey(parent), std::move(keys)).first;
    }
    return listed->second.count(os::NameKey(path.substr(cut + 1))) ? os::Presence::kPresent : os::Presence::kAbsent;
  }

 private:
  std::unordered_map<std::string, std::unordered_set<std::string>> names_;
};

// What a copy beside the target is, by content; by its presence alone (kOther where it
// is there) for a look by stamp, which only asks whether copies are left.
Version CopyAt(const std::string& path, const Entry& e, Look look, Listed& listed) {
  if (look == Look::kByContent) return VersionAt(path, e);
  return listed.Probe(path) == os::Presence::kAbsent ? Version::kMissing : Version::kOther;
}

// By name, and by identity for another spelling (a short name, a second drive letter).
bool IsProgram(const std::string& path, const std::string& program) {
  return !program.empty() &&
         (os::SameName(os::ExpandFileName(path), os::ExpandFileName(program)) || os::SameFile(path, program));
}

Files Observe(const std::string& directory, const Entry& e, const std::string& program, Look look, Listed& listed) {
  Files f{&e, e.path, e.path + kStagedSuffix, e.path + kBackupSuffix, e.path + kKeptOldSuffix,
          e.path + kKeptNewSuffix, Version::kMissing, Version::kMissing, Version::kMissing, Version::kMissing,
          Version::kMissing, false, false};
  f.read = look == Look::kByContent;
  f.own = IsProtocolFile(directory, e.path);
  f.program = IsProgram(e.path, program);
  f.t = VersionAt(f.target, e, look);
  f.u = CopyAt(f.staged, e, look, listed);
  f.b = CopyAt(f.backup, e, look, listed);
  f.k = CopyAt(f.kept, e, look, listed);
  // Only a recovery of a revert keeps one, and only a recovery reads it.
  f.kn = look == Look::kByContent ? CopyAt(f.kept_new, e, look, listed) : Version::kMissing;
  // The finisher never leaves a file it replaces missing without its backup or its
  // staged copy, and the kit's recovery replaces in one call.
  f.gone = !e.Added() && f.t == Version::kMissing && !f.Copies();
  return f;
}

// The files that the finisher swaps; the directories and removals are the kit's own.
// An added file that is gone is the old state (a rollback never swapped it in), unless
// a replaced file holds its new version with no copy left: no run of the finisher ends
// so with an added file missing, so someone deleted it after the update.
std::vector<Files> ObserveAll(const std::string& directory, const Record& record, const std::string& program,
                              Look look = Look::kByContent) {
  std::vector<Files> all;
  Listed listed;
  for (const Entry& e : record.entries)
    if (e.kind == Kind::kFile) all.push_back(Observe(directory, e, program, look, listed));
  const bool applied = std::any_of(all.begin(), all.end(), [](const Files& f) {
    return !f.own && !f.e->Added() && f.t == Version::kNew && !f.Copies();
  });
  for (Files& f : all) f.gone |= applied && f.e->Added() && f.t == Version::kMissing && !f.Copies();
  return all;
}

// The kit's part of a whole outcome. Applied: the files to remove go, where they still
// hold the version they had at the commit. Rolled back: the files that the update
// added go, where they still hold the new version, and then the directories made for
// them, the deepest first, where empty: the tree is as it was. Either may be done
// again at a later start. A file that someone else changed stays and is named.
void CompleteOutcome(const std::string& directory, const Record& record, int outcome, std::string& named) {
  // A revert's directories go once it is applied: they were made for the build it ends.
  const bool directories_go = outcome == (record.reverting ? FK_APPLIED : FK_ROLLED_BACK);
  for (const Entry& e : record.entries) {
    // Rolled back, the old build runs: its kept versions are of no more use.
    // Every deletion goes by content: a stamp can tell that a file changed, never that
    // it did not.
    const std::string kept = e.path + kKeptOldSuffix, kept_new = e.path + kKeptNewSuffix;
    if (outcome == FK_ROLLED_BACK && !record.reverting && os::ProbeFile(kept) != os::Presence::kAbsent &&
        (IsOurs(VersionAt(kept, e)) || os::AreTwoNames(kept, e.path)))
      RemoveOrPutAside(directory, kept);
    // A reverted build's program, kept while the finisher put it back: back now.
    if (record.reverting && os::ProbeFile(kept_new) != os::Presence::kAbsent && IsOurs(VersionAt(kept_new, e)))
      RemoveOrPutAside(directory, kept_new);
    const bool removal = outcome == FK_APPLIED && e.kind == Kind::kRemoval && !e.Added();
    const bool added = outcome == FK_ROLLED_BACK && e.kind == Kind::kFile && e.Added();
    if (!removal && !added) continue;
    const Version v = VersionAt(e.path, e);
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
// finisher that fails and throws its staged copy away loses nothing. A revert's old
// version is the update's new build: it is kept under a name of its own, never over
// the update's kept old version, so that the revert can be made again.
void HandProgramBack(const Files& f, bool reverting, Result& result) {
  const std::string& safe = reverting ? f.kept_new : f.kept;
  if ((reverting ? f.kn : f.k) != Version::kOld) CopyAs(*f.OldCopy(), safe);
  if (f.u != Version::kOld) CopyAs(safe, f.staged);
  result.handed.push_back(f.target);
}

// Applied, a backup that holds the old version is one copy too many while the kept
// version holds it, and becomes the kept version where that is gone. After a revert it
// holds the update's build, which the revert ended.
void TidyBackup(const Files& f, bool reverting) {
  if (f.b != Version::kOld) return;
  if (reverting || f.k == Version::kOld) TryRemove(f.backup);
  else if (f.k == Version::kMissing) os::RenameFile(f.backup, f.kept);
}

void GoBack(const Files& f, bool finisher, bool reverting, Result& result) {
  if (f.own) return RemoveOurs(f.staged, f.u);  // never swapped: its staged copy is useless
  if (f.t == Version::kEmpty) result.named += f.target + "\n";  // told, whatever comes back
  if (f.Foreign()) {
    // A backup that is a second name of the user's file (an edit in place of a file
    // linked as its backup) is no copy of its own.
    if (f.b != Version::kMissing && os::AreTwoNames(f.target, f.backup)) TryRemove(f.backup);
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
  if (f.program && f.t == Version::kNew) return HandProgramBack(f, reverting, result);
  const std::string from = *f.OldCopy();
  if (f.t != Version::kMissing) os::ClearReadOnly(f.target);
  if (!os::ReplaceFile(from, f.target)) {
    result.named += f.target + "\n";  // held: it stays new, with every copy
    return;
  }
  if (from != f.staged) RemoveOurs(f.staged, f.u);
  if (from != f.backup) RemoveOurs(f.backup, f.b);
}

void GoForward(const Files& f, bool reverting, Result& result) {
  if (f.own) return RemoveOurs(f.staged, f.u);
  if (f.t == Version::kEmpty && f.u == Version::kNew) result.named += f.target + "\n";  // told; new again below
  if (f.Foreign()) {
    if (f.b != Version::kMissing && os::AreTwoNames(f.target, f.backup)) TryRemove(f.backup);
    if (f.u == Version::kNew) TryRemove(f.staged);
    TidyBackup(f, reverting);
    result.named += f.target + "\n";
    return;
  }
  if (f.t != Version::kNew) {
    if (f.u != Version::kNew) {
      TidyBackup(f, reverting);  // deleted since its swap: its old version is kept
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
// The record goes too once every copy has: nothing was committed, and the next outcome
// is FK_NONE. A copy that stays keeps the record that names it.
void DropStage(const std::string& directory, const Record& record) {
  bool dropped = true;
  for (const Entry& e : record.entries)
    if (e.kind == Kind::kFile) dropped &= TakeBackCopy(e);
  std::string named;
  CompleteOutcome(directory, record, FK_ROLLED_BACK, named);  // nothing was added: only the directories
  // A finisher placed for it has nothing to do.
  TryRemove(InDirectory(directory, kKeptFinisher));
  ClearFinisherLeftovers(directory);
  if (dropped) TryRemove(InDirectory(directory, kRecordName));
}

// "/", "C:\" or "\\server\share\": every program's files lie below it.
bool IsRoot(const std::string& directory) {
  const std::string full = os::ExpandFileName(directory);
  const std::size_t end = full.find_last_not_of(os::kNameDelimiters);
  if (end == std::string::npos || full[end] == ':') return true;
  return full.rfind("\\\\", 0) == 0 && ParentOf(ParentOf(full)).size() <= 2;
}

// A directory of another program's update, which its own kit or finisher recovers.
bool IsAnotherUpdate(const std::string& directory) {
  return os::ProbeFile(InDirectory(directory, kManifestName)) != os::Presence::kAbsent ||
         os::ProbeFile(InDirectory(directory, kRecordName)) != os::Presence::kAbsent;
}

// Every file below `directory` on its volume, for a recovery without a whole record:
// no link is followed, and no directory of another program's update is entered.
void FindCopies(const std::string& directory, unsigned long long volume, int depth, std::vector<std::string>& found) {
  std::vector<os::DirectoryEntry> entries;
  if (depth > 8 || !os::ListDirectory(directory, entries)) return;
  for (const os::DirectoryEntry& entry : entries) {
    const std::string path = InDirectory(directory, entry.name.c_str());
    os::FileId id;
    if (!entry.directory) found.push_back(path);
    else if (!os::IsLink(path) && os::IdentifyFile(path, id) && id.volume == volume && !IsAnotherUpdate(path))
      FindCopies(path, volume, depth + 1, found);
  }
}

// The files of the application directory and below, or, at a drive's root, of the
// directories that `targets` name alone.
std::vector<std::string> FindCopies(const std::string& directory, const std::vector<std::string>& targets) {
  std::vector<std::string> found;
  os::FileId id;
  if (!IsRoot(directory)) {
    if (os::IdentifyFile(directory, id)) FindCopies(directory, id.volume, 0, found);
    return found;
  }
  std::vector<std::string> searched;
  for (const std::string& target : targets) {
    const std::string parent = ParentOf(target);
    if (parent.empty() || std::any_of(searched.begin(), searched.end(),
                                      [&](const std::string& p) { return os::SameName(p, parent); }))
      continue;
    searched.push_back(parent);
    FindCopies(parent, 0, 8, found);  // this directory alone: its subdirectories are at depth 9
  }
  return found;
}


// The documented recovery, by the files alone: the targets are those the record's
// whole lines and the manifest list, and those that have a staged or backup copy
// beside them.
int RecoverByFiles(const std::string& directory, const Record& record, const std::string& program, Result& result) {
  std::vector<std::string> targets, copies;
  for (const Entry& e : record.entries)
    if (e.kind == Kind::kFile) targets.push_back(e.path);
  const std::string manifest_path = InDirectory(directory, kManifestName);
  const bool manifest_left = ManifestLeft(directory);
  if (os::FileExists(manifest_path)) {  // its lines name targets, done or not
    try {
      for (const std::string& line : ReadManifest(manifest_path).lines)
        if (IsFileEntry(line) && os::IsFullPath(EntryPath(line))) targets.push_back(EntryPath(line));
    } catch (const std::exception&) {  // unreadable: the copies still tell
    }
    TryRemove(manifest_path);
  }
  copies = FindCopies(directory, targets);
  for (const std::string& copy : copies) {
    if (EndsWithName(copy, kTemporarySuffix)) RemoveAtOnce(copy);
    for (const char* suffix : {kStagedSuffix, kBackupSuffix})
      if (EndsWithName(copy, suffix)) targets.push_back(copy.substr(0, copy.size() - 4));
  }
  // Each target once: a second look would take the old version just staged for the
  // finisher for a staged copy never swapped, and throw it away.
  std::set<std::string> seen;
  targets.erase(std::remove_if(targets.begin(), targets.end(),
                               [&](const std::string& t) { return !seen.insert(os::NameKey(os::ExpandFileName(t))).second; }),
                targets.end());
  bool unfinished = manifest_left;
  for (const std::string& t : targets) unfinished |= os::ProbeFile(t + kStagedSuffix) != os::Presence::kAbsent;
  for (const std::string& target : targets) {
    const std::string staged = target + kStagedSuffix, backup = target + kBackupSuffix;
    const bool is_program = IsProgram(target, program);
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
      if (os::AreTwoNames(target, backup)) TryRemove(backup);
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
  if (unfinished) return FK_ROLLED_BACK;
  // Every file is whole: all new where every swap went through, all old where every
  // backup went back. A whole line of the record tells which, by content.
  for (const Entry& e : record.entries)
    if (e.kind == Kind::kFile && !e.Added() && e.old_hash != e.new_hash && !IsProtocolFile(directory, e.path) &&
        VersionAt(e.path, e) == Version::kOld)
      return FK_ROLLED_BACK;
  return FK_APPLIED;
}

// A revert's own outcome as the application sees it: applied, it reverted the update;
// rolled back, the update's build stays.
int InTermsOfTheUpdate(const Record& record, int outcome) {
  if (!record.reverting) return outcome;
  return outcome == FK_APPLIED ? FK_REVERTED : outcome == FK_ROLLED_BACK ? FK_APPLIED : outcome;
}

// FK_APPLIED where every file of the update holds its new version, FK_ROLLED_BACK
// where every one its old, with no copy left; FK_INTERRUPTED otherwise.
int WholeState(const std::vector<Files>& all) {
  bool all_new = true, all_old = true;
  for (const Files& f : all) {
    if (f.own || f.Foreign()) continue;  // someone else's file says nothing of the update
    all_new &= f.t == Version::kNew && !f.Copies();
    all_old &= f.IsOld() && !f.Copies();
  }
  return all_new ? FK_APPLIED : all_old ? FK_ROLLED_BACK : FK_INTERRUPTED;
}

}  // namespace

int OutcomeOf(const std::string& directory, std::string& differing, bool complete) {
  Record record;
  const RecordState state = ReadRecord(directory, record);
  if (state == RecordState::kNone)  // a record half written is the start of a stage
    return os::FileExists(InDirectory(directory, kRecordName) + kTemporarySuffix) ? FK_INTERRUPTED : FK_NONE;
  if (state == RecordState::kDamaged || !record.committed) return FK_INTERRUPTED;
  // A manifest left means the finisher has not finished with it.
  const bool manifest_left = ManifestLeft(directory);
  std::vector<Files> all = ObserveAll(directory, record, "", Look::kByStamp);
  int outcome = manifest_left ? FK_INTERRUPTED : WholeState(all);
  // An edit that keeps size and write time fools a stamp: a mixed look is read again by
  // content before it is taken for an interruption, as the recovery would read it.
  if (outcome == FK_INTERRUPTED && !manifest_left) {
    all = ObserveAll(directory, record, "");
    outcome = WholeState(all);
  }
  // The files not in the outcome's state; while interrupted, those not in their old one.
  for (const Files& f : all) {
    if (f.own) continue;
    const bool in_state = outcome == FK_APPLIED ? f.t == Version::kNew : f.IsOld();
    if (f.Foreign() || !in_state || (outcome == FK_INTERRUPTED && f.Copies()) || f.ForeignBackup())
      differing += f.target + "\n";
  }
  if (outcome != FK_INTERRUPTED && complete) CompleteOutcome(directory, record, outcome, differing);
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
  // Only a file that holds the version the update installed goes back, read to be
  // sure: anything else there, or nothing where the update left a file, is someone
  // else's doing and stays as it is; the outcome names it.
  std::vector<Entry> handed;
  for (const Entry& e : revert.entries) {
    if (e.kind != Kind::kFile || VersionAt(e.path, e) != (e.Added() ? Version::kMissing : Version::kOld)) continue;
    if (VersionAt(e.path + kKeptOldSuffix, e) != Version::kNew)
      throw Failure("The kept old version of \"" + e.path + "\" is gone or has changed");
    handed.push_back(e);
  }
  WriteWhole(InDirectory(directory, kRecordName), RecordText(revert));
  // A file that runs now runs in its old version after the revert: as a copy, so that
  // the kept name can go while it runs.
  const std::vector<std::string> running = RunningTargets(revert.entries);
  for (const Entry& e : revert.entries) {
    if (e.kind != Kind::kFile) continue;
    RemoveIfThere(e.path + kStagedSuffix);
    RemoveOrPutAside(directory, e.path + kKeptNewSuffix);
  }
  for (const Entry& e : handed)
    KeepVersion(e.path + kKeptOldSuffix, e.path + kStagedSuffix,
                std::find(running.begin(), running.end(), e.path) != running.end());
  WriteWhole(InDirectory(directory, kStatusName), "");
  // The restart arguments stay: the old build chose them for the update it reverts, so it
  // understands them.
  WriteWhole(InDirectory(directory, kManifestName), ManifestText(handed, false));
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
  } else if (state == RecordState::kDamaged && record.committed) {
    outcome = RecoverByFiles(directory, record, program, result);
  } else if (!record.committed) {
    // Its first line says "staging": nothing was ever swapped, and only the copies that
    // its readable lines name are this update's. A search would take another program's
    // copies for ours.
    DropStage(directory, record);
    outcome = FK_ROLLED_BACK;
  } else {
    const std::string manifest = InDirectory(directory, kManifestName);
    const bool manifest_left = ManifestLeft(directory);
    TryRemove(manifest);  // no finisher may act on it any more
    const std::vector<Files> all = ObserveAll(directory, record, program);
    const bool finisher = FinisherAvailable(directory);
    bool unfinished = manifest_left, some_old = false, back = true, forward = true;
    for (const Files& f : all) {
      if (f.own) continue;
      unfinished |= f.u != Version::kMissing;
      // A file emptied with no new copy left has only its old version whole: back.
      some_old |= (!f.e->Added() && f.t == Version::kOld) || (f.t == Version::kEmpty && f.u != Version::kNew);
      back &= CanGoBack(f, finisher);
      forward &= CanGoForward(f, finisher);
    }
    // Every swap went through; or else all old where every entry can go back, all new
    // where only that is whole, and as far back as each entry can go otherwise.
    const bool go_forward = (!unfinished && !some_old) || (!back && forward);
    for (const Files& f : all) {
      if (go_forward) GoForward(f, record.reverting, result);
      else GoBack(f, finisher, record.reverting, result);
    }
    outcome = go_forward ? FK_APPLIED : FK_ROLLED_BACK;
    if (result.handed.empty()) CompleteOutcome(directory, record, outcome, result.named);
  }
  if (result.handed.empty()) ClearFinisherLeftovers(directory);
  named = result.named;
  handed = result.handed;
  return InTermsOfTheUpdate(record, outcome);
}

bool HandToFinisher(const std::string& directory, const std::vector<std::string>& handed,
                    const std::string& program, uint32_t process_id, const std::function<void()>& release) {
  const std::string manifest = InDirectory(directory, kManifestName), kept = InDirectory(directory, kKeptFinisher);
  try {
    if (os::FileExists(kept)) CopyAs(kept, InDirectory(directory, kFinisherName));
    std::vector<Entry> entries;
    for (const std::string& target : handed) entries.push_back(FileEntry(target));
    WriteWhole(manifest, ManifestText(entries));
    HandOver(directory, program, process_id, release);
    return true;
  } catch (const std::exception&) {
    TryRemove(manifest);  // no finisher will act on it: the next start decides again
    return false;
  }
}

void DropStaging(const std::string& directory) {
  Record record;
  if (ReadRecord(directory, record) == RecordState::kNone || record.committed) return;
  ClearTemporaries(directory, record);
  DropStage(directory, record);
}

void ClearLeftovers(const std::string& directory) {
  for (const char* name : {kRecordName, kKeptFinisher, kFinisherName, kManifestName, kStatusName, kRestartName,
                           kSettingsName})
    RemoveAtOnce(InDirectory(directory, name) + kTemporarySuffix);
  RemoveAtOnce(InDirectory(directory, kStatusName) + ".~new");  // the finisher's, once stopped
}

// A finisher deletes itself after its run; one that was stopped leaves its executable
// and maybe its script. The script goes only once the executable is gone: the
// interpreter reads it line by line while it runs.
void ClearFinisherLeftovers(const std::string& directory) {
  // Installed with the application for its per-machine updates: never ours to delete.
  if (os::FileExists(InDirectory(directory, kTrustedKeysName))) return;
  const std::string finisher = InDirectory(directory, kFinisherName);
  RemoveAtOnce(finisher);
  if (os::ProbeFile(finisher) == os::Presence::kAbsent) RemoveAtOnce(InDirectory(directory, kScriptName));
}

// A file that holds neither version at the end of an update: an emptied one gets a
// version it kept back; one that someone else changed (or that cannot be read now)
// keeps a kept version beside it as its backup, the name a rolled-back update leaves
// such a copy under, so that the only whole copy outlives the record. The outcome named
// the file; the backup is the application's (or the user's) to use or delete, and the
// file's next swap replaces it. The kept old version comes first: after a revert it
// holds the version that was in place.
// Returns the kept name that must stay all the same (the backup's name is taken by a
// file that is no copy of the update's), else "".
std::string KeepForeignVersion(const Entry& e) {
  if (e.kind == Kind::kDirectory) return "";
  const Version t = VersionAt(e.path, e);
  if (IsOurs(t) || t == Version::kMissing) return "";
  if (t == Version::kEmpty)
    for (const char* suffix : {kKeptOldSuffix, kKeptNewSuffix})
      if (IsOurs(VersionAt(e.path + suffix, e)) && os::ReplaceFile(e.path + suffix, e.path)) return "";
  const std::string backup = e.path + kBackupSuffix;
  if (IsOurs(VersionAt(backup, e))) return "";  // a recovery kept it there already
  for (const char* suffix : {kKeptOldSuffix, kKeptNewSuffix}) {
    const std::string kept = e.path + suffix;
    if (!IsOurs(VersionAt(kept, e))) continue;
    if (os::ProbeFile(backup) == os::Presence::kAbsent && os::RenameFile(kept, backup)) return "";
    return kept;
  }
  return "";
}

std::string ForgetUpdate(const std::string& directory) {
  Record record;
  std::string left;
  auto remove = [&](const std::string& path) {
    if (RemoveOrPutAside(directory, path) != Removal::kGone) left += path + "\n";
  };
  if (ReadRecord(directory, record) == RecordState::kDamaged && record.committed) {
    // The kept copies of the lines that are no longer whole go by their names; those of
    // the whole lines are decided below, by content.
    std::vector<std::string> targets, whole;
    for (const Entry& e : record.entries) {
      targets.push_back(e.path);
      whole.push_back(e.path + kKeptOldSuffix);
      whole.push_back(e.path + kKeptNewSuffix);
    }
    for (const std::string& copy : FindCopies(directory, targets))
      if (std::find(whole.begin(), whole.end(), copy) != whole.end()) continue;
      else if (EndsWithName(copy, kKeptOldSuffix) || EndsWithName(copy, kKeptNewSuffix)) remove(copy);
      else if (EndsWithName(copy, kTemporarySuffix)) TryRemove(copy);
  }
  for (const Entry& e : record.entries) {
    const std::string stays = KeepForeignVersion(e);
    for (const char* suffix : {kKeptOldSuffix, kKeptNewSuffix})
      if (e.path + suffix != stays) remove(e.path + suffix);
    if (IsProtocolFile(directory, e.path)) TryRemove(e.path + kStagedSuffix);  // the finisher passed it over
  }
  ClearTemporaries(directory, record);
  TryRemove(InDirectory(directory, kKeptFinisher));
  // A manifest whose run is done goes where it can; one still held keeps the status that
  // tells it is done.
  const std::string manifest = InDirectory(directory, kManifestName);
  RemoveAtOnce(manifest);
  if (os::ProbeFile(manifest) == os::Presence::kAbsent) TryRemove(InDirectory(directory, kStatusName));
  TryRemove(InDirectory(directory, kRestartName));
  TryRemove(InDirectory(directory, kVersionName));
  TryRemove(InDirectory(directory, kSettingsName));
  RemoveIfThere(InDirectory(directory, kRecordName));
  ClearFinisherLeftovers(directory);
  return left;
}

}  // namespace kit
