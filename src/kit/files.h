// The kit's file helpers, shared by its interface, its record and its recovery. Every
// file the kit writes goes under a temporary name, flushed and renamed, so a crash
// leaves either the old file or the new one.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "os/os.h"

namespace kit {

constexpr const char* kTemporarySuffix = ".~kit";
constexpr const char* kKeptOldSuffix = ".~old.kit";  // a replaced file's old version, kept
// A reverted build's version of the running program, kept while a finisher puts it back.
constexpr const char* kKeptNewSuffix = ".~new.kit";
// The kit's files that could not be deleted when they were done with, one a line.
constexpr const char* kAsideName = "~aside.kit";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The caller's progress callback asked to stop.
struct Cancelled : Failure {
  using Failure::Failure;
};
// Tells a call's progress in bytes, at least every kReportEvery and once at the end;
// the callback returns false to stop the call.
using Progress = std::function<bool(unsigned long long done, unsigned long long total)>;
constexpr unsigned long long kReportEvery = 8ull << 20;
class Reporter {
 public:
  Reporter(const Progress* progress, unsigned long long total) : progress_(progress), total_(total) {}
  // Counts `bytes` more; throws Cancelled when the callback asks to stop.
  void Add(unsigned long long bytes);
  void Finish();  // done == total

 private:
  void Tell(unsigned long long done);
  const Progress* progress_;
  unsigned long long total_, done_ = 0, told_ = 0;
};
// Too little free space on the volume for a copy the kit must write.
struct NoSpace : Failure {
  using Failure::Failure;
};
// A failure with the code it ends its call with (FK_NETWORK, FK_MISMATCH, ...).
struct CodedFailure : Failure {
  CodedFailure(int c, const std::string& what) : Failure(what), code(c) {}
  int code;
};
// A sink that hashes each block, counts it in `bytes` and tells `reporter`; a cancel
// sets `cancelled` and stops the call.
os::BlockSink HashingSink(os::Sha256& hash, Reporter* reporter, unsigned long long& bytes, bool& cancelled);
// A copy needs its size and this margin free on its volume.
constexpr unsigned long long kSpaceMargin = 8ull << 20;
// Throws NoSpace when the volume of the directory `directory` lacks `bytes` and the margin,
// less `replaced` (what the copy takes the place of).
void RequireSpace(const std::string& directory, const std::string& what, unsigned long long bytes,
                  unsigned long long replaced = 0);

std::string InDirectory(const std::string& directory, const char* name);
std::string Read(const std::string& path);  // throws Failure
// Creates `path` and the directories above it that are missing; throws Failure.
void MakeDirectories(const std::string& path);
// The whole of a small file of the kit's where it is there, looked for first so that one
// absent costs no open; false when it is absent or cannot be read.
bool ReadIfPresent(const std::string& path, std::string& text);
// Whether the full path `path` lies below the full path `directory`, by their text.
bool IsInside(const std::string& path, const std::string& directory);
// Whether `path` ends with `suffix` by the file system's rule for names.
bool EndsWithName(const std::string& path, const std::string& suffix);
// A directory's path as a name to look up, which ends in no delimiter ("C:\App\" is
// looked up as "C:\App"); a root ("/", "C:\") as given.
std::string WithoutFinalDelimiter(std::string path);
// The directory part of a path; empty for a path of one name.
std::string ParentOf(const std::string& path);
// The nearest directory above `path` that exists; empty when none does.
std::string NearestDirectory(const std::string& path);
// Copies `from` into `path` (created or replaced), flushed, in blocks; `size` gets its
// size. Returns its SHA-256. Throws Failure; a part-written copy is removed.
std::string CopyHashed(const std::string& from, const std::string& path, std::string& size, Reporter* reporter);
// Copies `from` as `path` through a flushed temporary file and one replacing move, with
// the permissions of `from`, in blocks; `size` gets its size. Returns its SHA-256.
// Throws Failure.
std::string CopyWhole(const std::string& from, const std::string& path, std::string& size,
                      Reporter* reporter = nullptr);
// The same where no hash is wanted. Throws Failure.
void CopyAs(const std::string& from, const std::string& path);
// Keeps the file `from` as `path`: a link as a link of its own; a program image (PE or
// ELF), or where `copy` asks for it, as a copy; any other file as a second name where
// the volume grants one at once (it costs no space), else as a copy. Throws Failure.
void KeepVersion(const std::string& from, const std::string& path, bool copy);
// A program's image, which a start maps: Windows refuses to delete any name of a mapped
// file, so no second name of one is ever kept.
bool IsProgramImage(const std::string& path);
// The SHA-256 of a file, read in blocks; `wait`: wait out a holder as a busy call does.
// Empty when it cannot be read.
std::string HashFile(const std::string& path, bool wait, Reporter* reporter = nullptr);
// A symbolic link's version is its text, never the bytes it reaches (which change as
// its file is swapped): the hash that stands for a link with the text `text`.
std::string LinkVersionHash(const std::string& text);
// LinkVersionHash of the link at `path`; empty when it is no link that can be read.
std::string HashLink(const std::string& path);
// The size of the version at `path`: a link's is its text's. False when it cannot be told.
bool VersionSize(const std::string& path, unsigned long long& size);
// A file's size, last write and identity as text; "-" when it cannot be told. A symbolic
// link is stamped itself, and its stamp says so (IsLinkStamp).
std::string StampOf(const std::string& path);
std::string StampText(const os::FileStamp& stamp);
bool IsLinkStamp(const std::string& stamp);
// Writes `data` as `path` through a flushed temporary file and one replacing move.
// Throws Failure.
void WriteWhole(const std::string& path, const std::string& data);
// False when the file is there and stays: a second name of a running program, say.
bool TryRemove(const std::string& path);
void RemoveIfThere(const std::string& path);  // throws Failure when it stays
// One try and no wait: for a file that a finisher about to exit may still hold.
void RemoveAtOnce(const std::string& path);
// Deletes a file of the kit's own, or where it cannot go now (a running program maps
// it, a scanner holds it) moves it aside under a name of the kit's and lists it, so
// that it never stands in the way of a later update; one that cannot even be renamed
// (held without delete sharing) is listed by its own name and stamp. Either way a later
// start deletes it (kPutAside).
enum class Removal { kGone, kPutAside, kStays };
Removal RemoveOrPutAside(const std::string& directory, const std::string& path);
// Deletes what was put aside and can go now.
void ClearAside(const std::string& directory);
// A name of the kit's own that the list of what was put aside may name: a temporary or
// a kept version.
bool IsAsideName(const std::string& path);

}  // namespace kit
