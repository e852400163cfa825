// finisher-release: the author's half of a signed release, on the build machine.
//
//   finisher-release keygen PRIVATE-KEY PUBLIC-KEY [--application NAME]
//   finisher-release make DIRECTORY VERSION LIST [REMOVALS] [--application NAME] [--exclude GLOB]...
//   finisher-release publish DIRECTORY VERSION OUT [REMOVALS] [--application NAME] [--exclude GLOB]...
//                            [--previous FOLDER]...
//   finisher-release sign PRIVATE-KEY LIST SIGNATURE
//   finisher-release verify TRUSTED-KEYS LIST SIGNATURE
//
// Keys and signatures are OpenSSL's formats: a PKCS#8 PEM private key (an "EC PRIVATE
// KEY" is read too), a PEM public key, a DER signature over the list's SHA-256.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/common.h"
#include "finisher.h"
#include "kit/files.h"
#include "kit/record.h"
#include "kit/release.h"
#include "kit/patches.h"
#include "os/os.h"
#include "tool/encode.h"

namespace {

using kit::Failure;

constexpr const char* kUsage =
    "usage: finisher-release keygen PRIVATE-KEY PUBLIC-KEY [--application NAME]\n"
    "       finisher-release make DIRECTORY VERSION LIST [REMOVALS] [--application NAME] [--exclude GLOB]...\n"
    "       finisher-release publish DIRECTORY VERSION OUT [REMOVALS] [--application NAME] [--exclude GLOB]...\n"
    "                                [--previous FOLDER]...\n"
    "       finisher-release sign PRIVATE-KEY LIST SIGNATURE\n"
    "       finisher-release verify TRUSTED-KEYS LIST SIGNATURE\n";

// With an application's name, a keys file accepts only lists for that application:
// what an administrator installs decides which lists a per-machine install takes.
void Keygen(const std::string& private_path, const std::string& public_path, const std::string& application) {
  std::string secret, open, error;
  if (os::FileExists(public_path)) throw Failure("The public key's file is there already: \"" + public_path + "\"");
  if (!os::MakeP256Key(secret, open, error)) throw Failure(error);
  if (os::WritePrivateFile(private_path, secret, error) != os::IoResult::kOk)
    throw Failure("Cannot create the private key's file \"" + private_path + "\" (it must not exist). " + error);
  kit::WriteWhole(public_path, application.empty() ? open : "application " + application + "\n" + open);
  std::printf("private key (readable by this user alone): %s\npublic key: %s\n", private_path.c_str(),
              public_path.c_str());
}

// Whether `text` matches `glob`: "*" and "?" within one name, "**" across names.
bool Matches(const char* glob, const char* text) {
  for (; *glob; ++glob, ++text) {
    if (glob[0] == '*' && glob[1] == '*') {
      for (const char* rest = text;; ++rest) {
        if (Matches(glob + 2, rest)) return true;
        if (!*rest) return false;
      }
    }
    if (*glob == '*') {
      for (const char* rest = text;; ++rest) {
        if (Matches(glob + 1, rest)) return true;
        if (!*rest || *rest == '/') return false;
      }
    }
    if (!*text || (*glob == '?' ? *text == '/' : *glob != *text)) return false;
  }
  return !*text;
}

// Whether `path` is left out: a glob with a '/' matches the path from the directory on,
// one without any name along it; a folder left out takes what is below it.
bool Excluded(const std::string& path, const std::vector<std::string>& globs) {
  const std::string name = path.substr(path.rfind('/') + 1);
  for (const std::string& glob : globs)
    if (Matches(glob.c_str(), (glob.find('/') == std::string::npos ? name : path).c_str())) return true;
  return false;
}

// The files below `directory`, as relative '/' paths, sorted; the protocol's own and
// the excluded are left out. A link is followed inside the directory alone.
void Collect(const std::string& directory, const std::string& relative, const std::vector<std::string>& globs,
             std::vector<std::string>& files) {
  std::vector<os::DirectoryEntry> entries;
  const std::string here = relative.empty() ? directory : kit::InRelease(directory, relative);
  if (!os::ListDirectory(here, entries)) throw Failure("Cannot list directory \"" + here + "\"");
  const std::string root = os::ResolvedPath(directory);
  // An installation with its own finisher and keys releases them too.
  const bool installed = relative.empty() && os::FileExists(kit::InRelease(directory, ::kTrustedKeysName));
  for (const os::DirectoryEntry& entry : entries) {
    const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
    const std::string full = kit::InRelease(directory, path);
    if (Excluded(path, globs)) continue;
    if (os::IsLink(full)) {
      const std::string target = os::ResolvedPath(full);
      if (target.empty() || target.compare(0, root.size(), root) != 0 ||
          (target.size() > root.size() && std::string(os::kNameDelimiters).find(target[root.size()]) == std::string::npos))
        throw Failure("A link that leaves the directory: \"" + path + "\" (leave it out with --exclude)");
      if (os::ProbeFile(full) == os::Presence::kDirectory)
        throw Failure("A link to a folder, whose files the list would carry twice: \"" + path +
                      "\" (leave it out with --exclude)");
    }
    if (entry.directory) {
      Collect(directory, path, globs, files);
    } else if (kit::IsProtocolName(path) && !(kit::IsInstalledTool(path) && installed)) {
      std::fprintf(stderr, "left out, a name of the finisher's or the kit's own: %s\n", path.c_str());
    } else {
      if (!kit::IsReleasePath(path)) throw Failure("A name a release cannot carry: \"" + path + "\"");
      files.push_back(path);
    }
  }
}

void Make(const std::string& directory, const std::string& version, const std::string& list_path,
          const std::string* removals_path, const std::string& application, const std::vector<std::string>& globs) {
  if (!kit::IsVersion(version)) throw Failure("Not a version of dotted numbers: \"" + version + "\"");
  std::vector<std::string> files;
  Collect(directory, "", globs, files);
  std::sort(files.begin(), files.end());
  std::string body, runnable;  // the run bits after the files they are of
  std::size_t links = 0;
  for (const std::string& file : files) {
    const std::string path = kit::InRelease(directory, file);
    std::string text;
    // A link goes as its text, never as the bytes it reaches: those are listed once, at
    // their own path.
    if (os::IsLink(path)) {
      if (!os::ReadLink(path, text)) throw Failure("Cannot read the link \"" + path + "\"");
      body += "link " + file + "\t" + text + "\n", ++links;
      continue;
    }
    const std::string hash = kit::HashFile(path, false);
    unsigned long long size = 0;
    if (hash.empty() || !os::FileSize(path, size)) throw Failure("Cannot read file \"" + path + "\"");
    body += "file " + hash + " " + std::to_string(size) + " " + file + "\n";
    if (os::HasRunBit(path)) runnable += "run " + file + "\n";
  }
  // Format 2 only where it is needed: a list without links stays readable by every kit.
  std::string list = std::string(links ? kit::kLinksHeader : kit::kReleaseHeader) + "\nversion " + version + "\n";
  if (!application.empty()) list += "application " + application + "\n";
  list += body;
  list += runnable;
  std::size_t removed = 0;
  if (removals_path) {
    const std::string text = kit::Read(*removals_path);
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = std::min(text.find('\n', at), text.size());
      std::string line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) list += "remove " + line + "\n", ++removed;
    }
  }
  kit::Release release;
  std::string why;
  // Names what it refuses: a link that leads to no file of the release, say.
  if (!kit::ParseRelease(list, release, why)) throw Failure("Cannot make the list: " + why);
  kit::WriteWhole(list_path, list);
  std::printf("%s: version %s, %lu files, %lu removals%s\n", list_path.c_str(), version.c_str(),
              static_cast<unsigned long>(files.size() - links), static_cast<unsigned long>(removed),
              links ? (", " + std::to_string(links) + " links").c_str() : "");
}

// An earlier version of a path: its hash, and the published folder that serves it.
struct Earlier {
  std::string hash, folder;
};

// The versions of each path in the previous releases' published folders, read before
// the new list may take the place of one of them.
std::unordered_map<std::string, std::vector<Earlier>> EarlierVersions(const std::vector<std::string>& previous) {
  std::unordered_map<std::string, std::vector<Earlier>> versions;
  for (const std::string& folder : previous) {
    kit::Release release;
    std::string why;
    const std::string list = kit::InRelease(folder, "release.list");
    if (!kit::ParseRelease(kit::Read(list), release, why)) throw Failure("The list \"" + list + "\" is damaged: " + why);
    for (const kit::Release::File& file : release.files) {
      std::vector<Earlier>& earlier = versions[file.path];
      if (file.link.empty() && std::none_of(earlier.begin(), earlier.end(), [&](const Earlier& e) {
            return e.hash == file.hash;
          }))
        earlier.push_back(Earlier{file.hash, folder});
    }
  }
  return versions;
}

// A file's bytes, mapped for as long as it is encoded.
struct Mapped {
  os::MappedFile view;
  explicit Mapped(const std::string& path) {
    std::string error;
    if (!os::MapFileForReading(path, view, error)) throw Failure("Cannot map \"" + path + "\": " + error);
  }
  ~Mapped() { os::UnmapFile(view); }
};

// `name` in `out`, from `file` (and `base`, for a patch): kept where it is there and
// makes the file, else encoded and written where it is smaller than `most`. Its line,
// or empty where it is not served.
std::string Serve(const std::string& out, const std::string& name, const kit::Release::File& file,
                  const std::string& base, unsigned long long most, const std::string& line_start,
                  unsigned long long& size, unsigned long& written) {
  const std::string path = kit::InRelease(out, name), check = path + kit::kTemporarySuffix;
  std::string why;
  const bool there = os::FileExists(path) && kit::DecodeFile(path, base, check, file.size, why) == file.hash;
  os::RemoveFile(check);
  if (!there) {
    os::RemoveFile(path);
    const Mapped bytes(kit::InRelease(out, file.hash));
    std::string encoded;
    if (base.empty()) {
      encoded = tool::Encode(bytes.view.data, std::size_t(bytes.view.size));
    } else {
      const Mapped earlier(base);
      encoded = tool::Encode(bytes.view.data, std::size_t(bytes.view.size), earlier.view.data,
                             std::size_t(earlier.view.size));
    }
    if (encoded.size() >= most) return std::string();
    kit::WriteWhole(path, encoded);
    ++written;
  }
  std::string hash;
  if (!os::FileSize(path, size) || (hash = kit::HashFile(path, false)).empty())
    throw Failure("Cannot read file \"" + path + "\"");
  if (size >= most) return std::string();  // kept, though a cheaper source serves the file now
  return line_start + " " + std::to_string(size) + " " + hash + "\n";
}

// A folder to publish as it stands: the list, and each listed file's bytes named by
// their SHA-256, with no folders, which a host without folders (a release page's
// assets) serves too. A file there already under its hash is kept: one folder serves
// many releases, and an unchanged file keeps its address for the caches that hold it.
//
// Each file is served compressed too ("<sha256>.zst") where that is smaller, and, for
// each earlier version of its path in the `previous` releases' folders, as a patch
// from that version ("<from>-<to>.patch") where that is smaller still; the list names
// each with its size and SHA-256, in lines that older kits skip.
void Publish(const std::string& directory, const std::string& version, const std::string& out,
             const std::string* removals_path, const std::string& application, const std::vector<std::string>& globs,
             const std::vector<std::string>& previous) {
  if (os::ProbeFile(out) == os::Presence::kAbsent) kit::MakeDirectories(out);  // a channel's folder in a new site
  if (os::ProbeFile(out) != os::Presence::kDirectory) throw Failure("Not a directory: \"" + out + "\"");
  const auto earlier_versions = EarlierVersions(previous);
  const std::string list_path = kit::InRelease(out, "release.list");
  Make(directory, version, list_path, removals_path, application, globs);
  kit::Release release;
  std::string why;
  if (!kit::ParseRelease(kit::Read(list_path), release, why)) throw Failure("The list is damaged: " + why);
  unsigned long written = 0, kept = 0;
  for (const kit::Release::File& file : release.files) {
    if (!file.link.empty()) continue;  // made from the list: no bytes to serve
    const std::string from = kit::InRelease(directory, file.path), to = kit::InRelease(out, file.hash);
    unsigned long long size = 0;
    // Kept where it holds those bytes; one that does not (cut short, say) is written again.
    if (os::FileSize(to, size) && size == file.size && kit::HashFile(to, false) == file.hash) {
      ++kept;
      continue;
    }
    std::string copied;
    if (kit::CopyWhole(from, to, copied) != file.hash) {
      os::RemoveFile(to);
      throw Failure("Changed while it was published: \"" + from + "\"");
    }
    ++written;
  }
  std::string lines;
  unsigned long compressed = 0, patches = 0, encoded = 0;
  for (const kit::Release::File& file : release.files) {
    if (!file.link.empty() || file.size == 0 || file.size > kit::kMostDecodedBytes) continue;
    unsigned long long most = file.size, size = 0;
    std::string line = Serve(out, file.hash + ".zst", file, "", most, "zst " + file.hash, size, encoded);
    if (!line.empty()) lines += line, most = size, ++compressed;
    const auto earlier = earlier_versions.find(file.path);
    if (earlier == earlier_versions.end()) continue;
    for (const Earlier& from : earlier->second) {
      const std::string base = kit::InRelease(from.folder, from.hash);
      unsigned long long base_size = 0;
      if (from.hash == file.hash || !os::FileSize(base, base_size) || base_size > kit::kMostDecodedBytes) continue;
      if (kit::HashFile(base, false) != from.hash) throw Failure("Not the version its list names: \"" + base + "\"");
      line = Serve(out, from.hash + "-" + file.hash + ".patch", file, base, most, "patch " + from.hash + " " + file.hash,
                   size, encoded);
      if (!line.empty()) lines += line, ++patches;
    }
  }
  if (!lines.empty()) {
    const std::string list = kit::Read(list_path) + lines;
    if (!kit::ParseRelease(list, release, why)) throw Failure("The list is damaged: " + why);
    kit::WriteWhole(list_path, list);
  }
  std::printf("%s: %lu files written, %lu kept; %lu compressed, %lu patches, %lu of them written\n", out.c_str(),
              written, kept, compressed, patches, encoded);
}

void Sign(const std::string& key_path, const std::string& list_path, const std::string& signature_path) {
  const std::string key = kit::Read(key_path);
  std::vector<std::string> blocks = kit::PemBlocks(key, "PRIVATE KEY");
  if (blocks.empty()) blocks = kit::PemBlocks(key, "EC PRIVATE KEY");
  if (blocks.empty())
    throw Failure("No unencrypted PRIVATE KEY or EC PRIVATE KEY block in \"" + key_path +
                  "\" (an encrypted key: decrypt it with openssl pkey first)");
  const std::string list = kit::Read(list_path);
  kit::Release release;
  std::string why, signature, error;
  if (!kit::ParseRelease(list, release, why)) throw Failure("The list is damaged: " + why);
  if (!os::SignP256(blocks[0], kit::Digest(list), signature, error)) throw Failure(error);
  kit::WriteWhole(signature_path, signature);
  std::printf("%s: signed version %s\n", signature_path.c_str(), release.version.c_str());
}

int Verify(const std::string& keys_path, const std::string& list_path, const std::string& signature_path) {
  const std::string list = kit::Read(list_path);
  switch (kit::SignedBy(list, kit::Read(signature_path), kit::Read(keys_path))) {
    case kit::Signed::kNoKeys: throw Failure("No PUBLIC KEY block in \"" + keys_path + "\"");
    case kit::Signed::kBadKey: throw Failure("A PUBLIC KEY block of \"" + keys_path + "\" is not a P-256 key");
    case kit::Signed::kNo: std::printf("not signed by a key of %s\n", keys_path.c_str()); return 1;
    case kit::Signed::kYes: break;
  }
  kit::Release release;
  std::string why;
  if (!kit::ParseRelease(list, release, why)) throw Failure("Signed, but damaged: " + why);
  std::printf("signed: version %s, %lu files, %lu removals\n", release.version.c_str(),
              static_cast<unsigned long>(release.files.size()), static_cast<unsigned long>(release.removals.size()));
  return 0;
}

int Run(std::vector<std::string> a) {
  std::string application;
  std::vector<std::string> globs;
  std::vector<std::string> previous;
  for (std::size_t i = 1; i + 1 < a.size();) {
    if (a[i] != "--exclude" && a[i] != "--previous") {
      ++i;
      continue;
    }
    if (a[i + 1].empty()) throw Failure("An empty " + a[i]);
    (a[i] == "--exclude" ? globs : previous).push_back(a[i + 1]);
    a.erase(a.begin() + std::ptrdiff_t(i), a.begin() + std::ptrdiff_t(i) + 2);
  }
  if (!previous.empty() && a[0] != "publish") throw Failure("--previous is publish's alone");
  for (std::size_t i = 1; i + 1 < a.size(); ++i) {
    if (a[i] != "--application") continue;
    application = a[i + 1];
    if (!kit::IsApplicationName(application))
      throw Failure("Not an application's name (1 to 128 bytes, no control character): \"" + application + "\"");
    a.erase(a.begin() + std::ptrdiff_t(i), a.begin() + std::ptrdiff_t(i) + 2);
    break;
  }
  const std::string command = a.empty() ? "" : a[0];
  if (command == "keygen" && a.size() == 3) return Keygen(a[1], a[2], application), 0;
  if (command == "make" && (a.size() == 4 || a.size() == 5))
    return Make(a[1], a[2], a[3], a.size() == 5 ? &a[4] : nullptr, application, globs), 0;
  if (command == "publish" && (a.size() == 4 || a.size() == 5))
    return Publish(a[1], a[2], a[3], a.size() == 5 ? &a[4] : nullptr, application, globs, previous), 0;
  if (command == "sign" && a.size() == 4) return Sign(a[1], a[2], a[3]), 0;
  if (command == "verify" && a.size() == 4) return Verify(a[1], a[2], a[3]);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(CommandLineArguments(argc, argv));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "finisher-release: %s\n", failure.what());
    return 1;
  }
}
