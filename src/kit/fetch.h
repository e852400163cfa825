// A signed release fetched from the folder it is published in (finisher-release
// publish): the list and its signature, then each needed file under its SHA-256,
// resumed, retried and checked as it arrives. The network is os::http_calls.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/files.h"
#include "kit/release.h"

struct fk_release;

namespace kit {

// How long the fetching waits: the tests shorten it.
struct FetchTimes {
  unsigned stall_ms = 30000;      // no byte for this long: the try has failed
  unsigned pause_unit_ms = 1000;  // the pauses between tries: 1, 2, 4 and 8 units
  unsigned most_retry_after_s = 60;
};
extern FetchTimes fetch_times;
// A file of this many bytes or more is hashed on a thread of its own as it arrives (the
// tests lower it, so that the faults meet both ways).
extern unsigned long long hash_behind_from;

constexpr int kFetchTries = 5;       // a file's tries in all
constexpr int kMostRedirects = 5;
constexpr int kFilesAtOnce = 4;
constexpr std::size_t kMostListBytes = 16u << 20;
constexpr std::size_t kMostSignatureBytes = 1024;
constexpr unsigned long long kProgressStep = 8ull << 20;  // progress told at least this often

// The address a redirect from `from` to `location` leads to: an absolute address, one
// without its scheme, a path from the host's root or one relative to `from`'s folder.
// Empty with `why` where it is refused: from https to http, or no http(s) address.
std::string RedirectTarget(const std::string& from, const std::string& location, std::string& why);
// The statuses that are tried again: 408, 429, 500, 502, 503, 504.
bool IsRetriedStatus(int status);
// The pause in ms before the try after `tries` failed ones: 1, 2, 4, 8 units, or the
// server's Retry-After (seconds, -1 where none) up to its bound.
unsigned RetryPause(int tries, long long retry_after);
// Whether `url` names a folder to fetch from: http:// or https://, a host, a final '/',
// no blank or control character.
bool IsFolderAddress(const std::string& url);

// Where a needed file's bytes come from.
struct Source {
  std::string name;           // in the release's folder
  Release::Encoded served;    // the bytes served there
  bool decoded = false;       // a compressed file or a patch, decoded into the file
  std::string base;           // a patch's: the directory's file it starts from
};
struct NeededFile {
  const Release::File* file;
  std::vector<Source> sources;  // the cheapest first; the file itself last
};
// What a release serves in place of its files, by the served names.
using ServedForms = std::unordered_map<std::string, Release::Encoded>;
// The sources of `file`, the cheapest first: a patch from the version the directory
// holds (`held`, its hash, empty where unknown or not a plain file; `base`, its path, of
// `base_size` bytes), the compressed file, each only where it is smaller than the file
// and within kMostDecodedBytes; then the file itself.
std::vector<Source> SourcesOf(const ServedForms& served, const Release::File& file, const std::string& held,
                              const std::string& base, unsigned long long base_size);

// fk_release_fetch: null with the kit's last code and error set.
fk_release* FetchRelease(const std::string& url, const std::string& trusted_keys);
// fk_release_download's work; `progress` as a staging call's (false cancels). Throws
// CodedFailure, NoSpace, Cancelled or Failure.
void DownloadRelease(const fk_release& release, const std::string& directory, const std::string& downloads,
                     const std::function<bool(unsigned long long, unsigned long long)>& progress);
// The files fk_release_download fetches for `directory`, with their sources, the size
// of each first source added to `total`; and that total alone (fk_release_download_size).
std::vector<NeededFile> FilesToDownload(const fk_release& release, const std::string& directory,
                                        unsigned long long& total);
unsigned long long DownloadSize(const fk_release& release, const std::string& directory);

}  // namespace kit
