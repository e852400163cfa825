#include "kit/record.h"

#include <algorithm>

#include "common/common.h"
#include "kit/files.h"
#include "kit/policy.h"
#include "kit/release.h"
#include "os/os.h"

namespace kit {

std::vector<std::string> RunningTargets(const std::vector<Entry>& entries) {
  std::vector<std::string> targets, running;
  for (const Entry& e : entries)
    if (e.kind != Kind::kDirectory) targets.push_back(e.path);
  for (const os::RunningImage& image : os::ProcessesRunning(targets)) running.push_back(image.file);
  const std::string self = os::ModuleFileName();
  for (const std::string& target : targets)
    if (os::SameFile(target, self)) running.push_back(target);
  return running;
}

void WriteRestartArguments(const std::string& directory, const std::vector<std::string>& arguments) {
  const std::string path = InDirectory(directory, kRestartName);
  if (arguments.empty()) return RemoveIfThere(path);
  std::string text;
  for (const std::string& argument : arguments) text += argument + "\n";
  WriteWhole(path, text);
}

Entry FileEntry(const std::string& path) { return Entry{path, "", "", "", "", "-", "-", Kind::kFile}; }
Entry DirectoryEntry(const std::string& path) { return Entry{path, "", "", "", "", "-", "-", Kind::kDirectory}; }

std::string RecordLine(const Entry& e, bool committed) {
  if (e.kind == Kind::kDirectory) return e.path + "\tdirectory\n";
  if (e.kind == Kind::kRemoval) return e.path + "\tremove\t" + e.old_size + "\t" + e.old_hash + "\t" + e.old_stamp + "\n";
  if (!committed) return e.path + (e.source.empty() ? "" : "\tdownload\t" + e.source) + "\n";
  return e.path + "\t" + e.old_size + "\t" + e.old_hash + "\t" + e.new_size + "\t" + e.new_hash + "\t" +
         e.old_stamp + "\t" + e.new_stamp + "\n";
}

bool TakeBackCopy(const Entry& e) {
  const std::string staged = e.path + kStagedSuffix;
  if (!e.source.empty() && os::FileExists(staged) && os::ProbeFile(e.source) == os::Presence::kAbsent &&
      os::RenameFile(staged, e.source))
    return true;
  return TryRemove(staged);
}

std::string RecordText(const Record& record) {
  std::string text = record.reverting ? "reverting\n" : record.committed ? "committed\n" : "staging\n";
  for (const Entry& e : record.entries) text += RecordLine(e, record.committed);
  return text;
}

namespace {

bool IsNumber(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }
bool IsHash(const std::string& s) { return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos; }
bool IsStamp(const std::string& s) {
  // A link's ends in ".l".
  return s == "-" || (!s.empty() && s.find_first_not_of("0123456789.") >= s.size() - (IsLinkStamp(s) ? 2 : 0));
}

// A version's two fields: both "-", or a size and a hash.
bool IsVersion(const std::string& size, const std::string& hash, bool may_be_absent) {
  if (size == "-" && hash == "-") return may_be_absent;
  return IsNumber(size) && IsHash(hash);
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  fields.reserve(7);
  for (std::size_t at = 0;; ) {
    const std::size_t tab = line.find('\t', at);
    fields.emplace_back(line, at, tab == std::string::npos ? std::string::npos : tab - at);
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

// One line's entry; false when the line is not one the kit writes. A committed file's
// line of five fields is an earlier kit's: without stamps.
bool ParseLine(const std::string& line, bool committed, Entry& e) {
  std::vector<std::string> f = Fields(line);
  if (!os::IsFullPath(f[0])) return false;
  e = FileEntry(f[0]);
  if (f.size() == 2 && f[1] == "directory") return e.kind = Kind::kDirectory, true;
  if (f.size() == 5 && f[1] == "remove") {
    e = Entry{f[0], f[2], f[3], "-", "-", f[4], "-", Kind::kRemoval};
    return IsVersion(f[2], f[3], true) && IsStamp(f[4]);
  }
  if (!committed) {
    if (f.size() == 3 && f[1] == "download" && os::IsFullPath(f[2])) e.source = f[2];
    return f.size() == 1 || !e.source.empty();
  }
  if ((f.size() != 5 && f.size() != 7) || !IsVersion(f[1], f[2], true) || !IsVersion(f[3], f[4], false)) return false;
  f.resize(7, "-");
  e = Entry{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]), std::move(f[4]), std::move(f[5]),
            std::move(f[6]), Kind::kFile};
  return IsStamp(e.old_stamp) && IsStamp(e.new_stamp);
}

// UTF-8 text without a control character but the field separator.
bool IsWholeLine(const std::string& line) {
  std::string marked = "\xEF\xBB\xBF" + line;
  for (char c : line)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
  return DecodeManifestText(marked);
}

// Each line on its own: a damaged line costs only its entry. False when any line, or
// the first, is not the kit's.
bool ParseRecord(const std::string& text, Record& record) {
  std::vector<std::string> lines = SplitLines(text);
  bool whole = text.find('\0') == std::string::npos;
  const bool known = !lines.empty() && (lines[0] == "committed" || lines[0] == "staging" || lines[0] == "reverting");
  whole &= known;
  // Without its first line a record is read as committed, whose lines tell most.
  record.committed = !known || lines[0] != "staging";
  record.reverting = known && lines[0] == "reverting";
  // Staging appends a line before it touches the file: a line cut short by a crash
  // names nothing that was touched. Zeros that a power loss leaves after it end the text.
  const std::string readable = text.substr(0, text.find('\0'));
  if (known && !record.committed && !readable.empty() && readable.back() != '\n') lines.pop_back();
  for (std::size_t i = known ? 1 : 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;  // a blank line says nothing
    Entry e;
    if (IsWholeLine(lines[i]) && (ParseLine(lines[i], record.committed, e) || (!known && ParseLine(lines[i], false, e))))
      record.entries.push_back(e);
    else
      whole = false;
  }
  return whole;
}

}  // namespace

std::vector<Entry> Swapped(const Entry& e) {
  if (e.kind == Kind::kDirectory) return {e};
  if (e.kind == Kind::kRemoval) {  // back in place: a file that the revert adds
    if (e.Added()) return {};
    return {Entry{e.path, "-", "-", e.old_size, e.old_hash, "-", e.old_stamp, Kind::kFile}};
  }
  if (e.Added())  // a file that the revert removes
    return {Entry{e.path, e.new_size, e.new_hash, "-", "-", e.new_stamp, "-", Kind::kRemoval}};
  return {Entry{e.path, e.new_size, e.new_hash, e.old_size, e.old_hash, e.new_stamp, e.old_stamp, Kind::kFile}};
}

// The running program's own file last, so that an interruption leaves the old program
// with new libraries rather than a new program that cannot load the old ones; then the
// directories made, a deeper one with a lower kind, so that the rollback's sorted pass
// removes a child before its parent.
std::string ManifestText(const std::vector<Entry>& entries, bool with_directories) {
  std::vector<std::string> files;
  std::vector<const Entry*> directories;
  for (const Entry& e : entries) {
    if (e.kind == Kind::kFile) files.push_back(e.path);
    if (e.kind == Kind::kDirectory && with_directories) directories.push_back(&e);
  }
  const std::string self = os::ExpandFileName(os::ModuleFileName());
  std::stable_partition(files.begin(), files.end(),
                        [&](const std::string& t) { return !os::SameName(os::ExpandFileName(t), self); });
  std::string text = "\xEF\xBB\xBF";  // UTF-8: any path
  for (const std::string& file : files) text += "0=" + file + "\r\n";
  auto depth = [](const std::string& path) { return long(std::count(path.begin(), path.end(), os::kPathDelimiter)); };
  std::stable_sort(directories.begin(), directories.end(),
                   [&](const Entry* a, const Entry* b) { return depth(a->path) > depth(b->path); });
  long shallowest = 0;
  for (const Entry* d : directories)
    if (!shallowest || depth(d->path) < shallowest) shallowest = depth(d->path);
  for (const Entry* d : directories)  // the outermost made gets 9, each level below one less
    text += std::to_string(std::max(1L, 9L - (depth(d->path) - shallowest))) + "=" + d->path + "\r\n";
  return text;
}

RecordState ReadRecord(const std::string& directory, Record& record) {
  const std::string path = InDirectory(directory, kRecordName);
  if (os::ProbeFile(path) == os::Presence::kAbsent) return RecordState::kNone;
  std::string text, error;
  record = Record{};
  if (os::ReadWholeFile(path, text, error) != os::IoResult::kOk) return RecordState::kDamaged;
  return ParseRecord(text, record) ? RecordState::kRead : RecordState::kDamaged;
}

bool IsRecordableName(const std::string& path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') return false;
  std::string marked = "\xEF\xBB\xBF" + path;  // the record is read as UTF-8
  return DecodeManifestText(marked);
}

void DescribeOld(const std::string& path, Entry& e, Reporter* reporter, const KnownHash* known) {
  e.old_size = e.old_hash = e.old_stamp = "-";
  if (!os::FileExists(path)) return;
  e.old_stamp = StampOf(path);  // before the read: a write while it is read changes it
  if (known && known->stamp == e.old_stamp && !IsLinkStamp(e.old_stamp)) {
    e.old_hash = known->hash;
    e.old_size = e.old_stamp.substr(0, e.old_stamp.find('.'));  // a stamp begins with the size
    return;
  }
  unsigned long long size = 0;
  if (IsLinkStamp(e.old_stamp)) {
    e.old_hash = HashLink(path);
    if (e.old_hash.empty() || !VersionSize(path, size)) throw Failure("Cannot read the link \"" + path + "\"");
    e.old_size = std::to_string(size);
    return;
  }
  e.old_hash = HashFile(path, true, reporter);
  if (e.old_hash.empty() || !os::FileSize(path, size)) throw Failure("Cannot read file \"" + path + "\"");
  e.old_size = std::to_string(size);
}

Version VersionAt(const std::string& path, const Entry& e, Look look) {
  const std::string stamp = look == Look::kByStamp ? StampOf(path) : "-";
  const os::Presence presence = stamp == "-" ? os::ProbeFile(path) : os::Presence::kPresent;
  if (presence == os::Presence::kAbsent) return Version::kMissing;
  if (presence != os::Presence::kPresent) return Version::kUnreadable;
  if (stamp != "-") {
    if (stamp == e.new_stamp) return Version::kNew;
    if (stamp == e.old_stamp) return Version::kOld;
  }
  const auto by_hash = [&](const std::string& hash) {
    if (hash.empty()) return Version::kUnreadable;
    return hash == e.old_hash ? Version::kOld : hash == e.new_hash ? Version::kNew : Version::kOther;
  };
  if (stamp == "-" ? os::IsLink(path) : IsLinkStamp(stamp)) return by_hash(HashLink(path));
  // A size of neither version tells without a read.
  unsigned long long bytes = 0;
  const std::string size = stamp != "-" ? stamp.substr(0, stamp.find('.'))
                           : os::FileSize(path, bytes) ? std::to_string(bytes) : "";
  if (size == "0" && e.old_size != "0" && e.new_size != "0") return Version::kEmpty;
  if (!size.empty() && size != e.old_size && size != e.new_size) return Version::kOther;
  return by_hash(HashFile(path, look == Look::kByContent));
}

namespace {

const char* const kOwnSuffixes[] = {kStagedSuffix, kBackupSuffix, kTemporarySuffix, kKeptOldSuffix, kKeptNewSuffix};
const char* const kOwnNames[] = {kFinisherName, kManifestName, kScriptName, kStatusName, kRecordName, kKeptFinisher,
                                 kAsideName, kRestartName, os::kLockName, kVersionName, kFailedName, kHashesName,
                                 kSettingsName, kInstalledName, kMachineUserName, kMachineReadyName, kRetryName};

}  // namespace

bool IsProtocolFile(const std::string& directory, const std::string& path) {
  const std::string full = os::ExpandFileName(path);
  for (const char* suffix : kOwnSuffixes)
    if (EndsWithName(full, suffix)) return true;
  // One of the own names, or a finisher that set itself aside ("~finisher.<id>.del"),
  // in the directory itself. The name is looked at first: the directory is made whole
  // only for a name that may be one, since this runs for every file of an update.
  const std::size_t cut = full.find_last_of(os::kNameDelimiters);
  if (cut == std::string::npos) return false;
  const std::string name = full.substr(cut + 1);
  bool own = IsSetAsideName(name);
  for (const char* own_name : kOwnNames) own = own || os::SameName(name, own_name);
  if (!own ||
      !os::SameName(WithoutFinalDelimiter(ParentOf(full)), WithoutFinalDelimiter(os::ExpandFileName(directory))))
    return false;
  return !os::SameName(name, kFinisherName) || !os::FileExists(InDirectory(directory, kTrustedKeysName));
}

bool IsInstalledTool(const std::string& relative) {
  return os::SameName(relative, kFinisherName) || os::SameName(relative, kTrustedKeysName);
}

bool IsProtocolName(const std::string& relative) {
  for (std::size_t at = 0, end; at <= relative.size(); at = end + 1) {
    end = std::min(relative.find('/', at), relative.size());
    const std::string name = relative.substr(at, end - at);
    for (const char* suffix : kOwnSuffixes)
      if (EndsWithName(name, suffix)) return true;
    if (at == 0 && end == relative.size()) {
      for (const char* own : kOwnNames)
        if (os::SameName(name, own)) return true;
      if (IsSetAsideName(name)) return true;
    }
  }
  return false;
}

}  // namespace kit
