// The kit's record of an update: its lines, its versions and the manifest made from it.
#pragma once

#include <string>
#include <vector>

#include "kit/files.h"

namespace kit {

constexpr const char* kRecordName = "~update.kit";     // never read by the finisher
constexpr const char* kKeptFinisher = "~finisher.kit";  // the finisher kept for a recovery
#ifdef _WIN32
constexpr const char* kFinisherName = "finisher.exe";
#else
constexpr const char* kFinisherName = "finisher";
#endif

// The arguments the finisher starts the program with ("~restart.kit"), or none.
void WriteRestartArguments(const std::string& directory, const std::vector<std::string>& arguments);

// One line of the record. A file: its path and the size, SHA-256 and stamp of each
// version ("-" for a version that does not exist: the file is added; "-" for a stamp
// not known). A directory that staging created. A file to delete once the update is
// applied, with its old version.
enum class Kind { kFile, kDirectory, kRemoval };
struct Entry {
  std::string path, old_size, old_hash, new_size, new_hash, old_stamp = "-", new_stamp = "-";
  Kind kind = Kind::kFile;
  // While staging: where a download moved in as the staged copy came from, so that a
  // staging given up moves it back.
  std::string source = {};
  bool Added() const { return old_hash == "-"; }
};
Entry FileEntry(const std::string& path);
Entry DirectoryEntry(const std::string& path);
// The record's line of one entry, with its versions once committed.
std::string RecordLine(const Entry& e, bool committed);
// Takes back the staged copy of a staging given up: a download moved in goes back
// where it came from, whole, where that name is free; any other copy is deleted. False
// when the copy stays.
bool TakeBackCopy(const Entry& e);
// The targets of `entries` that run as a process's image, this one's included: a
// second name of a running image cannot be deleted while it runs, so their kept
// versions are copies.
std::vector<std::string> RunningTargets(const std::vector<Entry>& entries);

// `reverting`: an update that hands the kept old versions back, its entries those of
// the update it reverts with the versions swapped.
struct Record {
  bool committed = false;
  std::vector<Entry> entries;
  bool reverting = false;
};

std::string RecordText(const Record& record);
// The entries of the update that takes `e` back to its old version; none for a removal
// of a file that was not there.
std::vector<Entry> Swapped(const Entry& e);
// The manifest of `entries`: the files first, the running program's own file last, then
// the directories made (with `directories`).
std::string ManifestText(const std::vector<Entry>& entries, bool directories = true);
enum class RecordState { kNone, kRead, kDamaged };
// kDamaged: there is a record, but it cannot be read or is not the kit's whole text;
// `record` then holds the entries of the lines that are still whole.
RecordState ReadRecord(const std::string& directory, Record& record);
// A name the record can hold: UTF-8, with no control character.
bool IsRecordableName(const std::string& path);

struct KnownHash;
// The size, hash and stamp of the file at `path`; "-" for each when it does not exist.
// Throws Failure when it cannot be read. The file is not read where `known` holds its
// hash at the stamp it has now.
void DescribeOld(const std::string& path, Entry& e, Reporter* reporter = nullptr, const KnownHash* known = nullptr);

// Which version a copy of a file holds. kOther: neither, so someone else changed it;
// kUnreadable: it cannot be read now (another process holds it); kEmpty: empty where
// neither version is, its content lost (a cut before its bytes reached the disk), which
// is no edit of anyone's.
enum class Version { kMissing, kOld, kNew, kOther, kUnreadable, kEmpty };
// kByContent reads the file, waiting out a holder; kByStamp believes a stamp that
// matches a version's and reads only otherwise, once, without waiting.
enum class Look { kByContent, kByStamp };
Version VersionAt(const std::string& path, const Entry& e, Look look = Look::kByContent);
inline bool IsOurs(Version v) { return v == Version::kOld || v == Version::kNew; }

// The finisher's, the kit's and the protocol's own names in `directory`, and every
// staged, backup or temporary name: never files of an update. The finisher installed
// with the application (beside kTrustedKeysName) is a file of it like any other.
bool IsProtocolFile(const std::string& directory, const std::string& path);
// The same for a path relative to the directory, '/' separated.
bool IsProtocolName(const std::string& relative);
// The installed finisher and its keys, by their paths in a release: the top level's
// kFinisherName and kTrustedKeysName.
bool IsInstalledTool(const std::string& relative);

}  // namespace kit
