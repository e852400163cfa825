// A signed release: its list, the check of its signature, what a directory still needs
// of it, and the memory of versions (the installed update's, its probation, the last
// that failed).
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kit {

constexpr const char* kReleaseHeader = "finisher release 1";
// A list with a "link" line: a kit of format 1 would skip the line and install a release
// without its links, so such a list is of format 2.
constexpr const char* kLinksHeader = "finisher release 2";
constexpr const char* kVersionName = "~version.kit";  // the update's version and probation
constexpr const char* kFailedName = "~failed.kit";    // the version that failed last
constexpr const char* kHashesName = "~hashes.kit";    // the hashes fk_release_needed read, by stamp
// The version that the elevated run of a per-machine update installed last: no older
// release goes in, whatever version the user's staging names.
constexpr const char* kInstalledName = "~installed.kit";
// Who asked for the per-machine update that the record holds (os::AskingUserName): the
// update is that user's alone to see, confirm and revert. With it, which list the
// update installs and whether the elevated run finished its part (MachineOwner).
constexpr const char* kMachineUserName = "~machine-user.kit";
// The elevated run's word that it checked everything and waits for the application's
// end: the nonce of the handshake (see kMachineGoName), there only while it waits.
constexpr const char* kMachineReadyName = "~machine-ready.kit";

struct Release {
  struct File {
    std::string hash;  // lower case
    unsigned long long size = 0;
    std::string path;  // relative, '/' separated
    bool runnable = false;  // a "run" line: staged with its run bit (POSIX)
    // A "link" line's text: the file is a symbolic link with this text, its hash and
    // size those of the text (LinkVersionHash), and it has no bytes to download.
    std::string link;
  };
  // Bytes served in place of a file's, from which the kit makes the file: their SHA-256
  // and size, as the list names them.
  struct Encoded {
    std::string hash;
    unsigned long long size = 0;
  };
  std::string version;
  std::string application;  // the one application the list is for; empty: not named
  std::vector<File> files;
  std::vector<std::string> removals;
  // What the "zst" lines (a file's bytes compressed, served as "<file's sha256>.zst") and
  // the "patch" lines (a version made from an earlier one, served as "<from sha256>-<to
  // sha256>.patch") serve, by those names. Only the fetching looks them up: the
  // finisher, which reads lists too, carries no table of them.
  std::vector<std::pair<std::string, Encoded>> served;
  std::unordered_set<std::string> patched;  // the hashes that a patch leads to
};

// Reads a list's text. False with `why` (naming the line) when it is damaged: not the
// format, a path that may leave the directory or names the protocol's own files, a path
// listed twice, a control character, a link that does not lead to a listed file.
bool ParseRelease(const std::string& text, Release& release, std::string& why);
// A path of a list: relative, '/' separated, each name neither empty, "." nor "..",
// with no drive, stream or backslash, and no control character.
bool IsReleasePath(const std::string& path);
// The name of an application as a list and a keys file name it ("application <name>"):
// 1 to 128 bytes, no control character, no blank at either end.
bool IsApplicationName(const std::string& name);
// The application that a keys file is for, by its line "application <name>" outside its
// PEM blocks; empty where it names none.
std::string ApplicationOfKeys(const std::string& keys);
// Why a verified list is not for the application that the keys name; empty when it is
// (or the keys name none).
std::string ApplicationRefusal(const Release& release, const std::string& keys);
// Dotted numbers: "2.10.0".
bool IsVersion(const std::string& text);
// Decimal digits alone, 1 to `most` of them.
bool IsNumber(const std::string& text, std::size_t most);
// <0, 0, >0 as `a` is older than, the same as or newer than `b`, number by number, a
// missing number counting as 0 ("2.10" is "2.10.0").
int CompareVersions(const std::string& a, const std::string& b);

// Why a link's text is refused: it must be relative, '/' separated, and lead from the
// link's folder, through listed links alone, to a file listed in `release`. Empty when
// it does.
// `listed`: the release's files by os::NameKey of their paths.
std::string LinkRefusal(const std::unordered_map<std::string, const Release::File*>& listed,
                        const Release::File& link);

// The PEM blocks with this label ("PUBLIC KEY"), each from its BEGIN line to its END line.
std::vector<std::string> PemBlocks(const std::string& text, const std::string& label);
// Whether one of the keys of `keys` (a text of PEM "PUBLIC KEY" blocks) signed `data`.
enum class Signed { kYes, kNo, kNoKeys, kBadKey };
Signed SignedBy(const std::string& data, const std::string& signature, const std::string& keys);
// The SHA-256 of `data` as 32 bytes, and in lower-case hexadecimal.
std::string Digest(const std::string& data);
std::string HexDigestOf(const std::string& data);

// A path of a list as a full path in `directory`.
std::string InRelease(const std::string& directory, const std::string& path);
// A full path in `directory` as a path of a list ('/' separated); empty where it is
// not inside.
std::string ReleasePathOf(const std::string& directory, const std::string& path);

// The hashes fk_release_needed read ("~hashes.kit"), by the list's path, each with the
// stamp of the file it was read from.
struct KnownHash {
  std::string stamp, hash;
};
std::unordered_map<std::string, KnownHash> ReadKnownHashes(const std::string& cache_path);
// The listed files that `directory` does not hold in the listed version, in the list's
// order (a link is held where the name is a link with the listed text). A file whose stamp (size, time, identity) is the one its cached hash was read
// at is not read again; with `keep`, the cache is kept where it can be written. The
// cache lies in `cache_directory`, or in `directory` where that is empty (a per-machine
// install keeps it in the user's staging).
// With `held`, the hash of what the directory holds for each needed file that a patch
// leads to (a patch's base), by its path, where it is a plain file.
std::vector<const Release::File*> NeededFiles(const Release& release, const std::string& directory, bool keep,
                                              const std::string& cache_directory = std::string(),
                                              std::unordered_map<std::string, std::string>* held = nullptr);

// The version of an update and its probation, kept while it is pending. `starts`: the
// starts that found it applied; `last`: the process that counted the last of them.
struct VersionNote {
  std::string version, program;
  unsigned probation = 0, starts = 0;
  std::string last;  // the start counted last (os::OwnStart); a process id alone in older notes
};
bool ReadVersionNote(const std::string& directory, VersionNote& note);  // false when none
void WriteVersionNote(const std::string& directory, const VersionNote& note);  // throws Failure
// Keeps in mind what the outcome (an FK_ value) says of the update's version: a version
// reverted or rolled back is the failed one; a newer one applied clears it.
void NoteOutcome(const std::string& directory, int outcome);
std::string FailedVersion(const std::string& directory);

}  // namespace kit
