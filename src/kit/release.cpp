// A signed release's list, its signature, what a directory still needs of it, and the
// versions kept across updates.
#include "kit/release.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/common.h"
#include "kit/finisher_kit.h"
#include "kit/files.h"
#include "kit/policy.h"
#include "kit/record.h"
#include "os/os.h"

namespace kit {
namespace {

// The lines of `text`, each without its LF; a final line may lack one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

bool IsHex(const std::string& text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}


std::string Lower(std::string text) {
  for (char& c : text) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

std::string Native(std::string path) {
  for (char& c : path)
    if (c == '/') c = os::kPathDelimiter;
  return path;
}

// The numbers of a version without their leading zeros.
std::vector<std::string> Numbers(const std::string& version) {
  std::vector<std::string> numbers;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = version.find('.', at);
    std::string n = version.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    n.erase(0, std::min(n.find_first_not_of('0'), n.size()));
    numbers.push_back(n);
    if (dot == std::string::npos) return numbers;
    at = dot + 1;
  }
}

}  // namespace

bool IsNumber(const std::string& text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsVersion(const std::string& text) {
  if (text.empty() || text.size() > 64 || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] == '.' && text[i + 1] != '.'))) return false;
  return true;
}

int CompareVersions(const std::string& a, const std::string& b) {
  std::vector<std::string> x = Numbers(a), y = Numbers(b);
  x.resize(std::max(x.size(), y.size()));
  y.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

bool IsReleasePath(const std::string& path) {
  if (path.empty() || path.find_first_of("\\:") != std::string::npos || !IsRecordableName(path)) return false;
  for (std::size_t begin = 0, i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::size_t n = i - begin;  // a name's length
    if (n == 0 || (n <= 2 && path.compare(begin, n, std::string(n, '.')) == 0)) return false;
    begin = i + 1;
  }
  return true;
}

namespace {

// A line of a kind: a lower-case word, a blank, then the rest.
bool IsLineKind(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return false;
  for (char c : line.substr(0, blank))
    if (c < 'a' || c > 'z') return false;
  return true;
}

bool IsDigest(const std::string& text) { return text.size() == 64 && IsHex(text); }

// "zst <file's sha256> <size> <sha256>" or "patch <from sha256> <to sha256> <size>
// <sha256>": what is served, by what it makes.
bool ParseEncoded(std::string_view line, Release& release) {
  std::vector<std::string> fields;
  for (std::size_t at = line.find(' ') + 1, end; at <= line.size(); at = end + 1) {
    end = std::min(line.find(' ', at), line.size());
    fields.push_back(Lower(std::string(line.substr(at, end - at))));
  }
  const bool patch = line[0] == 'p';
  if (fields.size() != (patch ? 4u : 3u)) return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (i == fields.size() - 2 ? !IsNumber(fields[i], 19) : !IsDigest(fields[i])) return false;
  const Release::Encoded encoded{fields.back(), std::stoull(fields[fields.size() - 2])};
  if (patch) release.patched.insert(fields[1]);
  release.served.emplace_back(patch ? fields[0] + "-" + fields[1] + ".patch" : fields[0] + ".zst", encoded);
  return true;
}

}  // namespace

bool ParseRelease(const std::string& text, Release& release, std::string& why) {
  release = Release();
  std::unordered_set<std::string> listed;
  listed.reserve(std::size_t(std::count(text.begin(), text.end(), '\n')));
  std::size_t number = 0;
  bool links = false;  // format 2
  const auto damaged = [&](const std::string& what) {
    return why = "line " + std::to_string(number) + ": " + what, false;
  };
  for (std::size_t at = 0; at < text.size();) {  // a final line may lack its LF
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++number;
    if (number == 1) {
      // A newer format is one that this kit must not misread: refused as such.
      const std::string_view format = line.substr(std::min<std::size_t>(17, line.size()));
      if (line.substr(0, 17) == "finisher release " && IsNumber(std::string(format), 9) && format != "1" &&
          format != "2" && format.find_first_not_of('0') != std::string_view::npos)
        return damaged("a list of format " + std::string(format) + ", newer than this kit reads (" +
                       std::string(kLinksHeader).substr(17) + "): the application needs a newer kit");
      links = line == kLinksHeader;
      if (line != kReleaseHeader && !links) return damaged("not \"" + std::string(kReleaseHeader) + "\"");
      continue;
    }
    if (number == 2) {
      release.version = std::string(line.substr(std::min<std::size_t>(8, line.size())));
      if (line.substr(0, 8) != "version " || !IsVersion(release.version))
        return damaged("not \"version\" and dotted numbers");
      continue;
    }
    if (number == 3 && line.substr(0, 12) == "application ") {
      release.application = std::string(line.substr(12));
      if (!IsApplicationName(release.application)) return damaged("not \"application\" and a name");
      continue;
    }
    const std::string* path = nullptr;
    if (line.substr(0, 5) == "file ") {
      Release::File file;
      const std::size_t blank = line.find(' ', 5), second = blank == line.npos ? blank : line.find(' ', blank + 1);
      if (second == line.npos) return damaged("not \"file <sha256> <size> <path>\"");
      file.hash = Lower(std::string(line.substr(5, blank - 5)));
      const std::string size(line.substr(blank + 1, second - blank - 1));
      if (!IsDigest(file.hash)) return damaged("not a SHA-256 of 64 hexadecimal digits");
      if (!IsNumber(size, 19)) return damaged("not a size in bytes");
      file.size = std::stoull(size);
      file.path = std::string(line.substr(second + 1));
      release.files.push_back(std::move(file));
      path = &release.files.back().path;
    } else if (line.substr(0, 5) == "link ") {
      if (!links) return damaged("a \"link\" line in a list of format 1 (a list with links is \"" +
                                 std::string(kLinksHeader) + "\")");
      const std::size_t tab = line.find('\t', 5);
      if (tab == line.npos) return damaged("not \"link <path><tab><text>\"");
      Release::File file;
      file.path = std::string(line.substr(5, tab - 5));
      file.link = std::string(line.substr(tab + 1));
      file.size = file.link.size();
      file.hash = LinkVersionHash(file.link);
      if (IsInstalledTool(file.path)) return damaged("the finisher and its keys are files, not links: \"" + file.path + "\"");
      release.files.push_back(std::move(file));
      path = &release.files.back().path;
    } else if (line.substr(0, 7) == "remove ") {
      release.removals.emplace_back(line.substr(7));
      path = &release.removals.back();
    } else if (line.substr(0, 4) == "run ") {
      // The run bit of a file listed above.
      const std::string_view name = line.substr(4);
      const auto file = std::find_if(release.files.begin(), release.files.end(),
                                     [&](const Release::File& f) { return f.path == name; });
      if (file == release.files.end() || !file->link.empty())
        return damaged("\"run\" for no file listed above: \"" + std::string(name) + "\"");
      file->runnable = true;
      continue;
    } else if (line.substr(0, 4) == "zst " || line.substr(0, 6) == "patch ") {
      if (!ParseEncoded(line, release)) return damaged(line[0] == 'z' ? "not \"zst <sha256> <size> <sha256>\""
                                                                    : "not \"patch <sha256> <sha256> <size> <sha256>\"");
      continue;
    } else if (line.substr(0, 8) == "version " || line.substr(0, 12) == "application ") {
      return damaged("a \"" + std::string(line.substr(0, line.find(' '))) + "\" line out of its place");
    } else if (IsLineKind(line)) {
      continue;  // an optional addition of a later kit: format 1 all the same
    } else {
      return damaged("neither \"file\" nor \"remove\" nor another kind of line");
    }
    if (!IsReleasePath(*path))
      return damaged("a path that is not relative, '/' separated, inside the directory and free of control "
                     "characters: \"" + *path + "\"");
    if (IsProtocolName(*path) && !IsInstalledTool(*path))
      return damaged("one of the finisher's, the kit's or the protocol's own names: \"" + *path + "\"");
    // Compared as the file system compares names ('/' and '\\' are one on Windows).
    if (!listed.insert(os::NameKey(*path)).second) return damaged("a path listed twice: \"" + *path + "\"");
  }
  if (number < 2) return why = number == 0 ? "it is empty" : "it has no version line", false;
  std::unordered_map<std::string, const Release::File*> by_name;  // built once for every link
  for (const Release::File& file : release.files)
    if (!file.link.empty()) {
      if (by_name.empty())
        for (const Release::File& each : release.files) by_name[os::NameKey(each.path)] = &each;
      const std::string refusal = LinkRefusal(by_name, file);
      if (!refusal.empty()) return why = "the link \"" + file.path + "\": " + refusal, false;
    }
  return true;
}

std::string LinkRefusal(const std::unordered_map<std::string, const Release::File*>& listed,
                        const Release::File& link) {
  const Release::File* at = &link;
  // Each text is read from its link's folder; a chain longer than the system's own
  // bound (40 natively) would not be followed there either.
  for (int hops = 0; hops < 40 && !at->link.empty(); ++hops) {
    const std::string& text = at->link;
    if (text.empty() || text.front() == '/' || text.find_first_of("\\:") != std::string::npos || !IsRecordableName(text))
      return "\"" + text + "\" is not a relative, '/' separated text";
    std::vector<std::string> names;
    for (std::size_t from = 0, slash; from <= at->path.size(); from = slash + 1) {
      slash = std::min(at->path.find('/', from), at->path.size());
      names.push_back(at->path.substr(from, slash - from));
    }
    names.pop_back();  // the link's own name
    for (std::size_t from = 0, slash; from <= text.size(); from = slash + 1) {
      slash = std::min(text.find('/', from), text.size());
      const std::string name = text.substr(from, slash - from);
      if (name == "..") {
        if (names.empty()) return "\"" + text + "\" leads out of the directory";
        names.pop_back();
      } else if (!name.empty() && name != ".") {
        names.push_back(name);
      }
    }
    std::string reached;
    for (const std::string& name : names) reached += (reached.empty() ? "" : "/") + name;
    const auto found = listed.find(os::NameKey(reached));
    if (found == listed.end()) return "\"" + text + "\" leads to no file of the release";
    at = found->second;
  }
  return at->link.empty() ? std::string() : "a chain of links that does not end";
}

bool IsApplicationName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name.front() == ' ' || name.back() == ' ') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string ApplicationOfKeys(const std::string& keys) {
  bool in_block = false;
  for (const std::string& line : Lines(keys)) {
    const std::string text = !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
    if (text.rfind("-----BEGIN ", 0) == 0) in_block = true;
    else if (text.rfind("-----END ", 0) == 0) in_block = false;
    else if (!in_block && text.rfind("application ", 0) == 0) return text.substr(12);
  }
  return std::string();
}

std::string ApplicationRefusal(const Release& release, const std::string& keys) {
  const std::string expected = ApplicationOfKeys(keys);
  if (expected.empty() || release.application == expected) return std::string();
  return release.application.empty() ? "it names no application; the trusted keys are for \"" + expected + "\""
                                     : "it is for \"" + release.application + "\"; the trusted keys are for \"" +
                                           expected + "\"";
}

std::vector<std::string> PemBlocks(const std::string& text, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
  std::vector<std::string> blocks;
  for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    const std::size_t stop = text.find(end, at);
    if (stop == std::string::npos) {
      blocks.push_back(text.substr(at));  // cut short: a key that is none
      break;
    }
    blocks.push_back(text.substr(at, stop + end.size() - at) + "\n");
    at = stop + end.size();
  }
  return blocks;
}

std::string HexDigestOf(const std::string& data) {
  os::Sha256 hash;
  hash.Add(data.data(), data.size());
  return hash.HexDigest();
}

std::string Digest(const std::string& data) {
  const std::string hex = HexDigestOf(data);
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

Signed SignedBy(const std::string& data, const std::string& signature, const std::string& keys) {
  const std::vector<std::string> blocks = PemBlocks(keys, "PUBLIC KEY");
  if (blocks.empty()) return Signed::kNoKeys;
  const std::string digest = Digest(data);
  if (digest.size() != 32) throw Failure("The system's SHA-256 failed");
  Signed result = Signed::kNo;
  for (const std::string& block : blocks) {
    const os::SignatureCheck check = os::VerifyP256(block, digest, signature);
    if (check == os::SignatureCheck::kNotAKey) return Signed::kBadKey;
    if (check == os::SignatureCheck::kSigned) result = Signed::kYes;
  }
  return result;
}

std::string InRelease(const std::string& directory, const std::string& path) {
  return InDirectory(directory, Native(path).c_str());
}

std::string ReleasePathOf(const std::string& directory, const std::string& path) {
  if (!IsInside(path, directory)) return std::string();
  std::string relative = path.substr(WithoutFinalDelimiter(directory).size() + 1);
  for (char& c : relative)
    if (c == os::kPathDelimiter) c = '/';
  return relative;
}

std::unordered_map<std::string, KnownHash> ReadKnownHashes(const std::string& cache_path) {
  std::unordered_map<std::string, KnownHash> cache;
  std::string text, error;
  if (os::ReadWholeFile(cache_path, text, error) == os::IoResult::kOk)
    for (const std::string& line : Lines(text)) {  // "<hash>\t<stamp>\t<path>"; a torn line is no entry
      const std::size_t tab = line.find('\t'), second = tab == std::string::npos ? tab : line.find('\t', tab + 1);
      if (tab == 64 && second != std::string::npos)
        cache[line.substr(second + 1)] = KnownHash{line.substr(tab + 1, second - tab - 1), line.substr(0, 64)};
    }
  return cache;
}

std::vector<const Release::File*> NeededFiles(const Release& release, const std::string& directory, bool keep,
                                              const std::string& cache_directory,
                                              std::unordered_map<std::string, std::string>* held) {
  using Known = KnownHash;
  const std::string cache_path = InDirectory(cache_directory.empty() ? directory : cache_directory, kHashesName);
  const std::unordered_map<std::string, Known> cache = ReadKnownHashes(cache_path);  // by path
  std::map<std::string, Known> kept;  // written in the order of the paths
  std::vector<const Release::File*> needed;
  bool changed = false;
  // The installed finisher and its keys go in last: the keys once every other file is
  // in, the finisher after them. A directory without installed keys has the kit's
  // finisher, which the kit places: the release's finisher and keys are not needed
  // there (keys alone would make it a directory of an installed finisher).
  const bool installed = os::FileExists(InDirectory(directory, kTrustedKeysName));
  const auto rank = [](const Release::File* f) {
    return os::SameName(f->path, kFinisherName) ? 2 : os::SameName(f->path, kTrustedKeysName) ? 1 : 0;
  };
  std::vector<const Release::File*> files;
  for (const Release::File& file : release.files) files.push_back(&file);
  std::stable_sort(files.begin(), files.end(), [&](const auto* a, const auto* b) { return rank(a) < rank(b); });
  for (const Release::File* listed : files) {
    const Release::File& file = *listed;
    if (IsInstalledTool(file.path) && !installed) continue;
    const std::string path = InRelease(directory, file.path);
    std::string text;
    if (!file.link.empty()) {  // held where the name is that link: no bytes to read
      if (!os::ReadLink(path, text) || text != file.link) needed.push_back(&file);
      continue;
    }
    os::FileStamp stamp;
    // A directory where the file should be: its hash cannot be read, so it is needed. A
    // file of another size is another version, read only where it may be a patch's base.
    const bool stamped = os::StampFile(path, stamp);
    const bool base_wanted = held && release.patched.count(file.hash) > 0;
    if (!stamped || (stamp.size != file.size && !base_wanted)) {
      needed.push_back(&file);
      continue;
    }
    const std::string now = StampText(stamp);
    auto known = cache.find(file.path);
    std::string hash;
    if (known != cache.end() && known->second.stamp == now) {
      hash = known->second.hash;
    } else {
      hash = HashFile(path, true);  // a holder is waited out as for any read of the kit's
      changed = true;
    }
    if (!hash.empty()) kept[file.path] = Known{now, hash};
    if (hash == file.hash) continue;
    needed.push_back(&file);
    if (base_wanted && !hash.empty()) (*held)[file.path] = hash;
  }
  if (keep && (changed || kept.size() != cache.size())) {
    std::string lines;
    for (const auto& entry : kept) lines += entry.second.hash + "\t" + entry.second.stamp + "\t" + entry.first + "\n";
    try {
      WriteWhole(cache_path, lines);
    } catch (const Failure&) {  // a cache: the next call reads the files again
    }
  }
  return needed;
}

bool ReadVersionNote(const std::string& directory, VersionNote& note) {
  std::string text;
  // Looked for first: an update without a version costs its outcome no read.
  if (!ReadIfPresent(InDirectory(directory, kVersionName), text)) return false;
  note = VersionNote();
  for (const std::string& line : Lines(text)) {
    const std::size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "version") note.version = value;
    if (key == "program") note.program = value;
    if (key == "probation" && IsNumber(value, 9)) note.probation = unsigned(std::stoul(value));
    if (key == "starts" && IsNumber(value, 9)) note.starts = unsigned(std::stoul(value));
    if (key == "last") note.last = value;
  }
  return true;
}

void WriteVersionNote(const std::string& directory, const VersionNote& note) {
  WriteWhole(InDirectory(directory, kVersionName),
             "version " + note.version + "\nprogram " + note.program + "\nprobation " + std::to_string(note.probation) +
                 "\nstarts " + std::to_string(note.starts) + "\nlast " + note.last + "\n");
}

std::string FailedVersion(const std::string& directory) {
  std::string text, error;
  if (os::ReadWholeFile(InDirectory(directory, kFailedName), text, error) != os::IoResult::kOk) return std::string();
  const std::vector<std::string> lines = Lines(text);
  return lines.empty() || !IsVersion(lines[0]) ? std::string() : lines[0];
}

void NoteOutcome(const std::string& directory, int outcome) {
  VersionNote note;
  if (!ReadVersionNote(directory, note) || !IsVersion(note.version)) return;
  const std::string failed = FailedVersion(directory);
  std::string call;
  if (outcome == FK_ROLLED_BACK) {
    const std::string status = InDirectory(directory, ::kStatusName);
    call = os::ProbeFile(status) == os::Presence::kPresent ? FirstFailedCall(Read(status)) : std::string();
  }
  // A rollback that the build did not cause leaves its version untried, to wait.
  if (outcome == FK_ROLLED_BACK && !IsBuildFailure(call)) {
    NoteUntried(directory, note.version, call, StampOf(InDirectory(directory, kRecordName)));
  } else if ((outcome == FK_REVERTED || outcome == FK_ROLLED_BACK) && failed != note.version) {
    WriteWhole(InDirectory(directory, kFailedName), note.version + "\n");
  }
  if (outcome == FK_APPLIED) ForgetUntried(directory);
  if (outcome == FK_APPLIED && !failed.empty() && CompareVersions(note.version, failed) > 0)
    TryRemove(InDirectory(directory, kFailedName));
}

}  // namespace kit
