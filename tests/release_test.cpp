// Signed releases through the kit's C interface: the signature, the list, what a
// directory needs, staging it, the versions kept, and an application's whole round.
#include "kit_fixture.h"
#include "kit/policy.h"
#include "kit/release.h"
#include "release_vectors.h"

#ifdef _WIN32
#include <windows.h>
#undef CopyFile  // the system's macro, not the tests' support::CopyFile
#else
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace kit_test;

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

struct Key {
  std::string secret, open;
};

Key NewKey() {
  Key key;
  std::string error;
  EXPECT_TRUE(os::MakeP256Key(key.secret, key.open, error)) << error;
  return key;
}

std::string Signature(const Key& key, const std::string& text) {
  std::string signature, error;
  EXPECT_TRUE(os::SignP256(key.secret, kit::Digest(text), signature, error)) << error;
  return signature;
}

// A directory that stands for the server: the list, its signature and the keys to
// check it with, each a file.
class ReleaseTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    server_ = support::MakeTempDirectory("release-server");
    downloads_ = support::Join(server_, "downloads");
    support::MakeDirectory(downloads_);
  }
  void TearDown() override {
    support::RemoveTree(server_);
    KitTest::TearDown();
  }
  // Opens `text` signed by `signer` against `keys`; null with the code in `code`.
  fk_release* Open(const std::string& text, const std::string& signature, const std::string& keys, int* code = nullptr) {
    support::WriteFile(List(), text);
    support::WriteFile(SignatureFile(), signature);
    support::WriteFile(KeysFile(), keys);
    fk_release* release = fk_release_open(List().c_str(), SignatureFile().c_str(), KeysFile().c_str());
    if (code) *code = release ? FK_OK : fk_last_code();
    return release;
  }
  fk_release* OpenSigned(const std::string& text, int* code = nullptr) {
    return Open(text, Signature(key_, text), key_.open, code);
  }
  std::string Needed(const fk_release* release) {
    char names[4096] = "?";
    EXPECT_EQ(fk_release_needed(release, dir_.c_str(), names, sizeof names), FK_OK) << fk_last_error();
    return names;
  }
  void Download(const std::string& path, const std::string& content) {
    if (path.find('/') != std::string::npos) support::MakeDirectory(kit::InRelease(downloads_, path.substr(0, path.rfind('/'))));
    support::WriteFile(kit::InRelease(downloads_, path), content);
  }
  // Stages `release` from the downloads over `installed`, commits, and runs the
  // transaction as the finisher does; the release is closed.
  void StageAndApply(fk_release* release, const char* installed) {
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    ASSERT_EQ(fk_stage_release(update, release, downloads_.c_str(), installed), FK_OK) << fk_last_error();
    ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    fk_end(update);
    fk_release_close(release);
    ApplyUpdate(Manifest());
  }
  // An update of "a" to `content` as `version`, committed.
  void CommitVersion(const char* version, const std::string& content) {
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, Path("a").c_str(), content.data(), content.size()), FK_OK);
    EXPECT_EQ(fk_set_version(update, version), FK_OK);
    ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    fk_end(update);
  }
  std::string List() const { return support::Join(server_, "release.list"); }
  std::string SignatureFile() const { return support::Join(server_, "release.sig"); }
  std::string KeysFile() const { return support::Join(server_, "keys.pem"); }
  std::string Failed() {
    char version[128] = "?";
    EXPECT_EQ(fk_failed_version(dir_.c_str(), version, sizeof version), FK_OK) << fk_last_error();
    return version;
  }
  std::map<std::string, std::string> Downloads() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : support::ListDirectory(downloads_))
      files[name] = support::ReadFile(support::Join(downloads_, name));
    return files;
  }
  std::string server_, downloads_;
  Key key_ = NewKey();
};

// A signature that OpenSSL made verifies with the system's ECDSA; one bit flipped in
// the list or the signature, another key, a truncated or empty signature do not; a
// keys file without a P-256 key is refused for what it is.
TEST_F(ReleaseTest, AnOpenSslSignatureVerifiesAndNothingElseDoes) {
  const std::string list = kVectorList, signature = FromHex(kVectorSignatureHex);
  int code = -1;
  fk_release* release = Open(list, signature, kVectorTrustedKey, &code);
  ASSERT_NE(release, nullptr) << fk_last_error();
  char version[16];
  EXPECT_EQ(fk_release_version(release, version, sizeof version), FK_OK);
  EXPECT_STREQ(version, "2.10.0");
  EXPECT_EQ(fk_release_version(release, version, 6), FK_BAD_ARGUMENT) << "too small for 2.10.0 and its NUL";
  fk_release_close(release);
  release = Open(list, signature, std::string(kVectorOtherKey) + kVectorTrustedKey, &code);
  EXPECT_NE(release, nullptr) << "one of the keys signed it: " << fk_last_error();
  fk_release_close(release);

  auto flipped = [](std::string text, std::size_t at, int bit) {
    text[at] = char(text[at] ^ (1 << bit));
    return text;
  };
  struct Case {
    const char* what;
    std::string list, signature, keys;
    int code;
  } const cases[] = {
      {"another key", list, signature, kVectorOtherKey, FK_BAD_SIGNATURE},
      {"the list's first bit", flipped(list, 0, 0), signature, kVectorTrustedKey, FK_BAD_SIGNATURE},
      {"a bit of a path", flipped(list, list.find("hello") + 2, 5), signature, kVectorTrustedKey, FK_BAD_SIGNATURE},
      {"the list's last bit", flipped(list, list.size() - 1, 7), signature, kVectorTrustedKey, FK_BAD_SIGNATURE},
      {"a byte more", list + "\n", signature, kVectorTrustedKey, FK_BAD_SIGNATURE},
      {"a bit of r", list, flipped(signature, 10, 0), kVectorTrustedKey, FK_BAD_SIGNATURE},
      {"a bit of s", list, flipped(signature, signature.size() - 3, 3), kVectorTrustedKey, FK_BAD_SIGNATURE},
      {"the DER header", list, flipped(signature, 0, 1), kVectorTrustedKey, FK_BAD_SIGNATURE},
      {"a truncated signature", list, signature.substr(0, signature.size() - 1), kVectorTrustedKey,
       FK_BAD_SIGNATURE},
      {"an empty signature", list, "", kVectorTrustedKey, FK_BAD_SIGNATURE},
      {"a P-384 key", list, signature, kVectorP384Key, FK_BAD_ARGUMENT},
      {"a P-384 key beside the trusted one", list, signature, std::string(kVectorTrustedKey) + kVectorP384Key,
       FK_BAD_ARGUMENT},
      {"a damaged key block", list, signature, "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n",
       FK_BAD_ARGUMENT},
      {"no key block", list, signature, "ssh-ed25519 AAAA\n", FK_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    release = Open(c.list, c.signature, c.keys, &code);
    EXPECT_EQ(release, nullptr) << c.what;
    EXPECT_EQ(code, c.code) << c.what << ": " << fk_last_error();
    fk_release_close(release);
  }
  support::RemoveTree(KeysFile());
  EXPECT_EQ(fk_release_open(List().c_str(), SignatureFile().c_str(), KeysFile().c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_FAILED) << "a keys file that cannot be read";
}

// A signed list that is damaged, or names a path that may leave the directory or is
// one of the protocol's own, is refused; the paths a release may carry are accepted.
TEST_F(ReleaseTest, ADamagedListOrAPathThatLeavesTheDirectoryIsRefused) {
  const std::string head = "finisher release 1\nversion 1.2\n", line = FileLine("a.txt", "a");
  const std::string links = "finisher release 2\nversion 1.2\n", hash = Sha("a") + " 1 ";
  struct Case {
    const char* what;
    std::string text;
  } const refused[] = {
      {"another header", "finisher list 1\nversion 1.2\n" + line},
      {"a newer format", "finisher release 3\nversion 1.2\n" + line},
      {"no version", "finisher release 1\n" + line},
      {"a version of words", "finisher release 1\nversion two\n" + line},
      {"a short hash", head + "file " + Sha("a").substr(1) + " 1 a.txt\n"},
      {"a hash not hexadecimal", head + "file " + std::string(64, 'g') + " 1 a.txt\n"},
      {"a size of words", head + "file " + Sha("a") + " one a.txt\n"},
      {"no path", head + "file " + Sha("a") + " 1\n"},
      {"a line of no kind", head + "Rename a.txt b.txt\n"},
      {"a run bit of no file listed", head + "run a.txt\n" + line},
      {"an empty line", head + line + "\n"},
      {"a CR", head + "file " + hash + "a.txt\r\n"},
      {"..", head + "file " + hash + "../a.txt\n"},
      {".. inside", head + "file " + hash + "sub/../../a.txt\n"},
      {".", head + "file " + hash + "./a.txt\n"},
      {"an empty name", head + "file " + hash + "sub//a.txt\n"},
      {"absolute", head + "file " + hash + "/etc/a.txt\n"},
      {"a drive", head + "file " + hash + "C:/a.txt\n"},
      {"a stream", head + "file " + hash + "a.txt:secret\n"},
      {"a backslash", head + "file " + hash + "sub\\a.txt\n"},
      {"a tab", head + "file " + hash + "a\tb.txt\n"},
      {"a control character", head + "remove a\x01.txt\n"},
      {"not UTF-8", head + "remove a\xff.txt\n"},
      {"the script", head + "file " + hash + "killme.bat\n"},
      {"a finisher set aside", head + "remove ~finisher.12.del\n"},
      {"the manifest", head + "remove ~finished.file\n"},
      {"the kit's record", head + "file " + hash + "~update.kit\n"},
      {"the version kept", head + "file " + hash + "~version.kit\n"},
      {"a staged copy in a folder", head + "file " + hash + "sub/a.txt.~up\n"},
      {"a backup", head + "remove a.txt.~bf\n"},
      {"a path listed twice", head + line + "remove a.txt\n"},
      {"a link in format 1", head + line + "link b\ta.txt\n"},
      {"a link without its text", links + line + "link b a.txt\n"},
      {"a link to nothing listed", links + line + "link b\tc.txt\n"},
      {"a link with an absolute text", links + line + "link b\t/a.txt\n"},
      {"a link with a backslash", links + line + "link sub/b\t..\\a.txt\n"},
      {"a link that leads out", links + line + "link b\t../app/a.txt\n"},
      {"a link to a folder", links + FileLine("sub/a.txt", "a") + "link b\tsub\n"},
      {"a chain that does not end", links + line + "link b\tc\nlink c\tb\n"},
      {"a link listed as a file too", links + line + "link a.txt\ta.txt\n"},
      {"a run bit of a link", links + line + "link b\ta.txt\nrun b\n"},
      {"the finisher as a link", links + line + "link " + kit::kFinisherName + "\ta.txt\n"},
      {"a link of the protocol's", links + line + "link b.~up\ta.txt\n"},
  };
  for (const Case& c : refused) {
    int code = -1;
    fk_release* release = OpenSigned(c.text, &code);
    EXPECT_EQ(release, nullptr) << c.what;
    EXPECT_EQ(code, FK_BAD_ARGUMENT) << c.what << ": " << fk_last_error();
    fk_release_close(release);
  }
  OpenSigned("finisher release 3\nversion 1.2\n");
  EXPECT_NE(std::string(fk_last_error()).find("format 3, newer than this kit reads (2)"), std::string::npos)
      << fk_last_error();
  const std::string accepted[] = {
      head,  // nothing to do
      head + line + FileLine("Приложение с пробелом/b c.txt", "b") + "remove sub/old.dll\n",
      head + "file " + Sha("a").substr(0, 10) + "ABCDEF" + Sha("a").substr(16) + " 1 upper.txt",  // no final LF
      head + "remove sub/finisher.exe\n",  // the finisher's name, but not the finisher
      head + line + "rename a.txt b.txt\n" + "note made on a Tuesday\n",  // kinds of a later kit: skipped
      links + line,  // format 2 without a link
      // Links, listed before or after what they lead to, through a chain and up a folder.
      links + "link sub/c\t../b\nlink b\t./sub/../a.txt\n" + line + "link with blank\tsub/c\n",
  };
  for (const std::string& text : accepted) {
    fk_release* release = OpenSigned(text);
    EXPECT_NE(release, nullptr) << text << ": " << fk_last_error();
    fk_release_close(release);
  }
}

// A key may sign for several applications: keys that name one take only its lists;
// keys that name none take any, as before.
TEST_F(ReleaseTest, KeysThatNameAnApplicationTakeOnlyItsLists) {
  const std::string head = "finisher release 1\nversion 1.2\n", line = FileLine("a.txt", "a");
  struct Case {
    const char* what;
    std::string keys_head, list;
    int code;
  } const cases[] = {
      {"the list for the keys' application", "application Editor\n", head + "application Editor\n" + line, FK_OK},
      {"a list for another application", "application Editor\n", head + "application Viewer\n" + line,
       FK_BAD_SIGNATURE},
      {"a list that names none", "application Editor\n", head + line, FK_BAD_SIGNATURE},
      {"another case of the name", "application Editor\n", head + "application editor\n" + line, FK_BAD_SIGNATURE},
      {"keys that name none, a list that does", "", head + "application Viewer\n" + line, FK_OK},
      {"keys that name none, a list that does not", "", head + line, FK_OK},
      {"a list with an empty name", "", head + "application \n" + line, FK_BAD_ARGUMENT},
      {"the name after the files", "", head + line + "application Editor\n", FK_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    int code = -1;
    fk_release* release = Open(c.list, Signature(key_, c.list), c.keys_head + key_.open, &code);
    EXPECT_EQ(code, c.code) << c.what << ": " << fk_last_error();
    fk_release_close(release);
  }
}

// One rule on both builds: exactly the DER that OpenSSL writes. A high s is OpenSSL's
// to decide, and it takes one (n - s signs the same digest).
TEST_F(ReleaseTest, ASignatureIsExactlyTheDerOpenSslWrites) {
  const std::string r = "ea5c578511bfb2730985fbd1ae551cba4ed15b0877c3991dacd4d77ae0596e3a";
  const std::string s = "5625bec5525d253197d943826a3ebd499e6384202d1fd1fc4d9d592030e8e6ea";
  const std::string high_s = "a9da4139ada2dacf6826bc7d95c142b61e83768d79f7cc88a61c71a2cb7a3e67";
  struct Case {
    const char* what;
    std::string hex;
    int code;
  } const cases[] = {
      {"as OpenSSL wrote it", "3045022100" + r + "0220" + s, FK_OK},
      {"a high s", "3046022100" + r + "022100" + high_s, FK_OK},
      {"a byte after the end", "3045022100" + r + "0220" + s + "00", FK_BAD_SIGNATURE},
      {"the sequence's length in the long form", "308145022100" + r + "0220" + s, FK_BAD_SIGNATURE},
      {"an integer's length in the long form", "304602812100" + r + "0220" + s, FK_BAD_SIGNATURE},
      {"r without its sign byte", "30440220" + r + "0220" + s, FK_BAD_SIGNATURE},
      {"r with a zero too many", "304602220000" + r + "0220" + s, FK_BAD_SIGNATURE},
      {"s with a sign byte it does not need", "3046022100" + r + "022100" + s, FK_BAD_SIGNATURE},
      {"a third integer", "3048022100" + r + "0220" + s + "020101", FK_BAD_SIGNATURE},
      {"a sequence longer than its integers", "3047022100" + r + "0220" + s + "0000", FK_BAD_SIGNATURE},
  };
  for (const Case& c : cases) {
    int code = -1;
    fk_release* release = Open(kVectorList, FromHex(c.hex), kVectorTrustedKey, &code);
    EXPECT_EQ(code, c.code) << c.what << ": " << fk_last_error();
    fk_release_close(release);
  }
}

TEST(VersionOrderTest, DottedNumbersCompareNumberByNumber) {
  struct Case {
    const char *a, *b;
    int order;
  } const cases[] = {
      {"2.10.0", "2.9.7", 1}, {"2.9.7", "2.10.0", -1}, {"2.10", "2.10.0", 0}, {"1.0.01", "1.0.1", 0},
      {"10", "9", 1},         {"1.2.3.4", "1.2.3", 1}, {"0.0.1", "0", 1},      {"3", "3.0.0.0", 0},
      {"12345678901234567890.1", "12345678901234567890.0", 1},
  };
  for (const Case& c : cases) {
    const int order = kit::CompareVersions(c.a, c.b);
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " against " << c.b;
  }
  for (const char* version : {"1", "2.10.0", "0.0.0.1"}) EXPECT_TRUE(kit::IsVersion(version)) << version;
  for (const char* version : {"", ".", "1.", ".1", "1..2", "1.a", "v1", "1.0-beta", "1 .0"})
    EXPECT_FALSE(kit::IsVersion(version)) << version;
}

// Only what the directory does not hold in the listed version is needed; asked again
// about an unchanged directory, the kit reads no file. Staged and applied, the release
// leaves nothing needed, the files it does not list as they were.
TEST_F(ReleaseTest, OnlyWhatDiffersIsNeededStagedAndApplied) {
  Install("same.txt", "same");
  Install("stale.txt", "old stale");
  Install("old.dll", "obsolete");
  Install("mine.txt", "the user's");
  const std::string text = "finisher release 1\nversion 2.10.0\n" + FileLine("same.txt", "same") +
                           FileLine("stale.txt", "new stale") + FileLine("sub/new.txt", "new") +
                           "remove old.dll\nremove gone.dll\n";
  fk_release* release = OpenSigned(text);
  ASSERT_NE(release, nullptr) << fk_last_error();
  EXPECT_EQ(Needed(release), "stale.txt\nsub/new.txt\n");
  int reads = 0;
  {
    seam::ScopedSeam seam([&](const seam::Call& call) { return reads += std::string(call.name) == "blocks", false; });
    EXPECT_EQ(Needed(release), "stale.txt\nsub/new.txt\n");
  }
  EXPECT_EQ(reads, 0) << "an unchanged directory was read again";
  Install("same.txt", "SAME");  // a changed stamp: read again
  EXPECT_EQ(Needed(release), "same.txt\nstale.txt\nsub/new.txt\n");
  Install("same.txt", "same");
  char cut[6];
  EXPECT_EQ(fk_release_needed(release, dir_.c_str(), cut, sizeof cut), FK_OK);
  EXPECT_STREQ(cut, "stale");
  EXPECT_EQ(fk_names_size(), std::string("stale.txt\nsub/new.txt\n").size() + 1);

  Download("stale.txt", "new stale");
  Download("sub/new.txt", "new");
  Download("same.txt", "same");  // fetched all the same: not staged
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  ASSERT_EQ(fk_stage_release(update, release, downloads_.c_str(), "2.9.7"), FK_OK) << fk_last_error();
  EXPECT_FALSE(support::Exists(Path("same.txt") + kStagedSuffix)) << "a current file was staged";
  EXPECT_EQ(Content(std::string("stale.txt") + kStagedSuffix), "new stale");
  EXPECT_EQ(Downloads().count("stale.txt"), 0u) << "a download on the same volume is moved in";
  // The commit takes the old version's hash that fk_release_needed read, the stamp
  // unchanged: it reads the removal's old version alone.
  std::vector<std::string> read;
  {
    seam::ScopedSeam seam([&](const seam::Call& call) {
      if (std::string(call.name) == "blocks") read.push_back(call.path.substr(call.path.find_last_of("/\\") + 1));
      return false;
    });
    ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  }
  EXPECT_EQ(read, std::vector<std::string>{"old.dll"});
  fk_end(update);
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(Content("stale.txt"), "new stale");
  EXPECT_EQ(Content("sub/new.txt"), "new");
  EXPECT_EQ(Content("same.txt"), "same");
  EXPECT_EQ(Content("mine.txt"), "the user's") << "a file the release does not list";
  EXPECT_FALSE(support::Exists(Path("old.dll"))) << "a listed removal";
  EXPECT_EQ(Needed(release), "");
  fk_release_close(release);
}

// A list may carry the finisher and its keys. Beside installed keys they are needed
// where they differ and swapped after every other file, the keys before the finisher;
// a directory without installed keys has the kit's finisher, which the list replaces
// with neither.
TEST_F(ReleaseTest, AListedFinisherAndKeysGoInLastWhereTheyAreInstalled) {
  Install("a.txt", "a 1");
  const std::string text = "finisher release 1\nversion 2.0\n" + FileLine(kit::kFinisherName, "finisher 2") +
                           FileLine(kTrustedKeysName, "keys 2") + FileLine("z.txt", "z 2") +
                           FileLine("a.txt", "a 2");
  fk_release* release = OpenSigned(text);
  ASSERT_NE(release, nullptr) << fk_last_error();
  EXPECT_EQ(Needed(release), "z.txt\na.txt\n");
  Install(kTrustedKeysName, "keys 1");
  Install(kit::kFinisherName, "finisher 1");
  EXPECT_EQ(Needed(release), std::string("z.txt\na.txt\n") + kTrustedKeysName + "\n" + kit::kFinisherName + "\n");
  for (const char* name : {"a.txt", "z.txt"}) Download(name, std::string(1, name[0]) + " 2");
  Download(kit::kFinisherName, "finisher 2");
  Download(kTrustedKeysName, "keys 2");
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  ASSERT_EQ(fk_stage_release(update, release, downloads_.c_str(), "1.0"), FK_OK) << fk_last_error();
  ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  std::vector<std::string> order;
  for (const std::string& line : ReadManifest(Manifest()).lines) order.push_back(line.substr(line.find_last_of("\\/") + 1));
  EXPECT_EQ(order, (std::vector<std::string>{"z.txt", "a.txt", kTrustedKeysName, kit::kFinisherName}));
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(Content(kit::kFinisherName), "finisher 2");
  EXPECT_EQ(Content(kTrustedKeysName), "keys 2");
  EXPECT_EQ(Needed(release), "");
  fk_release_close(release);
}

#ifndef _WIN32
// A file the list marks "run" arrives with its run bit, a new file and a changed one
// alike (a download has none); the others keep the mode they had.
TEST_F(ReleaseTest, AFileTheListMarksRunnableArrivesRunnable) {
  Install("tool.sh", "#!/bin/sh\necho 1\n");
  Install("data.txt", "1");
  const std::string text = "finisher release 1\nversion 2.0\n" + FileLine("tool.sh", "#!/bin/sh\necho 2\n") +
                           FileLine("new.sh", "#!/bin/sh\necho new\n") + FileLine("data.txt", "2") +
                           "run tool.sh\nrun new.sh\n";
  fk_release* release = OpenSigned(text);
  ASSERT_NE(release, nullptr) << fk_last_error();
  Download("tool.sh", "#!/bin/sh\necho 2\n");
  Download("new.sh", "#!/bin/sh\necho new\n");
  Download("data.txt", "2");
  ASSERT_NO_FATAL_FAILURE(StageAndApply(release, "1.0"));
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_TRUE(os::IsRunnableProgram(Path("tool.sh")));
  EXPECT_TRUE(os::IsRunnableProgram(Path("new.sh")));
  EXPECT_FALSE(os::HasRunBit(Path("data.txt")));
}
#endif

// A release's links, made on a system that has them: a link to a file goes as its text
// and arrives as a link, never as the bytes it reaches; it needs no download, and its
// version is its text whichever file it reaches meanwhile. The finisher stopped after
// any call leaves, once recovered, the old links and files or the new ones, whole.
class ReleaseLinkTest : public ReleaseTest {
 protected:
  void InstallOld() {
    support::MakeDirectory(Path("lib"));
    support::MakeDirectory(Path("bin"));
    Install("lib/libx.so.1", "one");
    ASSERT_TRUE(os::MakeLink("libx.so.1", Path("lib/libx.so")));
    ASSERT_TRUE(os::MakeLink("../lib/libx.so.1", Path("bin/x")));
  }
  // 2.0 moves both links to a new file; "bin/y" is a new link to a link.
  const std::string kText = "finisher release 2\nversion 2.0\n" + FileLine("lib/libx.so.1", "one") +
                            FileLine("lib/libx.so.2", "two") + "link lib/libx.so\tlibx.so.2\n" +
                            "link bin/x\t../lib/libx.so\nlink bin/y\tx\n";
  const Files kOldLinks = {{"bin/", "<dir>"}, {"bin/x", "-> ../lib/libx.so.1"}, {"lib/", "<dir>"},
                           {"lib/libx.so", "-> libx.so.1"}, {"lib/libx.so.1", "one"}};
  const Files kNewLinks = {{"bin/", "<dir>"},         {"bin/x", "-> ../lib/libx.so"}, {"bin/y", "-> x"},
                           {"lib/", "<dir>"},         {"lib/libx.so", "-> libx.so.2"}, {"lib/libx.so.1", "one"},
                           {"lib/libx.so.2", "two"}};
  // The update staged and committed; false where this system makes no link.
  bool StageLinks() {
    fk_release* release = OpenSigned(kText);
    EXPECT_NE(release, nullptr) << fk_last_error();
    EXPECT_EQ(Needed(release), "lib/libx.so.2\n") << "a link is no download";
    support::RemoveTree(downloads_);
    support::MakeDirectory(downloads_);
    Download("lib/libx.so.2", "two");
    fk_update* update = fk_begin(dir_.c_str());
    EXPECT_NE(update, nullptr) << fk_last_error();
    const int staged = fk_stage_release(update, release, downloads_.c_str(), "1.0");
    EXPECT_TRUE(staged == FK_OK || staged == FK_FAILED) << fk_last_error();
    if (staged == FK_OK) {
      EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    }
    error_ = fk_last_error();
    fk_end(update);
    fk_release_close(release);
    return staged == FK_OK;
  }
  // The application's files, without the kit's memory of versions and hashes.
  Files Tree() const {
    Files files = Installed();
    for (auto at = files.begin(); at != files.end();) at = at->first[0] == '~' ? files.erase(at) : std::next(at);
    return files;
  }
  std::string error_;
};

TEST_F(ReleaseLinkTest, ALinkArrivesAsALinkAndAnyStopLeavesOldOrNew) {
  const std::string probe = Path("probe");
  if (!os::MakeLink("a", probe)) {
    // Windows without the privilege or developer mode (and Wine, which makes none):
    // the release is refused, the link named, and nothing is left staged.
    support::MakeDirectory(Path("lib"));
    Install("lib/libx.so.1", "one");
    EXPECT_FALSE(StageLinks());
    EXPECT_NE(error_.find("Cannot make the link"), std::string::npos) << error_;
    EXPECT_NE(error_.find("libx.so.2"), std::string::npos) << error_;
    EXPECT_EQ(Outcome(), FK_NONE);
    EXPECT_EQ(Tree(), (Files{{"lib/", "<dir>"}, {"lib/libx.so.1", "one"}}));
    return;
  }
  support::RemoveTree(probe);
  int positions = 0;
  for (int n = 0;; ++n) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    ASSERT_NO_FATAL_FAILURE(InstallOld());
    ASSERT_TRUE(StageLinks()) << error_;
    const bool stopped = StopAfter(n, Manifest());
    SCOPED_TRACE("stopped after call " + std::to_string(n));
    int outcome = Outcome();
    if (outcome == FK_INTERRUPTED) outcome = Recover();
    ASSERT_TRUE(outcome == FK_APPLIED || outcome == FK_ROLLED_BACK) << outcome;
    if (outcome == FK_APPLIED) {
      EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK) << fk_last_error();
      EXPECT_EQ(Tree(), kNewLinks);
      EXPECT_EQ(Content("bin/y"), "two") << "the chain reaches the new file";
    } else {
      EXPECT_EQ(Tree(), kOldLinks);
    }
    if (HasFailure() || !stopped) break;
    ++positions;
  }
  std::printf("links: %d stop positions\n", positions);
  EXPECT_GT(positions, 10);
  fk_release* release = OpenSigned(kText);
  EXPECT_EQ(Needed(release), "") << "the links read as their listed text";
  fk_release_close(release);
}

// A download without the listed size or hash, a download missing, or a release that
// is not newer than the installed version stages nothing of the release: a download
// moved in goes back, and the update goes on as before the call.
TEST_F(ReleaseTest, AWrongDownloadOrAnOlderReleaseStagesNothing) {
  Install("a.txt", "old a");
  Install("b.txt", "old b");
  Install("old.dll", "obsolete");
  const std::string text = "finisher release 1\nversion 2.10.0\n" + FileLine("a.txt", "new a") +
                           FileLine("sub/b.txt", "new b") + "remove old.dll\n";
  fk_release* release = OpenSigned(text);
  ASSERT_NE(release, nullptr) << fk_last_error();
  struct Case {
    const char* what;
    const char* b;  // the second download's content; null: none
    const char* installed;
    int code;
  } const cases[] = {
      {"a wrong hash", "NEW B", "2.9.7", FK_MISMATCH},
      {"a wrong size", "new b, longer", "2.9.7", FK_MISMATCH},
      {"no download", nullptr, "2.9.7", FK_FAILED},
      {"the same version", "new b", "2.10.0", FK_OLDER},
      {"the same version, written shorter", "new b", "2.10", FK_OLDER},
      {"a newer one installed", "new b", "2.10.1", FK_OLDER},
      {"an installed version that is none", "new b", "2.x", FK_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    support::RemoveTree(downloads_);
    support::MakeDirectory(downloads_);
    Download("a.txt", "new a");
    if (c.b) Download("sub/b.txt", c.b);
    const auto downloads = Downloads();
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, Path("mine.txt").c_str(), "mine", 4), FK_OK) << "staged before";
    const Files before = Snapshot();
    EXPECT_EQ(fk_stage_release(update, release, downloads_.c_str(), c.installed), c.code) << c.what;
    if (c.code == FK_MISMATCH) {
      EXPECT_NE(std::string(fk_last_error()).find("b.txt"), std::string::npos) << c.what << ": " << fk_last_error();
    }
    EXPECT_EQ(Snapshot(), before) << c.what;
    EXPECT_EQ(Downloads(), downloads) << c.what << ": a download was not given back";
    EXPECT_EQ(fk_commit(update), FK_OK) << c.what << ": the update goes on";
    fk_end(update);
    EXPECT_EQ(Outcome(), FK_INTERRUPTED);
    int outcome = -1;
    EXPECT_EQ(fk_recover(dir_.c_str(), "app", 1, &outcome), FK_OK);
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  }
  fk_release_close(release);
}

// The N-th file call of fk_stage_release fails, for every N: a staging that fails
// leaves the directory and the downloads as they were, and the update goes on; one
// that does not stages the release whole.
TEST_F(ReleaseTest, AFailedCallWhileAReleaseIsStagedStagesNothingOfIt) {
  const std::string text = "finisher release 1\nversion 2.0\n" + FileLine("a.txt", "new a") +
                           FileLine("sub/b.txt", "new b") + FileLine("c.txt", "new c");
  fk_release* release = OpenSigned(text);
  ASSERT_NE(release, nullptr) << fk_last_error();
  int failed = 0, n = 1;
  for (;; ++n) {
    support::RemoveTree(dir_);
    support::MakeDirectory(dir_);
    Install("a.txt", "old a");
    Install("c.txt", "old c");
    support::RemoveTree(downloads_);
    support::MakeDirectory(downloads_);
    Download("a.txt", "new a");
    Download("sub/b.txt", "new b");
    Download("c.txt", "new c");
    const auto downloads = Downloads();
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    const Files before = Snapshot();
    int code, calls;
    {
      seam::ScopedSeam seam(seam::FailNth(n));
      code = fk_stage_release(update, release, downloads_.c_str(), "1.0");
      calls = seam.calls();
    }
    if (calls < n) {  // no call failed: staged whole, given up
      fk_end(update);
      break;
    }
    SCOPED_TRACE("call " + std::to_string(n) + " failed");
    if (code != FK_OK) {
      ++failed;
      EXPECT_EQ(Snapshot(), before);
      EXPECT_EQ(Downloads(), downloads) << "a download was not given back";
    }
    EXPECT_EQ(fk_commit(update), code == FK_OK ? FK_OK : FK_BAD_ARGUMENT) << fk_last_error();
    fk_end(update);
    if (code == FK_OK) {
      ApplyUpdate(Manifest());
      EXPECT_EQ(Outcome(), FK_APPLIED);
      EXPECT_EQ(Content("sub/b.txt"), "new b");
    }
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
    if (HasFailure()) break;
  }
  fk_release_close(release);
  std::printf("release staging with a failed call: %d calls, %d of them failed the staging\n", n - 1, failed);
  EXPECT_GT(failed, 10);
}

// The trusted keys are a file of the application directory: a release signed by the
// old key installs the old and the new key, and the next one, signed by the new key,
// opens against what is installed. A list signed by a key that is not installed, or
// that plants its own keys file, does not open.
TEST_F(ReleaseTest, AKeyRotatesThroughTheInstalledKeysAndAForgedListDoesNot) {
  const Key old_key = key_, new_key = NewKey(), attacker = NewKey();
  Install("keys.pem", old_key.open);
  const std::string installed = Path("keys.pem");
  auto open = [&](const std::string& text, const Key& signer) {
    support::WriteFile(List(), text);
    support::WriteFile(SignatureFile(), Signature(signer, text));
    return fk_release_open(List().c_str(), SignatureFile().c_str(), installed.c_str());
  };
  const std::string both = old_key.open + new_key.open;
  const std::string rotation = "finisher release 1\nversion 2\n" + FileLine("keys.pem", both);
  EXPECT_EQ(open("finisher release 1\nversion 2\n", new_key), nullptr) << "the new key is not installed yet";
  EXPECT_EQ(fk_last_code(), FK_BAD_SIGNATURE);
  const std::string forged = "finisher release 1\nversion 9\n" + FileLine("keys.pem", attacker.open);
  EXPECT_EQ(open(forged, attacker), nullptr) << "a key of the list's own choosing";
  EXPECT_EQ(fk_last_code(), FK_BAD_SIGNATURE);
  fk_release* release = open(rotation, old_key);
  ASSERT_NE(release, nullptr) << fk_last_error();
  Download("keys.pem", both);
  ASSERT_NO_FATAL_FAILURE(StageAndApply(release, "1"));
  ASSERT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK);
  release = open("finisher release 1\nversion 3\n" + FileLine("keys.pem", new_key.open), new_key);
  EXPECT_NE(release, nullptr) << "signed by the new key: " << fk_last_error();
  fk_release_close(release);
  EXPECT_EQ(open(forged, attacker), nullptr);
}

// The version of an update that was reverted is the failed one, kept across fk_forget
// and another update of an older version, until a newer one applies.
TEST_F(ReleaseTest, AFailedVersionIsKeptAcrossForgetUntilANewerOneApplies) {
  Install("a", "a 0");
  auto update_to = [&](const char* version, const std::string& content, bool fail) {
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, Path("a").c_str(), content.data(), content.size()), FK_OK);
    EXPECT_EQ(fk_stage_memory(update, Path("b").c_str(), "b", 1), FK_OK);
    EXPECT_EQ(fk_set_version(update, version), FK_OK) << fk_last_error();
    ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_set_version(update, version), FK_BAD_ARGUMENT) << "after the commit";
    EXPECT_EQ(fk_set_probation(update, 2), FK_BAD_ARGUMENT) << "after the commit";
    fk_end(update);
    if (fail) {
      seam::ScopedSeam seam(seam::FailMovesOf(Path("b") + kStagedSuffix));  // the second swap fails: a rollback
      ApplyUpdate(Manifest());
    } else {
      ApplyUpdate(Manifest());
    }
  };
  EXPECT_EQ(Failed(), "");
  update_to("3.1", "a 3.1", false);
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(Failed(), "");
  RunRevert(dir_);
  EXPECT_EQ(Outcome(), FK_REVERTED);
  EXPECT_EQ(Failed(), "3.1");
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  EXPECT_EQ(Failed(), "3.1") << "forgotten with the update";
  update_to("3.0", "a 3.0", false);
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(Failed(), "3.1") << "an older version applied";
  EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK);
  update_to("3.2", "a 3.2", true);
  EXPECT_EQ(Outcome(), FK_ROLLED_BACK);
  EXPECT_EQ(Content("a"), "a 3.0");
  EXPECT_EQ(Failed(), "3.1") << "a swap that failed is no failure of the build: 3.2 waits, untried";
  EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  update_to("3.3", "a 3.3", false);
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(Failed(), "") << "a newer version applied";

  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  for (const char* label : {"", "v4", "4..0", "4.0 beta"}) EXPECT_EQ(fk_set_version(update, label), FK_BAD_ARGUMENT) << label;
  fk_end(update);
  char small[2];
  support::WriteFile(Path(kit::kFailedName), "10.0\n");
  EXPECT_EQ(fk_failed_version(dir_.c_str(), small, sizeof small), FK_BAD_ARGUMENT) << "too small for 10.0";
}

// A clock the test sets.
long long test_now = 1700000000;
long long TestNow() { return test_now; }

// Which rollbacks make a version failed and which leave it untried, waiting an hour: a
// table of the causes, each a rollback of an update of 2.0 as the finisher writes it.
// Either way the release is not wanted now; fk_forget_failed makes it wanted again.
TEST_F(ReleaseTest, OnlyTheBuildsOwnFailureMakesAVersionFailedAnyOtherWaits) {
  const auto clock = kit::now_seconds;
  kit::now_seconds = TestNow;
  fk_release* release = OpenSigned("finisher release 1\nversion 2.0\n" + FileLine("a", "a 2"));
  ASSERT_NE(release, nullptr) << fk_last_error();
  struct Cause {
    const char* call;
    bool failed;
  };
  for (const Cause& cause : {Cause{"restart", true}, Cause{"mismatch", true}, Cause{"end", false},
                             Cause{"link", false}, Cause{"rename", false}, Cause{"replace", false},
                             Cause{"busy", false}, Cause{"elevation", false}}) {
    SCOPED_TRACE(cause.call);
    Install("a", "a 1");
    ASSERT_NO_FATAL_FAILURE(CommitVersion("2.0", "a 2"));
    RefuseUpdate(Manifest(), cause.call, 5);
    EXPECT_EQ(Outcome(), FK_ROLLED_BACK);
    EXPECT_EQ(Failed(), cause.failed ? "2.0" : "");
    kit::RetryNote note;
    EXPECT_EQ(kit::ReadRetryNote(dir_, note), !cause.failed);
    if (!cause.failed) {
      EXPECT_EQ(note.reason + " " + std::to_string(note.after - test_now), std::string(cause.call) + " 3600");
    }
    int wanted = -1;
    EXPECT_EQ(fk_release_wanted(release, dir_.c_str(), "1.0", &wanted), FK_OK) << fk_last_error();
    EXPECT_EQ(wanted, 0);
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_forget_failed(dir_.c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_release_wanted(release, dir_.c_str(), "1.0", &wanted), FK_OK);
    EXPECT_EQ(wanted, 1) << "forgotten";
  }
  fk_release_close(release);
  kit::now_seconds = clock;
}

// An untried version waits 1 h, 4 h, then a day at a time after each refusal in a row
// (each counted once, however many starts read it), is wanted once the wait is over,
// and a success ends the wait; a version not newer than the installed one is never wanted.
TEST_F(ReleaseTest, AnUntriedVersionWaitsLongerAfterEachRefusalAndASuccessEndsIt) {
  const auto clock = kit::now_seconds;
  kit::now_seconds = TestNow;
  fk_release* release = OpenSigned("finisher release 1\nversion 2.0\n" + FileLine("a", "a 2"));
  ASSERT_NE(release, nullptr) << fk_last_error();
  Install("a", "a 1");
  auto wanted = [&](const char* installed) {
    int value = -1;
    EXPECT_EQ(fk_release_wanted(release, dir_.c_str(), installed, &value), FK_OK) << fk_last_error();
    return value;
  };
  const long long waits[] = {3600, 4 * 3600, 24 * 3600, 24 * 3600};
  for (unsigned tries = 1; tries <= 4; ++tries) {
    ASSERT_NO_FATAL_FAILURE(CommitVersion("2.0", "a 2"));
    RefuseUpdate(Manifest(), "end", 5);
    EXPECT_EQ(Outcome(), FK_ROLLED_BACK);
    EXPECT_EQ(Outcome(), FK_ROLLED_BACK) << "a second start";
    kit::RetryNote note;
    ASSERT_TRUE(kit::ReadRetryNote(dir_, note));
    EXPECT_EQ(note.tries, tries);
    EXPECT_EQ(note.after - test_now, waits[tries - 1]) << tries;
    EXPECT_EQ(wanted("1.0"), 0);
    test_now += waits[tries - 1];
    EXPECT_EQ(wanted("1.0"), 1) << "the wait is over";
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
  }
  ASSERT_NO_FATAL_FAILURE(CommitVersion("2.0", "a 2"));
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  kit::RetryNote note;
  EXPECT_FALSE(kit::ReadRetryNote(dir_, note)) << "a success ends the wait";
  EXPECT_EQ(wanted("1.0"), 1);
  EXPECT_EQ(wanted("2.0"), 0) << "not newer than the installed version";
  EXPECT_EQ(wanted(nullptr), 1) << "none installed";
  fk_release_close(release);
  kit::now_seconds = clock;
}

// A build whose probation is over, with nothing to revert it with (no finisher kept or
// placed), stays as it is: its outcome is applied, and no revert is staged.
TEST_F(ReleaseTest, AProbationWithoutAFinisherLeavesTheBuildApplied) {
  StageUpdate();
  ApplyUpdate(Manifest());
  kit::WriteVersionNote(dir_, kit::VersionNote{"2.0", "app", 1, 1, "1.1"});  // its one start was another start's
  const Files applied = Installed();
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(Installed(), applied);
  EXPECT_FALSE(support::Exists(Manifest())) << "a revert was staged";
}

#ifndef _WIN32
// Starts that reuse a process id, each in a PID namespace of its own (as containers and
// sandboxes give: pid 1 every time), are each counted: a probation of two starts hands
// its revert over at the third.
TEST_F(ReleaseTest, StartsThatReuseAProcessIdAreEachCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "makes PID namespaces";
  Install("a", "a 1");
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_memory(update, Path("a").c_str(), "a 2", 3), FK_OK);
  EXPECT_EQ(fk_set_version(update, "2.0"), FK_OK);
  EXPECT_EQ(fk_set_probation(update, 2), FK_OK);
  EXPECT_EQ(fk_place_finisher(update, support::HelperPath(std::string("standin_app") + support::kExeSuffix).c_str()),
            FK_OK);
  ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  ApplyUpdate(Manifest());
  kit::VersionNote note;
  ASSERT_TRUE(kit::ReadVersionNote(dir_, note));
  note.program = "app";  // as fk_start_finisher notes it
  kit::WriteVersionNote(dir_, note);
  std::vector<int> seen;
  for (int start = 0; start < 3; ++start) {
    const pid_t child = fork();
    if (child == 0) {
      if (unshare(CLONE_NEWPID) != 0) _exit(100);
      const pid_t first = fork();  // pid 1 of the new namespace
      if (first == 0) {
        int outcome = -1;
        _exit(fk_outcome(dir_.c_str(), &outcome, nullptr, 0) == FK_OK && getpid() == 1 ? outcome : 101);
      }
      int status = 0;
      waitpid(first, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 102);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    seen.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  if (seen[0] == 100) GTEST_SKIP() << "no PID namespace here";
  EXPECT_EQ(seen, (std::vector<int>{FK_APPLIED, FK_APPLIED, FK_IN_PROGRESS}));
  support::WriteFile(Path("stop-standin"), "");
}
#endif

#ifndef _WIN32
// A build on probation that ends before its first fk_outcome (it fails at once, or a
// signal kills it) is a failed start: its probation of one start used up, the finisher
// that started it reverts it at once and starts the old build, whose outcome is
// FK_REVERTED with the reason "probation".
TEST_F(ReleaseTest, ABuildThatDiesBeforeItSpeaksIsTakenBack) {
  const std::string old_build = support::ReadFile(support::HelperPath("standin_app"));
  for (const char* death : {"exit 3", "kill -9 $$"}) {
    SCOPED_TRACE(death);
    Install("app", old_build);
    chmod(Path("app").c_str(), 0755);
    support::Process old = support::StartProcess(Path("app"), {}, dir_);
    ASSERT_TRUE(support::WaitFor([&] { return StartsIn(Path("app.starts")) == 1; }, 20000));
    const std::string new_build = support::Join(server_, "new-app");
    support::WriteFile(new_build, std::string("#!/bin/sh\n") + death + "\n");
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_file(update, Path("app").c_str(), new_build.c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_set_version(update, "2.0"), FK_OK);
    EXPECT_EQ(fk_set_probation(update, 1), FK_OK);
    EXPECT_EQ(fk_place_finisher(update, support::HelperPath("finisher").c_str()), FK_OK) << fk_last_error();
    ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    ASSERT_EQ(fk_start_finisher(update, "app", uint32_t(old.pid)), FK_OK) << fk_last_error();
    fk_end(update);
    ASSERT_TRUE(support::WaitFor([&] { return StartsIn(Path("app.starts")) == 2; }, 60000)) << "no old build again";
    EXPECT_EQ(support::ReadFile(Path("app")), old_build);
    EXPECT_EQ(Outcome(), FK_REVERTED);
    char reasons[4096] = "";
    fk_reasons(dir_.c_str(), reasons, sizeof reasons);
    EXPECT_NE(std::string(reasons).find("\tprobation\t0\tended before its first outcome at 1 start"),
              std::string::npos) << reasons;
    EXPECT_EQ(Failed(), "2.0");
    support::WriteFile(Path("stop-standin"), "");
    const int restarted = LastStartIn(Path("app.starts"));
    EXPECT_TRUE(support::WaitFor([&] { return !support::ProcessAlive(restarted); }, 10000));
    support::WaitProcess(old, 10000);
    support::RemoveTree(Path("stop-standin"));
    support::RemoveTree(Path("app.starts"));
    EXPECT_EQ(fk_forget(dir_.c_str()), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_forget_failed(dir_.c_str()), FK_OK);
  }
}
#endif

// An application's whole round through the calls alone (the C example): it checks the
// signed release, downloads only what changed, stages it on a probation of one start,
// commits and starts the finisher. The new build is applied; started a second time
// without confirming, its own fk_outcome hands the revert to the finisher, which ends
// it (before it can log its start) and starts the old build, which sees it reverted and
// the version failed, and skips that release from then on.
TEST_F(ReleaseTest, AnApplicationUpdatesFromASignedReleaseAndAnUnconfirmedBuildIsReverted) {
  const std::string exe = InstallCExample();
  Install("keys.pem", key_.open);
  const std::string v2 = support::ReadFile(ExampleHelper("example_c_v2"));
  const std::string text = "finisher release 1\nversion 2.0.0\n" + FileLine(exe, v2) + FileLine("data.txt", "data 2") +
                           FileLine("same.txt", "the same in both");
  support::WriteFile(List(), text);
  support::WriteFile(SignatureFile(), Signature(key_, text));
  const std::string files = support::Join(server_, "files");
  support::MakeDirectory(files);
  support::CopyFile(ExampleHelper("example_c_v2"), support::Join(files, exe));
  support::WriteFile(support::Join(files, "data.txt"), "data 2");
  support::CopyFile(support::HelperPath(kit::kFinisherName), support::Join(server_, kit::kFinisherName));
  const std::string log = Path("example.log");

  support::Process first = support::StartProcess(Path(exe), {"--release", server_, "1"}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return ExampleLogged("start v2 outcome=applied --updated"); }, 60000))
      << support::ReadFile(log);
  EXPECT_TRUE(ExampleLogged("needed " + exe + " data.txt"))
      << "the current file is not fetched: " << support::ReadFile(log);
  EXPECT_GE(support::WaitProcess(first, 20000), 0);
  EXPECT_EQ(Content("data.txt"), "data 2");
  EXPECT_EQ(support::ReadFile(Path(exe)), v2);
  ASSERT_NO_FATAL_FAILURE(StopCExample());  // the first start of the new build ends unconfirmed

  support::Process second = support::StartProcess(Path(exe), {}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return ExampleLogged("start v1 outcome=reverted --updated"); }, 60000))
      << support::ReadFile(log);
  // The old build appends this line after its start's: wait for it, as for that one.
  EXPECT_TRUE(support::WaitFor([&] { return ExampleLogged("version to skip 2.0.0"); }, 20000))
      << support::ReadFile(log);
  EXPECT_GE(support::WaitProcess(second, 20000), 0) << "the finisher ends the build it reverts";
  EXPECT_EQ(Content("data.txt"), "data 1");
  EXPECT_EQ(support::ReadFile(Path(exe)), support::ReadFile(ExampleHelper("example_c")));
  ASSERT_NO_FATAL_FAILURE(StopCExample());

  support::WriteFile(Path("example.stop"), "");  // runs its check and exits at once
  support::Process again = support::StartProcess(Path(exe), {"--release", server_, "1"}, dir_);
  EXPECT_GE(support::WaitProcess(again, 20000), 0);
  EXPECT_TRUE(ExampleLogged("skipped 2.0.0, reverted here before")) << support::ReadFile(log);
  EXPECT_EQ(Content("data.txt"), "data 1");
}

// A private key's file: made new, readable and writable by this user alone whatever
// the umask or the directory's inherited rights, and never written over.
TEST(PrivateFile, IsThisUsersAloneAndNeverOverwritten) {
  const std::string dir = support::MakeTempDirectory("private-file"), path = support::Join(dir, "key.pem");
  std::string error;
#ifndef _WIN32
  const mode_t umask_before = umask(0);
#endif
  EXPECT_EQ(os::WritePrivateFile(path, "secret", error), os::IoResult::kOk) << error;
#ifndef _WIN32
  umask(umask_before);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(os::WritePrivateFile(path, "another", error), os::IoResult::kOpenFailed) << "written over";
  EXPECT_EQ(support::ReadFile(path), "secret");
  support::RemoveTree(dir);
}

#ifdef _WIN32
// What Windows gives the file is not shown under Wine, which keeps Unix modes: the
// descriptor it is created with is checked here.
TEST(PrivateFile, IsCreatedWithAProtectedDaclOfThisUserAlone) {
  std::string descriptor = os::PrivateFileDescriptor();
  ASSERT_FALSE(descriptor.empty());
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0, size = 0;
  BOOL present = FALSE, defaulted = FALSE;
  ACL* acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorControl(&descriptor[0], &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the directory's rights would be inherited";
  EXPECT_TRUE(control & SE_SELF_RELATIVE);
  ASSERT_TRUE(GetSecurityDescriptorDacl(&descriptor[0], &present, &acl, &defaulted));
  ASSERT_TRUE(present && acl) << "a null DACL allows everyone";
  ASSERT_EQ(acl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, DWORD(FILE_ALL_ACCESS));
  HANDLE token = nullptr;
  char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
}
#endif

}  // namespace
