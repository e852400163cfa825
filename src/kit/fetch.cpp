// The release fetched from its folder, and its needed files downloaded: each as
// "<path>.part" in the downloads, resumed by a Range request, hashed as it arrives and
// named "<path>" once whole and right, where fk_stage_release takes it. A file comes as
// a patch from the version the directory holds, or compressed, where the list serves it
// so for less; what those make is checked against the list as the file itself is, and
// a source that does not make it gives way to the next.
#include "kit/fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/finisher_kit.h"
#include "kit/machine.h"
#include "kit/patches.h"
#include "kit/release.h"
#include "kit/update.h"
#include "os/http.h"
#include "os/os.h"

namespace kit {

FetchTimes fetch_times;
unsigned long long hash_behind_from = 4ull << 20;

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The scheme and host part ("https://example.com:8443") of an address.
std::string Origin(const std::string& url) {
  const std::size_t host = url.find("//");
  return url.substr(0, host == std::string::npos ? 0 : url.find('/', host + 2));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a failed request failed, in words.
std::string Cause(const os::HttpAnswer& answer) {
  if (answer.timed_out) return "no byte for " + std::to_string(fetch_times.stall_ms / 1000) + " s";
  if (answer.cut) return "the connection was cut (" + answer.error + ")";
  return answer.error.empty() ? "no answer" : answer.error;
}

// One GET with its redirects followed. True with the last answer, which is no redirect;
// false where a request failed (`answer` says how).
bool Request(std::string url, unsigned long long from, const os::HttpBody& body, os::HttpAnswer& answer) {
  for (int redirects = 0;; ++redirects) {
    if (!os::http_calls.get(url, from, fetch_times.stall_ms, body, answer)) return false;
    if (!IsRedirect(answer.status)) return true;
    if (redirects == kMostRedirects)
      throw CodedFailure(FK_NETWORK, "Cannot fetch \"" + url + "\": more than " + std::to_string(kMostRedirects) +
                                         " redirects");
    std::string why;
    const std::string next = RedirectTarget(url, answer.location, why);
    if (next.empty())
      throw CodedFailure(FK_NETWORK, "The redirect from \"" + url + "\" to \"" + answer.location + "\" is refused: " + why);
    url = next;
  }
}

// Counts a failed try of `url`; past the last, the call ends with `cause`. Else waits
// the pause, cut short by a cancel.
void PauseBeforeNextTry(int& tries, const os::HttpAnswer& answer, const std::string& url, const std::string& cause,
                        const std::atomic<bool>* stop) {
  if (++tries >= kFetchTries)
    throw CodedFailure(FK_NETWORK, "Cannot fetch \"" + url + "\": " + cause + ", " + std::to_string(tries) + " tries");
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(RetryPause(tries, answer.retry_after));
  while (std::chrono::steady_clock::now() < end) {
    if (stop && *stop) throw Cancelled("Cancelled");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// After a try that neither succeeded nor needs its own handling: a status that is not
// tried again, or a failure that is neither a cut nor a stall, ends the call; anything
// else waits for the next try. `what` names the address in the message.
void EndOrPause(int& tries, bool answered, const os::HttpAnswer& answer, const std::string& url,
                const std::string& what, const std::atomic<bool>* stop) {
  const std::string cause = answered ? "HTTP " + std::to_string(answer.status) : Cause(answer);
  if (answered ? !IsRetriedStatus(answer.status) : !answer.cut && !answer.timed_out)
    throw CodedFailure(FK_NETWORK, "Cannot fetch " + what + ": " + cause);
  PauseBeforeNextTry(tries, answer, url, cause, stop);
}

// A small file whole: the list or its signature.
std::string FetchSmall(const std::string& url, std::size_t most) {
  for (int tries = 0;;) {
    std::string data;
    bool too_large = false;
    os::HttpAnswer answer;
    const bool answered = Request(url, 0, [&](const char* bytes, std::size_t size) {
      if (data.size() + size > most) return too_large = true, false;
      return data.append(bytes, size), true;
    }, answer);
    if (too_large)
      throw CodedFailure(FK_NETWORK, "\"" + url + "\" is larger than the " + std::to_string(most) + " bytes it may be");
    if (answered && answer.status == 200) return data;
    EndOrPause(tries, answered, answer, url, "\"" + url + "\"", nullptr);
  }
}

// The SHA-256 of a file's bytes as they arrive. For a large file it is taken on a thread
// of its own, so that the receiving thread only receives and writes: the bytes are
// copied into blocks, at most kMostBehind bytes of them waiting, which that thread hashes
// in turn; their buffers are used again.
class ArrivingHash {
 public:
  explicit ArrivingHash(bool behind) {
    if (behind) thread_ = std::thread([this] { HashBlocks(); });
  }
  ~ArrivingHash() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ending_ = true;
    }
    more_.notify_one();
    thread_.join();
  }
  ArrivingHash(const ArrivingHash&) = delete;
  ArrivingHash& operator=(const ArrivingHash&) = delete;

  void Add(const char* data, std::size_t n) {
    if (!thread_.joinable()) return hash_.Add(data, n);
    std::unique_lock<std::mutex> hold(mutex_);
    room_.wait(hold, [&] { return waiting_ == 0 || waiting_ + n <= kMostBehind; });
    waiting_ += n;
    // Joined to the last block while that waits, so that a busy hasher is woken less.
    if (!blocks_.empty() && blocks_.back().size() + n <= kBlock) {
      blocks_.back().append(data, n);
      return;
    }
    std::string block;
    if (!spare_.empty()) block.swap(spare_.back()), spare_.pop_back();
    block.assign(data, n);
    blocks_.push_back(std::move(block));
    const bool wake = blocks_.size() == 1;
    hold.unlock();
    if (wake) more_.notify_one();
  }

  // Once every byte given is hashed.
  std::string HexDigest() {
    if (thread_.joinable()) {
      std::unique_lock<std::mutex> hold(mutex_);
      room_.wait(hold, [&] { return waiting_ == 0; });
    }
    return hash_.HexDigest();
  }

 private:
  static constexpr std::size_t kMostBehind = 2u << 20, kBlock = 1u << 20;

  void HashBlocks() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      more_.wait(hold, [&] { return ending_ || !blocks_.empty(); });
      if (blocks_.empty()) return;
      std::string block = std::move(blocks_.front());
      blocks_.pop_front();
      hold.unlock();
      hash_.Add(block.data(), block.size());
      hold.lock();
      waiting_ -= block.size();
      spare_.push_back(std::move(block));
      room_.notify_one();
    }
  }

  os::Sha256 hash_;
  std::mutex mutex_;
  std::condition_variable more_, room_;
  std::deque<std::string> blocks_;
  std::vector<std::string> spare_;
  std::size_t waiting_ = 0;  // bytes given and not hashed yet
  bool ending_ = false;
  std::thread thread_;
};

// The bytes a part holds, hashed; a part longer than the file goes.
unsigned long long ReadPart(const std::string& part, unsigned long long size, ArrivingHash& hash) {
  unsigned long long have = 0;
  if (!os::FileSize(part, have) || have == 0) return 0;
  std::string error;
  unsigned long long read = 0;
  if (have > size || os::ReadBlocks(part, [&](const char* data, std::size_t n) {
        return hash.Add(data, n), read += n, true;
      }, error) != os::IoResult::kOk || read != have) {
    TryRemove(part);
    return 0;
  }
  return have;
}

// What the files' downloads share with the calling thread, which tells the progress.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<unsigned long long> done{0};  // bytes of the whole download in the downloads
  std::atomic<unsigned long long> total{0};  // bytes to fetch: more where a source falls back
  bool telling = false;                     // a progress callback is given
  unsigned long long told = 0;              // what it was told last
  std::mutex mutex;
  std::condition_variable wake, room;  // the calling thread's, and the downloads' own
  // Counts `n` more bytes, once the progress told is close enough behind: it is told at
  // least every kProgressStep bytes, whatever the pace of the bytes or of the callback.
  bool Admit(std::size_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    while (telling && !stop && done + n > told + kProgressStep) {
      wake.notify_all();
      room.wait(hold);
    }
    done += n;
    return !stop;
  }
};

// Fetches the `file` bytes served at `url` into `target`, through `part`; `what` names
// them in messages. `counted`: what this adds to the bytes done.
void FetchServed(const std::string& url, const Release::Encoded& file, const std::string& what,
                 const std::string& target, const std::string& part, Shared& shared, unsigned long long& counted) {
  unsigned long long size = 0;
  // Whole already, from an earlier call.
  if (os::FileSize(target, size) && size == file.size && HashFile(target, false) == file.hash) {
    shared.done += size, counted += size;
    return;
  }
  const bool large = file.size >= hash_behind_from;
  auto hash = std::make_unique<ArrivingHash>(large);
  unsigned long long have = ReadPart(part, file.size, *hash);
  shared.done += have, counted += have;
  RequireSpace(ParentOf(target), target, file.size - have);
  bool fetched_again = false;  // a whole file with the wrong bytes is fetched once more
  // From the first byte again; the part goes where its bytes are of no use.
  const auto start_over = [&](bool remove_part) {
    if (remove_part) TryRemove(part);
    shared.done -= have, counted -= have;
    have = 0, hash = std::make_unique<ArrivingHash>(large);
  };
  for (int tries = 0;;) {
    if (have == file.size) {
      if (hash->HexDigest() == file.hash) {
        if (!os::ReplaceFile(part, target)) throw Failure("Cannot rename \"" + part + "\" to \"" + target + "\"");
        return;
      }
      if (fetched_again)
        throw CodedFailure(FK_MISMATCH, "The SHA-256 of \"" + url + "\" (" + what + ") is not the listed " + file.hash);
      fetched_again = true;
      start_over(true);
    }
    if (shared.stop) throw Cancelled("Cancelled: \"" + what + "\" is kept as \"" + part + "\" for the next call");
    os::HttpAnswer answer;
    bool restart = false, too_long = false, answered = false, first = true;
    const unsigned long long asked = have;
    const std::string range = "bytes " + std::to_string(asked) + "-";
    std::string error;
    const os::IoResult written = os::AppendBlocks(part, have == 0, [&](const os::BlockWriter& write) {
      answered = Request(url, have, [&](const char* data, std::size_t n) {
        if (shared.stop) return false;
        if (first && asked > 0 && answer.status == 200) {  // a server that ignores the Range: this is the start
          if (!write(nullptr, 0)) return false;
          start_over(false);
        } else if (first && asked > 0 && !StartsWith(answer.content_range, range.c_str())) {
          return restart = true, false;  // another range than asked: from the start
        }
        first = false;
        if (have + n > file.size) return too_long = true, false;
        if (!shared.Admit(n)) return false;
        have += n, counted += n;
        hash->Add(data, n);
        return write(data, n);
      }, answer);
      return true;
    }, error);
    if (written == os::IoResult::kOpenFailed || written == os::IoResult::kTransferFailed)
      throw Failure("Cannot write file \"" + part + "\". " + error);
    if (restart) {
      start_over(false);
      continue;
    }
    if (too_long) {  // never more bytes than listed: the whole file once more, as for a wrong one
      if (fetched_again)
        throw CodedFailure(FK_MISMATCH, "\"" + url + "\" (" + what + ") is longer than the listed " +
                                            std::to_string(file.size) + " bytes");
      fetched_again = true;
      start_over(true);
      continue;
    }
    if (shared.stop) continue;
    if (answered && (answer.status == 200 || answer.status == 206)) {
      if (have < file.size) PauseBeforeNextTry(tries, answer, url, "the body ended early", &shared.stop);
      continue;
    }
    if (answered && answer.status == 416 && have > 0) {  // the part is not a beginning of this file
      start_over(true);
      PauseBeforeNextTry(tries, answer, url, "HTTP 416", &shared.stop);
      continue;
    }
    EndOrPause(tries, answered, answer, url, "\"" + url + "\" (" + what + ")", &shared.stop);
  }
}

// Downloads one file of the release into `downloads`, its part under `part_name`, from
// the first of its sources that gives the listed bytes: a compressed file or a patch
// is fetched whole under a name of its own, then decoded into the part.
void DownloadFile(const std::string& folder, const NeededFile& needed, const std::string& downloads,
                  const std::string& part_name, Shared& shared) {
  const Release::File& file = *needed.file;
  const std::string target = InRelease(downloads, file.path), part = InRelease(downloads, part_name);
  unsigned long long size = 0;
  // Whole already, from an earlier call.
  if (os::FileSize(target, size) && size == file.size && HashFile(target, false) == file.hash) {
    shared.done += needed.sources[0].served.size;
    return;
  }
  MakeDirectories(ParentOf(target));
  for (std::size_t at = 0;; ++at) {
    const Source& source = needed.sources[at];
    unsigned long long counted = 0;
    if (!source.decoded) {
      FetchServed(folder + source.name, source.served, file.path, target, part, shared, counted);
      return;
    }
    // Names that no list carries, kept while they are useful: a cut download resumes.
    const std::string kind = source.base.empty() ? ".zst" : ".patch";
    const std::string served = part + kind + kTemporarySuffix, served_part = part + kind + ".part" + kTemporarySuffix;
    std::string why;
    try {
      FetchServed(folder + source.name, source.served, file.path, served, served_part, shared, counted);
      RequireSpace(ParentOf(target), part, file.size);
      if (DecodeFile(served, source.base, part, file.size, why) == file.hash) {
        TryRemove(served);
        if (!os::ReplaceFile(part, target)) throw Failure("Cannot rename \"" + part + "\" to \"" + target + "\"");
        return;
      }
    } catch (const CodedFailure&) {  // served wrong twice, or not at all: the next source
    }
    // Its bytes are of no use: the next source's count in their place.
    TryRemove(served), TryRemove(served_part), TryRemove(part);
    shared.done -= counted;
    shared.total -= source.served.size;
    shared.total += needed.sources[at + 1].served.size;
  }
}

}  // namespace

std::string RedirectTarget(const std::string& from, const std::string& location, std::string& why) {
  std::string to;
  if (location.empty()) return why = "no Location", std::string();
  for (unsigned char c : location)
    if (c <= 0x20 || c == 0x7f) return why = "a blank or control character in it", std::string();
  if (StartsWith(location, "http://") || StartsWith(location, "https://")) {
    to = location;
  } else if (location.find("://") != std::string::npos || (location.find(':') != std::string::npos &&
                                                            location.find(':') < location.find('/'))) {
    return why = "not an http or https address", std::string();
  } else if (StartsWith(location, "//")) {
    to = from.substr(0, from.find("//")) + location;
  } else if (location[0] == '/') {
    to = Origin(from) + location;
  } else {
    const std::size_t query = from.find_first_of("?#");
    const std::string path = from.substr(0, query);
    to = path.substr(0, path.rfind('/') + 1) + location;
  }
  if (StartsWith(from, "https://") && !StartsWith(to, "https://")) return why = "from https to http", std::string();
  return to;
}

bool IsRetriedStatus(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

unsigned RetryPause(int tries, long long retry_after) {
  if (retry_after >= 0)
    return unsigned(std::min<long long>(retry_after, fetch_times.most_retry_after_s)) * 1000u;
  return fetch_times.pause_unit_ms << std::min(std::max(tries - 1, 0), 3);
}

bool IsFolderAddress(const std::string& url) {
  const std::size_t host = StartsWith(url, "https://") ? 8 : StartsWith(url, "http://") ? 7 : 0;
  if (host == 0 || url.size() <= host || url[host] == '/' || url.back() != '/') return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#') return false;
  return true;
}

fk_release* FetchRelease(const std::string& url, const std::string& trusted_keys) {
  const std::string list = FetchSmall(url + "release.list", kMostListBytes);
  const std::string signature = FetchSmall(url + "release.sig", kMostSignatureBytes);
  fk_release* release = OpenReleaseBytes(list, signature, trusted_keys, url + "release.list");
  if (release) release->url = url;
  return release;
}

std::vector<Source> SourcesOf(const ServedForms& served, const Release::File& file, const std::string& held,
                              const std::string& base, unsigned long long base_size) {
  std::vector<Source> sources;
  const Source whole{file.hash, Release::Encoded{file.hash, file.size}, false, std::string()};
  if (file.size <= kMostDecodedBytes) {
    const auto patch = held.empty() || base_size > kMostDecodedBytes ? served.end()
                                                                      : served.find(held + "-" + file.hash + ".patch");
    if (patch != served.end()) sources.push_back(Source{patch->first, patch->second, true, base});
    const auto compressed = served.find(file.hash + ".zst");
    if (compressed != served.end()) sources.push_back(Source{compressed->first, compressed->second, true, std::string()});
  }
  sources.erase(std::remove_if(sources.begin(), sources.end(),
                               [&](const Source& s) { return s.served.size >= file.size; }),
                sources.end());
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.served.size < b.served.size; });
  sources.push_back(whole);
  return sources;
}

std::vector<NeededFile> FilesToDownload(const fk_release& release, const std::string& directory,
                                        unsigned long long& total) {
  std::vector<NeededFile> files;
  std::unordered_map<std::string, std::string> held;  // the bases of patches, by path
  const ServedForms served(release.release.served.begin(), release.release.served.end());
  for (const Release::File* file :
       NeededFiles(release.release, directory, true, MachineCacheDirectory(directory), &held)) {
    if (!file->link.empty()) continue;  // a link is made from the list
    const auto hash = held.find(file->path);
    const std::string base = InRelease(directory, file->path);
    unsigned long long base_size = 0;
    const bool known = hash != held.end() && os::FileSize(base, base_size);
    files.push_back(NeededFile{file, SourcesOf(served, *file, known ? hash->second : std::string(), base, base_size)});
    total += files.back().sources[0].served.size;
  }
  return files;
}

unsigned long long DownloadSize(const fk_release& release, const std::string& directory) {
  unsigned long long total = 0;
  FilesToDownload(release, directory, total);
  return total;
}

void DownloadRelease(const fk_release& release, const std::string& directory, const std::string& downloads,
                     const std::function<bool(unsigned long long, unsigned long long)>& progress) {
  if (release.url.empty())
    throw CodedFailure(FK_BAD_ARGUMENT, "The release was opened from files, not fetched: fk_release_fetch gives one "
                                        "that can be downloaded");
  unsigned long long total = 0;
  const std::vector<NeededFile> files = FilesToDownload(release, directory, total);
  // "<path>.part", unless the list carries that name too: then a name no list carries.
  std::unordered_set<std::string> listed;
  for (const Release::File& file : release.release.files) listed.insert(os::NameKey(file.path));
  std::vector<std::string> parts;
  for (const NeededFile& needed : files) {
    const std::string& path = needed.file->path;
    parts.push_back(path + (listed.count(os::NameKey(path + ".part")) ? ".part" + std::string(kTemporarySuffix) : ".part"));
  }
  MakeDirectories(downloads);
  Shared shared;
  shared.telling = bool(progress);
  shared.total = total;
  std::exception_ptr failure;
  std::size_t next = 0;
  int running = int(std::min<std::size_t>(kFilesAtOnce, files.size()));
  std::vector<std::thread> workers;
  for (int i = 0; i < running; ++i)
    workers.emplace_back([&] {
      for (;;) {
        std::size_t at;
        {
          std::lock_guard<std::mutex> hold(shared.mutex);
          at = next++;
        }
        if (at >= files.size() || shared.stop) break;
        try {
          DownloadFile(release.url, files[at], downloads, parts[at], shared);
        } catch (...) {
          std::lock_guard<std::mutex> hold(shared.mutex);
          if (!failure) failure = std::current_exception();
          shared.stop = true;
          shared.room.notify_all();
        }
      }
      std::lock_guard<std::mutex> hold(shared.mutex);
      --running;
      shared.wake.notify_all();
    });
  // Progress is told on the calling thread alone: a binding's callback runs where it was
  // called. A cancel stops every download where it stands.
  bool cancelled = progress && !progress(0, total);
  for (std::unique_lock<std::mutex> hold(shared.mutex); running > 0;) {
    if (cancelled) shared.stop = true, shared.room.notify_all();
    shared.wake.wait_for(hold, std::chrono::milliseconds(100));
    const unsigned long long now = shared.done;
    if (!progress || cancelled || now == shared.told) continue;
    hold.unlock();
    cancelled = !progress(now, shared.total);
    hold.lock();
    shared.told = now;
    shared.room.notify_all();
  }
  for (std::thread& worker : workers) worker.join();
  if (failure && !cancelled) std::rethrow_exception(failure);
  if (cancelled) throw Cancelled("Cancelled: the parts are kept for the next call");
  if (progress && !progress(shared.total, shared.total)) throw Cancelled("Cancelled");
}

}  // namespace kit
