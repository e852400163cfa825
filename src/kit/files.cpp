/*
 * Reads, hashes, copies, replaces and deletes files through the os layer, turning its results into
 * the kit's exceptions or into empty and false returns. New contents go to a temporary name beside
 * the target and take its place by a rename, so a failed write or copy leaves the old file as it
 * was. Hashes are taken block by block from the same reads that feed a copy, and a Reporter counts
 * those bytes and may cancel. A file that cannot be deleted now is renamed aside or left in place,
 * and noted in a list in the directory. ClearAside later works through that list and keeps only
 * what still cannot be deleted.
 */
#include "kit/files.h"

#include "common/common.h"
#include "os/os.h"

namespace kit {

namespace {

bool EndsWithDelimiter(const std::string& path) {
  return !path.empty() && std::string(os::kNameDelimiters).find(path.back()) != std::string::npos;
}

}  // namespace

// A cancel stops the layer's call, which removes a part-written copy.
os::BlockSink HashingSink(os::Sha256& hash, Reporter* reporter, unsigned long long& bytes, bool& cancelled) {
  // The sink holds references, so the hash, the count and the flag must outlive it. The exception
  // is caught here, so it does not pass through the os call; the caller throws again when it finds
  // the flag set.
  return [&hash, reporter, &bytes, &cancelled](const char* block, std::size_t n) {
    hash.Add(block, n), bytes += n;
    try {
      if (reporter) reporter->Add(n);
    } catch (const Cancelled&) {
      // Sets the flag and returns false, which stops the reading.
      return !(cancelled = true);
    }
    return true;
  };
}

bool EndsWithName(const std::string& path, const std::string& suffix) {
  return path.size() >= suffix.size() && os::SameName(std::string_view(path).substr(path.size() - suffix.size()), suffix);
}

// Compares text only, so ".." must be resolved beforehand, as ClearAside does. With the directory
// "/a/", "/a/b" is inside, while "/ab" fails on the delimiter test and "/a" itself is too short.
bool IsInside(const std::string& path, const std::string& directory) {
  std::string inside = directory;
  while (EndsWithDelimiter(inside)) inside.pop_back();
  return path.size() > inside.size() + 1 && os::SameName(std::string_view(path).substr(0, inside.size()), inside) &&
         std::string(os::kNameDelimiters).find(path[inside.size()]) != std::string::npos;
}

std::string InDirectory(const std::string& directory, const char* name) {
  return directory + (EndsWithDelimiter(directory) ? "" : std::string(1, os::kPathDelimiter)) + name;
}

// Climbs until a name exists; empty where no parent does.
std::string NearestDirectory(const std::string& path) {
  std::string directory = ParentOf(path);
  while (!directory.empty() && os::ProbeFile(directory) == os::Presence::kAbsent) directory = ParentOf(directory);
  return directory;
}

std::string WithoutFinalDelimiter(std::string path) {
  // A root keeps its delimiter: "/" is too short to cut, and "C:\" has the colon before its last
  // character.
  while (path.size() > 1 && EndsWithDelimiter(path) && path.back() != ':' && path[path.size() - 2] != ':')
    path.pop_back();
  return path;
}

std::string ParentOf(const std::string& path) {
  // Final delimiters are skipped first, so "/a/b//" gives "/a" and not "/a/b". A name with nothing
  // before it gives an empty string.
  const std::size_t end = path.find_last_not_of(os::kNameDelimiters);
  const std::size_t cut = end == std::string::npos ? std::string::npos : path.find_last_of(os::kNameDelimiters, end);
  if (cut == std::string::npos) return std::string();
  std::string parent = path.substr(0, cut);
  // "C:" alone would be the drive's current directory: the parent is its root.
  if (!parent.empty() && parent.back() == ':') parent += os::kPathDelimiter;
  return parent;
}

std::string Read(const std::string& path) {
  std::string data, error;
  if (os::ReadWholeFile(path, data, error) != os::IoResult::kOk)
    throw Failure("Cannot read file \"" + path + "\". " + error);
  return data;
}

void Reporter::Tell(unsigned long long done) {
  told_ = done;
  // The total is raised to `done` where more bytes came than were expected, so the callback never
  // sees a part larger than the whole.
  if (progress_ && *progress_ && !(*progress_)(done, total_ > done ? total_ : done)) throw Cancelled("Cancelled");
}

void Reporter::Add(unsigned long long bytes) {
  done_ += bytes;
  // The last step is left to Finish, so the full total is not told while work remains. With a
  // total of 0 nothing is told here, and so nothing can cancel here either.
  if (done_ - told_ >= kReportEvery && done_ < total_) Tell(done_);
}

void Reporter::Finish() { Tell(total_ > done_ ? total_ : done_); }

std::string CopyHashed(const std::string& from, const std::string& path, std::string& size, Reporter* reporter) {
  os::Sha256 hash;
  unsigned long long copied = 0;
  std::string error;
  bool cancelled = false;
  const os::IoResult copy = os::CopyBlocks(from, path, HashingSink(hash, reporter, copied, cancelled), error);
  // Tested before the copy's result, so that a stop the user asked for is not reported as a failed
  // copy.
  if (cancelled) throw Cancelled("Cancelled: \"" + path + "\" is not staged");
  if (copy != os::IoResult::kOk) throw Failure("Cannot copy \"" + from + "\" to \"" + path + "\". " + error);
  size = std::to_string(copied);
  return hash.HexDigest();
}

// The digest is of the bytes as they were copied, with no second read. The file mode is set on the
// temporary file, so the target never appears under its name without it.
std::string CopyWhole(const std::string& from, const std::string& path, std::string& size, Reporter* reporter) {
  const std::string temporary = path + kTemporarySuffix;
  const std::string digest = CopyHashed(from, temporary, size, reporter);
  os::CopyFileMode(from, temporary);
  // An empty digest means the hash failed; the target is then not replaced, since its contents
  // could not be vouched for.
  if (digest.empty() || !os::ReplaceFile(temporary, path)) {
    os::RemoveFile(temporary);
    throw Failure(digest.empty() ? "The system's SHA-256 failed" : "Cannot rename \"" + temporary + "\" to \"" + path + "\"");
  }
  return digest;
}

void CopyAs(const std::string& from, const std::string& path) {
  std::string size;
  CopyWhole(from, path, size);
}

bool IsProgramImage(const std::string& path) {
  std::string head;
  // The literal is split because "\x7fE" would be read as one longer hex escape.
  return os::ReadHead(path, 4, head) && (head.rfind("MZ", 0) == 0 || head == "\x7f" "ELF");
}

void RequireSpace(const std::string& directory, const std::string& what, unsigned long long bytes,
                  unsigned long long replaced) {
  unsigned long long free_bytes = 0;
  // The subtraction is unsigned, hence the test first: replacing 100 bytes by 100 needs just the
  // margin, and replacing far more needs 0.
  const unsigned long long needed = bytes + kSpaceMargin > replaced ? bytes + kSpaceMargin - replaced : 0;
  // Where the free space cannot be learned the check passes, and the copy itself meets any
  // shortage.
  if (os::FreeSpace(EndsWithDelimiter(directory) ? directory : directory + os::kPathDelimiter, free_bytes) &&
      free_bytes < needed)
    throw NoSpace("Too little free space for the copy of \"" + what + "\": " + std::to_string(free_bytes) +
                  " bytes free, " + std::to_string(needed) + " needed");
}

void KeepVersion(const std::string& from, const std::string& path, bool copy) {
  // A copy of a link would give back what it pointed to, not the link.
  if (os::IsLink(from) && os::CopyLink(from, path)) return;
  // One try: a file the system will not link now (a mapped image under Wine, say) is
  // copied rather than waited for.
  if (!copy && !IsProgramImage(from) && os::file_calls.link_file(from, path) == os::Result::kDone) return;
  unsigned long long size = 0;
  // Only a real copy is checked for space. A size that cannot be read skips the check and leaves
  // the error to the copy.
  if (os::FileSize(from, size)) RequireSpace(ParentOf(path), path, size);
  CopyAs(from, path);
}

// Creates `path` and the directories above it that are missing.
void MakeDirectories(const std::string& path) {
  if (path.empty() || os::ProbeFile(path) == os::Presence::kDirectory) return;
  MakeDirectories(ParentOf(WithoutFinalDelimiter(path)));
  // A failed call is no error if the directory is there afterwards, as when another process made
  // it in between.
  if (!os::MakeDirectory(path) && os::ProbeFile(path) != os::Presence::kDirectory)
    throw Failure("Cannot create directory \"" + path + "\"");
}

bool ReadIfPresent(const std::string& path, std::string& text) {
  std::string error;
  return os::ProbeFile(path) == os::Presence::kPresent && os::ReadWholeFile(path, text, error) == os::IoResult::kOk;
}

// Empty where the file could not be read or hashed, so two empty results do not mean equal
// contents. Without `wait` a single try is made.
std::string HashFile(const std::string& path, bool wait, Reporter* reporter) {
  os::Sha256 hash;
  std::string error;
  bool cancelled = false;
  unsigned long long bytes = 0;
  const os::BlockSink sink = HashingSink(hash, reporter, bytes, cancelled);
  const os::IoResult read = wait ? os::ReadBlocks(path, sink, error) : os::file_calls.read_blocks(path, sink, error);
  if (cancelled) throw Cancelled("Cancelled");
  return read == os::IoResult::kOk ? hash.HexDigest() : std::string();
}

namespace {

// IsLinkStamp compares exactly two characters, so a suffix of another length needs a change there
// as well.
const char kLinkStampSuffix[] = ".l";

}  // namespace

std::string LinkVersionHash(const std::string& text) {
  os::Sha256 hash;
  // The marker keeps a link's hash from being that of a file holding its text.
  static const char kMarker[] = "symbolic link\0";
  // sizeof counts the written zero and the literal's own: 13 + 2 = 15 bytes are hashed. Changing
  // this changes the hash of every link.
  hash.Add(kMarker, sizeof kMarker);
  hash.Add(text.data(), text.size());
  return hash.HexDigest();
}

std::string HashLink(const std::string& path) {
  std::string text;
  return os::ReadLink(path, text) ? LinkVersionHash(text) : std::string();
}

bool VersionSize(const std::string& path, unsigned long long& size) {
  os::FileStamp stamp;
  std::string text;
  if (!os::StampName(path, stamp) || (stamp.link && !os::ReadLink(path, text))) return false;
  // A link counts as the length of its text, the same bytes LinkVersionHash takes.
  size = stamp.link ? text.size() : stamp.size;
  return true;
}

std::string StampOf(const std::string& path) {
  os::FileStamp stamp;
  return os::StampName(path, stamp) ? StampText(stamp) : "-";
}

std::string StampText(const os::FileStamp& stamp) {
  return std::to_string(stamp.size) + "." + std::to_string(stamp.modified) + "." + std::to_string(stamp.id.volume) +
         "." + std::to_string(stamp.id.index) + (stamp.id.high ? "." + std::to_string(stamp.id.high) : "") +
         (stamp.link ? kLinkStampSuffix : "");
}

bool IsLinkStamp(const std::string& stamp) {
  return stamp.size() > 2 && stamp.compare(stamp.size() - 2, 2, kLinkStampSuffix) == 0;
}

void WriteWhole(const std::string& path, const std::string& data) {
  const std::string temporary = path + kTemporarySuffix;
  std::string error;
  if (os::WriteWholeFile(temporary, data, error) != os::IoResult::kOk)
    throw Failure("Cannot write file \"" + temporary + "\". " + error);
  if (!os::ReplaceFile(temporary, path)) {
    os::RemoveFile(temporary);
    throw Failure("Cannot rename \"" + temporary + "\" to \"" + path + "\"");
  }
}

bool TryRemove(const std::string& path) {
  if (os::ProbeFile(path) == os::Presence::kAbsent) return true;
  // Windows refuses to delete a read-only file.
  os::ClearReadOnly(path);
  return os::RemoveFile(path);
}

void RemoveIfThere(const std::string& path) {
  if (!TryRemove(path)) throw Failure("Cannot delete file \"" + path + "\"");
}

void RemoveAtOnce(const std::string& path) {
  // One try, its result dropped: the file may still be there afterwards.
  if (os::ProbeFile(path) == os::Presence::kPresent) os::file_calls.remove_file(path);
}

Removal RemoveOrPutAside(const std::string& directory, const std::string& path) {
  if (os::ProbeFile(path) == os::Presence::kAbsent) return Removal::kGone;
  os::file_calls.clear_read_only(path);
  if (os::file_calls.remove_file(path) == os::Result::kDone) return Removal::kGone;
  const std::string list = InDirectory(directory, kAsideName);
  std::string error;
  // A mapped file can still be renamed. The name ends with the temporary suffix: never
  // a target, and never one of the kit's own names.
  for (int n = 1; n <= 9; ++n) {
    const std::string aside = path + ".~" + std::to_string(n) + kTemporarySuffix;
    // A name left from an earlier time is used again if it can be deleted; otherwise the next
    // number is tried.
    if (os::ProbeFile(aside) != os::Presence::kAbsent && os::file_calls.remove_file(aside) != os::Result::kDone)
      continue;
    // Listed first: a stop between leaves a name that is not there.
    if (os::AppendFile(list, aside + "\n", error) != os::IoResult::kOk) return Removal::kStays;
    // If the rename fails the file itself is held, so another number would not help. The line
    // already listed does no harm: ClearAside drops names that are absent.
    if (os::file_calls.rename_file(path, aside) == os::Result::kDone) return Removal::kPutAside;
    break;
  }
  // Held so that it cannot even be renamed (open without delete sharing): listed by its
  // own name with its stamp, so that a later start deletes exactly this file, and never
  // a later version of the same name.
  const std::string stamp = StampOf(path);
  // ClearAside deletes nothing but the kit's own names, so listing another file would promise a
  // removal that never comes.
  if (!IsAsideName(path) || stamp == "-" ||
      os::AppendFile(list, path + "\t" + stamp + "\n", error) != os::IoResult::kOk)
    return Removal::kStays;
  return Removal::kPutAside;
}

bool IsAsideName(const std::string& path) {
  for (const char* suffix : {kTemporarySuffix, kKeptOldSuffix, kKeptNewSuffix})
    if (EndsWithName(path, suffix)) return true;
  return false;
}

void ClearAside(const std::string& directory) {
  const std::string list = InDirectory(directory, kAsideName);
  if (os::ProbeFile(list) == os::Presence::kAbsent) return;
  std::string text, error, left;
  // An unreadable list is left for a later call.
  if (os::ReadWholeFile(list, text, error) != os::IoResult::kOk) return;
  for (const std::string& line : SplitLines(text)) {
    const std::size_t tab = line.find('\t');
    const std::string path = line.substr(0, tab);
    // Only what this list may name: a name of the kit's in this directory or below; one
    // listed with its stamp only while it is still that very file.
    const std::string full = os::ExpandFileName(path);
    // A line refused here or by its stamp is not added to `left`, so it is forgotten and its file
    // stays.
    if (path.empty() || !os::IsFullPath(path) || !IsAsideName(full) || !IsInside(full, os::ExpandFileName(directory)))
      continue;
    // A file that has vanished has the stamp "-", which matches no listed one.
    if (tab != std::string::npos && StampOf(path) != line.substr(tab + 1)) continue;
    if (os::ProbeFile(path) != os::Presence::kAbsent && os::file_calls.remove_file(path) != os::Result::kDone)
      left += line + "\n";
  }
  // The list is rewritten only when some line was dropped, and that write can throw Failure.
  if (left.empty()) RemoveAtOnce(list);
  else if (left != text) WriteWhole(list, left);
}

}  // namespace kit
