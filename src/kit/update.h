// The kit's handles, shared by its interface and its per-machine staging.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/machine.h"
#include "kit/record.h"
#include "kit/release.h"

struct fk_update {
  explicit fk_update(const std::string& d, long long held) : directory(d), lock(held) {}
  std::string directory;
  long long lock;  // the directory's, from fk_begin until fk_end or the finisher's start
  // Each file staged with its new version's size and hash, each directory created for
  // one and each file to remove, in the order of the calls.
  std::vector<kit::Entry> entries;
  std::set<std::string> keys;  // the targets' names as the file system compares them
  bool committed = false;
  std::vector<std::string> restart;  // the program's arguments when the finisher starts it
  std::vector<std::string> downloads;  // copied from another volume: deleted at the commit
  kit::Progress progress;                 // the caller's callback, if any
  std::string version;               // what it installs, if told
  std::string display;               // the application's name for the finisher's window
  unsigned probation = 0;            // starts before an unconfirmed build is reverted; 0: none
  // A per-machine update: the user's staging directory, whose lock the update holds
  // (the application directory is the elevated run's), and each download staged there
  // with where it came from.
  std::string staging;
  std::vector<kit::MachineCopy> machine_copies;
  // The elevated run's: the user's staging, opened through handles (os::OpenUserDirectory).
  // Every file is read from it through its own handle and copied, none moved, so nothing
  // in the application directory is the user's.
  long long user_staging = 0;
};

struct fk_release {
  kit::Release release;
  std::string list, signature;  // the bytes that were verified, for a per-machine staging
  std::string url;              // the folder it was fetched from (fk_release_fetch); empty when opened
};

namespace kit {
// Runs `body` as each C call runs its work: a failure becomes its code (a CodedFailure's
// own, FK_FAILED for any other) and the kit's last error.
int CallGuarded(const std::function<int()>& body);
// Throws where `directory` names no directory (FK_BAD_ARGUMENT).
void RequireDirectory(const std::string& directory);
// fk_release_open of a list and a signature already read (`list` names it in messages);
// null with the kit's last code and error set.
fk_release* OpenReleaseBytes(std::string text, std::string sign, const std::string& trusted_keys,
                             const std::string& list);
}  // namespace kit
