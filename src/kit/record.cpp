#include "kit/record.h"

#include "common/common.h"
#include "kit/sha256.h"
#include "os/os.h"

namespace kit {

std::string InDirectory(const std::string& directory, const char* name) {
  const bool ends_with_delimiter = std::string(os::kNameDelimiters).find(directory.back()) != std::string::npos;
  return directory + (ends_with_delimiter ? "" : std::string(1, os::kPathDelimiter)) + name;
}

std::string Read(const std::string& path) {
  std::string data, error;
  if (os::ReadWholeFile(path, data, error) != os::IoResult::kOk)
    throw Failure("Cannot read file \"" + path + "\". " + error);
  return data;
}

void WriteWhole(const std::string& path, const std::string& data, const std::string& mode_of) {
  const std::string temporary = path + kTemporarySuffix;
  std::string error;
  if (os::WriteWholeFile(temporary, data, error) != os::IoResult::kOk)
    throw Failure("Cannot write file \"" + temporary + "\". " + error);
  if (!mode_of.empty()) os::CopyFileMode(mode_of, temporary);
  if (!os::ReplaceFile(temporary, path)) {
    os::RemoveFile(temporary);
    throw Failure("Cannot rename \"" + temporary + "\" to \"" + path + "\"");
  }
}

bool TryRemove(const std::string& path) {
  if (os::ProbeFile(path) == os::Presence::kAbsent) return true;
  os::ClearReadOnly(path);
  return os::RemoveFile(path);
}

void RemoveIfThere(const std::string& path) {
  if (!TryRemove(path)) throw Failure("Cannot delete file \"" + path + "\"");
}

void RemoveAtOnce(const std::string& path) {
  if (os::ProbeFile(path) == os::Presence::kPresent) os::file_calls.remove_file(path);
}

std::string RecordText(const Record& record) {
  std::string text = record.committed ? "committed\n" : "staging\n";
  for (const Entry& e : record.entries) {
    text += e.path;
    if (record.committed) text += "\t" + e.old_size + "\t" + e.old_hash + "\t" + e.new_size + "\t" + e.new_hash;
    text += "\n";
  }
  return text;
}

namespace {

bool IsNumber(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }
bool IsHash(const std::string& s) { return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// A version's two fields: both "-", or a size and a hash.
bool IsVersion(const std::string& size, const std::string& hash, bool may_be_absent) {
  if (size == "-" && hash == "-") return may_be_absent;
  return IsNumber(size) && IsHash(hash);
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == '\t') fields.emplace_back();
    else fields.back().push_back(c);
  }
  return fields;
}

bool ParseRecord(const std::string& text, Record& record) {
  std::string marked = "\xEF\xBB\xBF" + text;  // the record is UTF-8 text without NUL
  if (text.find('\0') != std::string::npos || !DecodeManifestText(marked)) return false;
  const std::vector<std::string> lines = SplitLines(text);
  if (lines.empty() || (lines[0] != "committed" && lines[0] != "staging")) return false;
  record.committed = lines[0] == "committed";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;  // a blank line says nothing
    std::vector<std::string> f = Fields(lines[i]);
    if (!os::IsFullPath(f[0])) return false;
    if (record.committed && (f.size() != 5 || !IsVersion(f[1], f[2], true) || !IsVersion(f[3], f[4], false)))
      return false;
    if (!record.committed && f.size() != 1) return false;
    f.resize(5);
    record.entries.push_back(Entry{f[0], f[1], f[2], f[3], f[4]});
  }
  return true;
}

}  // namespace

RecordState ReadRecord(const std::string& directory, Record& record) {
  const std::string path = InDirectory(directory, kRecordName);
  if (os::ProbeFile(path) == os::Presence::kAbsent) return RecordState::kNone;
  std::string text, error;
  record = Record{};
  if (os::ReadWholeFile(path, text, error) != os::IoResult::kOk || !ParseRecord(text, record)) {
    record = Record{};
    return RecordState::kDamaged;
  }
  return RecordState::kRead;
}

std::string VersionOf(const std::string& path, std::string& size) {
  if (!os::FileExists(path)) return size = "-", "-";
  const std::string data = Read(path);
  size = std::to_string(data.size());
  return Sha256Hex(data);
}

Version VersionAt(const std::string& path, const Entry& e) {
  const os::Presence presence = os::ProbeFile(path);
  if (presence == os::Presence::kAbsent) return Version::kMissing;
  if (presence != os::Presence::kPresent) return Version::kUnreadable;
  std::string data, error;
  if (os::ReadWholeFile(path, data, error) != os::IoResult::kOk) return Version::kUnreadable;
  const std::string hash = Sha256Hex(data);
  return hash == e.old_hash ? Version::kOld : hash == e.new_hash ? Version::kNew : Version::kOther;
}

bool IsProtocolFile(const std::string& directory, const std::string& path) {
  const std::string full = os::ExpandFileName(path);
  for (const std::string_view suffix : {kStagedSuffix, kBackupSuffix, kTemporarySuffix, kKeptOldSuffix})
    if (full.size() >= suffix.size() && os::SameName(std::string_view(full).substr(full.size() - suffix.size()), suffix))
      return true;
  for (const char* name : {kFinisherName, kManifestName, kScriptName, kStatusName, kRecordName, kKeptFinisher})
    if (os::SameName(full, os::ExpandFileName(InDirectory(directory, name)))) return true;
  return false;
}

}  // namespace kit
