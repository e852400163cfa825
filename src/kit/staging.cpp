// Staging an update: each file's new version written beside it as its staged copy,
// the record written before the file system changes for it, a release's files taken
// from the downloads, and the commit that records and keeps the old versions.
#include "kit/staging.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/common.h"
#include "kit/finisher_kit.h"
#include "kit/record.h"
#include "kit/recovery.h"
#include "kit/release.h"
#include "os/os.h"

namespace kit {
namespace {

// Whether `source` can be renamed to a name beside `target`: the same volume as the
// nearest directory of the target that exists.
bool OnTheSameVolume(const std::string& source, const std::string& target) {
  const std::string directory = NearestDirectory(target);
  os::FileId a, b;
  return os::IdentifyFile(source, a) && os::IdentifyFile(directory.empty() ? target : directory, b) && a.volume == b.volume;
}

// A download that can be moved in as the staged copy: a link is no download (its
// content is copied, and only the link goes at the commit), and another volume's needs
// a copy.
bool Movable(const std::string& download, const std::string& target) {
  return !os::IsLink(download) && OnTheSameVolume(download, target);
}

// The record's entry of a staged copy; `moved_from`, the download moved in as it.
Entry StagedEntry(const std::string& target, const std::string& moved_from) {
  Entry e = FileEntry(target);
  e.source = moved_from;
  return e;
}

// Whether the directory that holds `target` (the nearest one that exists) is the
// application directory or lies below it with every link resolved.
bool ReachedFromInside(const std::string& directory, const std::string& target) {
  const std::string parent = NearestDirectory(target);
  const std::string inside = os::ResolvedPath(directory), reached = os::ResolvedPath(parent.empty() ? target : parent);
  if (inside.empty() || reached.empty()) return true;  // not to be told: the textual test stands
  return os::SameName(WithoutFinalDelimiter(reached), WithoutFinalDelimiter(inside)) || IsInside(reached, inside);
}

// Refuses a target that cannot be staged, or a copy of `size` bytes that does not fit.
void CheckStage(fk_update* update, const std::string& target, std::size_t size) {
  const std::string refusal = RefusalOf(update, target);
  if (!refusal.empty()) throw CodedFailure(FK_BAD_ARGUMENT, refusal);
  const std::string directory = NearestDirectory(target);  // staging makes the rest
  // A staged copy left from an earlier try is replaced: its bytes come free.
  unsigned long long replaced = 0;
  if (!os::FileSize(target + kStagedSuffix, replaced)) replaced = 0;
  RequireSpace(directory, target, size, replaced);
}

// The record of an update being staged: what staging touches. A removal touches
// nothing until the commit records it with its old version.
std::string StagingText(const std::vector<Entry>& entries) {
  Record record{false, {}};
  for (const Entry& e : entries)
    if (e.kind != Kind::kRemoval) record.entries.push_back(e);
  return RecordText(record);
}

// Adds an entry to the record before the file system changes for it, so that a crash
// from here on leaves nothing that the next start does not know of.
// fk_begin wrote its first line. A power cut may lose a copy's line while the copy
// stays: a spare copy that the next staging of its file replaces, and no version lost,
// so that line costs no flush. A download moved in is that version's only copy: its
// line is on the disk before the move (a flush takes the lines before it too), so the
// next start gives the download back. The commit writes the record whole.
void RecordEntry(fk_update* update, const Entry& e) {
  const std::string path = InDirectory(update->directory, kRecordName);
  const std::string line = RecordLine(e, false);
  std::string error;
  const bool spare = e.kind == Kind::kFile && e.source.empty();
  if ((spare ? os::AppendUnflushed(path, line, error) : os::AppendFile(path, line, error)) != os::IoResult::kOk)
    throw Failure("Cannot write file \"" + path + "\". " + error);
}


// Creates the missing directories above `target`, outermost first, each recorded
// before it is made. Returns those it made.
std::vector<std::string> MakeParents(fk_update* update, const std::string& target) {
  std::vector<std::string> missing, made;
  for (std::string d = ParentOf(target); !d.empty() && os::ProbeFile(d) == os::Presence::kAbsent; d = ParentOf(d))
    missing.push_back(d);
  for (auto d = missing.rbegin(); d != missing.rend(); ++d) {
    RecordEntry(update, DirectoryEntry(*d));
    if (!os::MakeDirectory(*d)) throw Failure("Cannot create directory \"" + *d + "\"");
    made.push_back(*d);
    update->entries.push_back(DirectoryEntry(*d));
  }
  return made;
}

// Stages `target`, its new version written by `write` (which returns its hash and
// size) as its staged copy; `expected`, when not empty, is the hash it must have;
// `moved_from`, when not empty, the download that `write` moves in. A failure or a
// cancel at any call of `reporter` takes back everything of this call. The copy takes
// the mode of the file it replaces: a program stays runnable.
// `recorded`: the record names the copy already (a release's download, its line
// written ahead).
template <typename Write>
void Stage(fk_update* update, const std::string& target, const std::string& expected, Reporter& reporter,
          Write write, const std::string& moved_from = std::string(), bool recorded = false) {
  std::vector<std::string> made = MakeParents(update, target);
  Entry e = StagedEntry(target, moved_from);
  if (!recorded) RecordEntry(update, e);
  const std::string staged = target + kStagedSuffix;
  // Nothing staged: the copy taken back, the directories made for it gone again, and
  // then the record as it was (a stop before that leaves a record that names them).
  const auto take_back = [&] {
    TakeBackCopy(e);
    for (auto d = made.rbegin(); d != made.rend(); ++d) os::RemoveEmptyDirectory(*d);
    update->entries.resize(update->entries.size() - made.size());
    WriteWhole(InDirectory(update->directory, kRecordName), StagingText(update->entries));
  };
  bool mismatch = false;
  try {
    e.new_hash = write(staged, e.new_size);
    if (e.new_hash.empty()) throw Failure("The system's SHA-256 failed");
    mismatch = !expected.empty() && e.new_hash != expected;
    if (!mismatch) reporter.Finish();
  } catch (const std::exception&) {
    take_back();
    throw;
  }
  if (mismatch) {  // taken back once, outside the block that takes back what it throws
    take_back();
    throw CodedFailure(FK_MISMATCH,
                       "The SHA-256 of the new version of \"" + target + "\" is " + e.new_hash + ", not " + expected);
  }
  // A link has no mode of its own: a change would reach its file.
  if (os::FileExists(target) && !os::IsLink(staged)) os::CopyFileMode(target, staged);
  update->entries.push_back(e);
  update->keys.insert(os::NameKey(os::ExpandFileName(target)));
}

// A replaced or removed file's old version stays beside it until the new build is
// confirmed: as a second link where the volume allows it (it costs no space), else as
// a copy.
void KeepOldVersion(const std::string& directory, const Entry& e, const std::vector<std::string>& running) {
  if (e.kind == Kind::kDirectory || e.Added()) return;
  if (RemoveOrPutAside(directory, e.path + kKeptOldSuffix) == Removal::kStays)
    throw Failure("Cannot delete file \"" + e.path + kKeptOldSuffix + "\"");
  KeepVersion(e.path, e.path + kKeptOldSuffix, std::find(running.begin(), running.end(), e.path) != running.end());
}

// The elevated run's copy of a file from the user's staging: exactly the listed bytes,
// read through one handle of a plain file there, hashed as they are written into a copy
// that root alone can read until its hash matched; then it gets the target's
// permissions (natively, for a new file, the download's less any bit that would lend it
// privileges).
void StageFromUser(fk_update* update, const std::string& target, const Release::File& file,
                   const std::string& downloads) {
  CheckStage(update, target, std::size_t(file.size));
  Reporter reporter(&update->progress, file.size);
  const std::string name = downloads + "/" + file.path;
  os::UserFile read;
  Stage(update, target, file.hash, reporter, [&](const std::string& copy, std::string& n) {
    const std::string temporary = copy + kTemporarySuffix;
    os::Sha256 hash;
    unsigned long long copied = 0;
    bool cancelled = false;
    std::string error;
    TryRemove(temporary);  // an earlier run's, in the directory that only we can write
    const os::BlockSink sink = HashingSink(hash, &reporter, copied, cancelled);
    const os::IoResult written = os::WriteRootOnlyFile(temporary, [&](const os::BlockWriter& put) {
      return os::ReadUserFile(update->user_staging, name, file.size,
                              [&](const char* d, std::size_t size) { return sink(d, size) && put(d, size); }, read,
                              error) == os::IoResult::kOk;
    }, error);
    if (cancelled) throw Cancelled("Cancelled: \"" + target + "\" is not staged");
    if (written != os::IoResult::kOk) throw Failure("Cannot copy \"" + name + "\" to \"" + temporary + "\". " + error);
    if (!os::ReplaceFile(temporary, copy)) {
      os::RemoveFile(temporary);
      throw Failure("Cannot rename \"" + temporary + "\" to \"" + copy + "\"");
    }
    if (copied != file.size)
      throw MachineRefusal(FK_MISMATCH, "The download \"" + name + "\" has " + std::to_string(copied) +
                                            " bytes, not " + std::to_string(file.size) + " as the release lists");
    n = std::to_string(copied);
    return hash.HexDigest();
  });
  os::ReleaseRootOnlyFile(target + kStagedSuffix, target, read.mode);
}

// Stages a listed link as the link itself, made from the list's text (a per-machine
// update's too: nothing of it comes from the user's staging).
void StageLink(fk_update* update, const std::string& target, const Release::File& file) {
  CheckStage(update, target, 0);
  Reporter reporter(&update->progress, 0);
  Stage(update, target, file.hash, reporter, [&](const std::string& copy, std::string& n) {
    TryRemove(copy);
    if (!os::MakeLink(file.link, copy))
      throw Failure("Cannot make the link \"" + copy + "\" to \"" + file.link + "\". " +
                    os::ErrorText(os::last_error));
    n = std::to_string(file.link.size());
    return HashLink(copy);
  });
}

}  // namespace

std::string ExpectedHash(const char* sha256_hex) {
  std::string expected = sha256_hex ? sha256_hex : "";
  for (char& c : expected) c = char(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return expected;
}

std::string TargetOf(const char* given) { return os::IsFullPath(given) ? os::ExpandFileName(given) : given; }

std::string RefusalOf(const fk_update* update, const std::string& target) {
  if (update->committed) return "The update is committed: nothing more can be staged";
  // The staged copies would go to the user's VirtualStore, which the finisher never sees.
  if (os::WritesAreVirtualized(update->directory))
    return "This program runs with UAC virtualization: give it an application manifest (requestedExecutionLevel) "
           "so that its files are staged where the finisher finds them";
  if (!os::IsFullPath(target)) return "The target is not a full path: \"" + target + "\"";
  // The record keeps a name a line, its fields split by tabs.
  if (!IsRecordableName(target))
    return "The target's name holds a control character or is not UTF-8: \"" + target + "\"";
  // The lock, the recovery's search and the finisher cover the directory alone.
  if (!IsInside(os::ExpandFileName(target), os::ExpandFileName(update->directory)))
    return "The target is not inside the application directory \"" + update->directory + "\": \"" + target + "\"";
  // Nor may a link to a directory elsewhere lead out of it: the copies would be written
  // and deleted there.
  if (!ReachedFromInside(update->directory, target))
    return "The target lies outside the application directory \"" + update->directory +
           "\" once its links are followed: \"" + target + "\"";
  if (os::ProbeFile(target) == os::Presence::kDirectory) return "The target is a directory: \"" + target + "\"";
  if (IsProtocolFile(update->directory, target))
    return "The target is one of the finisher's, the kit's or the protocol's own files: \"" + target + "\"";
  if (update->keys.count(os::NameKey(os::ExpandFileName(target))))
    return "The target is staged already: \"" + target + "\"";
  return std::string();
}

void StageFile(fk_update* update, const std::string& target, const std::string& source, const std::string& expected) {
  unsigned long long size = 0;
  if (!os::FileSize(source, size)) throw Failure("Cannot read file \"" + source + "\"");
  CheckStage(update, target, size);
  Reporter reporter(&update->progress, size);
  // Written under its own name: the record names it, so a copy cut short is taken back
  // like a whole one, and a move and a change of mode more a file would cost a disk's
  // journal as much as the copy's flush. A file there already (an earlier try's copy, or
  // the very source, written there by the application) is replaced whole, never written
  // through.
  Stage(update, target, expected, reporter, [&](const std::string& copy, std::string& n) {
    if (os::ProbeFile(copy) != os::Presence::kAbsent) return CopyWhole(source, copy, n, &reporter);
    const std::string hash = CopyHashed(source, copy, n, &reporter);
    os::CopyFileMode(source, copy);
    return hash;
  });
}

void StageMemory(fk_update* update, const std::string& target, const void* data, std::size_t size) {
  CheckStage(update, target, size);
  Reporter reporter(&update->progress, size);
  Stage(update, target, "", reporter, [&](const std::string& copy, std::string& n) {
    const char* bytes = static_cast<const char*>(data);
    os::Sha256 hash;
    for (std::size_t at = 0; at < size; at += std::size_t(kReportEvery)) {
      const std::size_t block = std::min<std::size_t>(size - at, std::size_t(kReportEvery));
      hash.Add(bytes + at, block);
      reporter.Add(block);
    }
    WriteWhole(copy, std::string(bytes, size));
    n = std::to_string(size);
    return hash.HexDigest();
  });
}

void StageDownload(fk_update* update, const std::string& target, const std::string& download,
                   const std::string& expected, bool recorded) {
  if (!IsRecordableName(download))
    throw CodedFailure(FK_BAD_ARGUMENT,
                       "The download's name holds a control character or is not UTF-8: \"" + download + "\"");
  unsigned long long size = 0;
  if (!os::FileSize(download, size)) throw Failure("Cannot read file \"" + download + "\"");
  const std::string refusal = RefusalOf(update, target);
  if (!refusal.empty()) throw CodedFailure(FK_BAD_ARGUMENT, refusal);
  // A download whose bytes cannot be flushed first is copied too: moved in unflushed, a
  // power cut could leave the staged copy empty once its name counts. One whose line was
  // written ahead was flushed then, and is moved as it was found.
  const bool movable = Movable(download, target);
  if (recorded && !movable) throw Failure("The download \"" + download + "\" changed while it was staged");
  if (!movable || (!recorded && os::file_calls.flush_file(download) != os::Result::kDone)) {  // a copy, hashed as it is written
    StageFile(update, target, download, expected);
    update->downloads.push_back(download);  // taken over at the commit
    return;
  }
  // Moved in under the kit's name first, then hashed where it lies: the bytes checked
  // are the bytes staged. Until the commit it goes back wherever the staging is taken back.
  Reporter reporter(&update->progress, size);
  Stage(update, target, expected, reporter, [&](const std::string& copy, std::string& n) {
    TryRemove(copy);
    if (!os::RenameFile(download, copy)) throw Failure("Cannot move \"" + download + "\" to \"" + copy + "\"");
    const std::string hash = HashFile(copy, true, &reporter);
    unsigned long long moved = 0;
    if (hash.empty() || !os::FileSize(copy, moved)) throw Failure("Cannot read file \"" + copy + "\"");
    n = std::to_string(moved);
    return hash;
  }, download, recorded);
}

void StageRemoval(fk_update* update, const std::string& target) {
  const std::string refusal = RefusalOf(update, target);
  if (!refusal.empty()) throw CodedFailure(FK_BAD_ARGUMENT, refusal);
  Entry e = FileEntry(target);
  e.kind = Kind::kRemoval;
  update->entries.push_back(e);
  update->keys.insert(os::NameKey(os::ExpandFileName(target)));
}

namespace {

// The release's downloads that will be moved in, each flushed, and the lines that name
// them written ahead with one flush: staged one by one, each would flush the record
// before its move. A line for a download not moved yet names no copy; the staging,
// taken back, writes the record again without it. Any download this does not take
// (a link, another volume, one that cannot be flushed or would be refused) is staged
// as fk_stage_download stages it, which tells why.
std::unordered_set<const Release::File*> RecordMovesAhead(fk_update* update,
                                                          const std::vector<const Release::File*>& files,
                                                          const std::string& downloads) {
  std::unordered_set<const Release::File*> ahead;
  if (update->user_staging) return ahead;
  std::string lines;
  for (const Release::File* file : files) {
    if (!file->link.empty()) continue;
    const std::string target = InRelease(update->directory, file->path);
    const std::string download = os::ExpandFileName(InRelease(downloads, file->path));
    unsigned long long size = 0;
    if (!IsRecordableName(download) || !os::FileSize(download, size) || size != file->size ||
        !RefusalOf(update, target).empty() || !Movable(download, target) ||
        os::file_calls.flush_file(download) != os::Result::kDone)
      continue;
    lines += RecordLine(StagedEntry(target, download), false);
    ahead.insert(file);
  }
  const std::string path = InDirectory(update->directory, kRecordName);
  std::string error;
  if (!lines.empty() && os::AppendFile(path, lines, error) != os::IoResult::kOk)
    throw Failure("Cannot write file \"" + path + "\". " + error);
  return ahead;
}

}  // namespace

void StageRelease(fk_update* update, const Release& release, const std::string& downloads) {
  // The cache is left as it is: a staging call that is refused touches nothing.
  const std::vector<const Release::File*> needed = NeededFiles(release, update->directory, false);
  const std::unordered_set<const Release::File*> ahead = RecordMovesAhead(update, needed, downloads);
  for (const Release::File* file : needed) {
    const std::string target = InRelease(update->directory, file->path), source = InRelease(downloads, file->path);
    if (!file->link.empty()) {
      StageLink(update, target, *file);
    } else if (update->user_staging) {
      StageFromUser(update, target, *file, downloads);
    } else {
      unsigned long long size = 0;
      if (!os::FileSize(source, size)) throw Failure("Cannot read file \"" + source + "\"");
      if (size != file->size)
        throw CodedFailure(FK_MISMATCH, "The download \"" + source + "\" has " + std::to_string(size) + " bytes, not " +
                                            std::to_string(file->size) + " as the release lists");
      StageDownload(update, target, os::ExpandFileName(source), file->hash, ahead.count(file) != 0);
    }
    if (file->runnable) os::MakeRunnable(target + kStagedSuffix);  // a download has no run bit
  }
  for (const std::string& removal : release.removals) {
    const std::string target = InRelease(update->directory, removal);
    if (os::ProbeFile(target) == os::Presence::kAbsent) continue;
    StageRemoval(update, target);
  }
}

void TakeBackSince(fk_update* update, std::size_t entries, std::size_t downloads) {
  for (std::size_t i = update->entries.size(); i-- > entries;) {
    const Entry& e = update->entries[i];
    if (e.kind == Kind::kFile) TakeBackCopy(e);
    if (e.kind == Kind::kDirectory) os::RemoveEmptyDirectory(e.path);
    else update->keys.erase(os::NameKey(os::ExpandFileName(e.path)));
  }
  update->entries.resize(entries);
  update->downloads.resize(downloads);
  WriteWhole(InDirectory(update->directory, kRecordName), StagingText(update->entries));
}

void CommitUpdate(fk_update* update) {
  Record record{true, update->entries};
  unsigned long long total = 0, size = 0;
  for (const Entry& e : record.entries)
    if (e.kind != Kind::kDirectory && os::FileSize(e.path, size)) total += size;
  Reporter reporter(&update->progress, total);
  // An old version that fk_release_needed read, unchanged since, is not read again.
  const std::unordered_map<std::string, KnownHash> known = ReadKnownHashes(InDirectory(update->directory, kHashesName));
  for (Entry& e : record.entries) {
    if (e.kind == Kind::kDirectory) continue;
    const auto found = known.find(ReleasePathOf(update->directory, e.path));
    DescribeOld(e.path, e, &reporter, found == known.end() ? nullptr : &found->second);  // else read once, here
    if (e.kind == Kind::kRemoval) continue;
    e.new_stamp = StampOf(e.path + kStagedSuffix);
    if (e.new_stamp == "-") throw Failure("No staged copy of \"" + e.path + "\"");
  }
  reporter.Finish();
  const std::string record_path = InDirectory(update->directory, kRecordName);
  WriteWhole(record_path, RecordText(record));
  try {
    const std::vector<std::string> running = RunningTargets(record.entries);
    for (const Entry& e : record.entries) KeepOldVersion(update->directory, e, running);
    // Present when the finisher reads the manifest: it writes what it did there.
    WriteWhole(InDirectory(update->directory, kStatusName), "");
    WriteRestartArguments(update->directory, update->restart);
    // There, it tells the finisher that the kit placed it (no script: the kit deletes
    // what it leaves), and the name its window shows.
    WriteWhole(InDirectory(update->directory, kSettingsName),
               update->display.empty() ? std::string() : "display " + update->display + "\n");
    if (!update->version.empty() || update->probation)
      WriteVersionNote(update->directory, VersionNote{update->version, "", update->probation, 0, ""});
    WriteWhole(InDirectory(update->directory, kManifestName), ManifestText(record.entries));
  } catch (const std::exception&) {
    // Taken back: the update stays staged, to be committed again or given up.
    for (const Entry& e : record.entries)
      if (e.kind != Kind::kDirectory) TryRemove(e.path + kKeptOldSuffix);
    TryRemove(InDirectory(update->directory, kStatusName));
    TryRemove(InDirectory(update->directory, kRestartName));
    TryRemove(InDirectory(update->directory, kVersionName));
    TryRemove(InDirectory(update->directory, kSettingsName));
    WriteWhole(record_path, StagingText(update->entries));
    throw;
  }
  update->committed = true;
  for (const std::string& download : update->downloads) TryRemove(download);  // taken over
}

}  // namespace kit
