// The kit fetching a release from a web host: the loopback server of
// tests/support/http_server.py, started by tests/fetch.sh, fails as each address asks.
#include <atomic>
#include <cstdlib>
#include <sstream>

#include "kit/fetch.h"
#include "kit/patches.h"
#include "kit/release.h"
#include "kit_fixture.h"
#include "tool/encode.h"

namespace {

using namespace kit_test;

// The server's address and the folder it serves, as fetch.sh gives them.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class FetchTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    server_ = Variable("FINISHER_TEST_SERVER");
    root_ = Variable("FINISHER_TEST_SERVER_ROOT");
    if (server_.empty()) GTEST_SKIP() << "no server: run through tests/fetch.sh";
    saved_ = kit::fetch_times;
    kit::fetch_times.stall_ms = 1000;
    kit::fetch_times.pause_unit_ms = 10;
    downloads_ = support::MakeTempDirectory("fetch-downloads");
    std::string secret, error;
    ASSERT_TRUE(os::MakeP256Key(secret, keys_text_, error)) << error;
    secret_ = secret;
    keys_ = Path("keys.pem");
    support::WriteFile(keys_, keys_text_);
    folder_ = "release-" + std::to_string(++folders_);
  }
  void TearDown() override {
    kit::fetch_times = saved_;
    if (!downloads_.empty()) support::RemoveTree(downloads_);
    KitTest::TearDown();
  }
  // Publishes `files` as `version` into the server's folder, as finisher-release publish does.
  // `lines`: more of the list, after its files.
  void Publish(const Files& files, const std::string& version = "2.0", const std::string& lines = "") {
    const std::string out = support::Join(root_, folder_);
    if (!support::Exists(out)) support::MakeDirectory(out);  // where a test serves more there
    std::string list = "finisher release 1\nversion " + version + "\n";
    for (const auto& file : files) {
      list += FileLine(file.first, file.second);
      support::WriteFile(support::Join(out, Sha(file.second)), file.second);
    }
    list += lines;
    std::string signature, error;
    ASSERT_TRUE(os::SignP256(secret_, kit::Digest(list), signature, error)) << error;
    support::WriteFile(support::Join(out, "release.list"), list);
    support::WriteFile(support::Join(out, "release.sig"), signature);
  }
  std::string Url(const std::string& faults) const { return server_ + faults + "/" + folder_ + "/"; }
  // Fetches and downloads through `faults`; the code of the first call that failed.
  int Download(const std::string& faults, fk_progress progress = nullptr, void* context = nullptr) {
    fk_release* release = fk_release_fetch(Url(faults).c_str(), keys_.c_str());
    if (!release) return error_ = fk_last_error(), fk_last_code();
    const int code = fk_release_download(release, dir_.c_str(), downloads_.c_str(), progress, context);
    error_ = fk_last_error();
    fk_release_close(release);
    return code;
  }
  std::string Downloaded(const std::string& path) const { return support::ReadFile(kit::InRelease(downloads_, path)); }
  // The bytes the server sent of the file `name` (a hash, say) in all, and the requests for it.
  unsigned long long Sent(const std::string& name, int* requests = nullptr) const {
    std::istringstream log(support::ReadFile(support::Join(root_, "requests.log")));
    unsigned long long sent = 0;
    std::string path, from;
    int status = 0, n = 0;
    unsigned long long bytes = 0;
    const std::string end = "/" + folder_ + "/" + name;
    while (log >> path >> from >> status >> bytes)
      if (path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0) sent += bytes, ++n;
    if (requests) *requests = n;
    return sent;
  }
  std::string server_, root_, downloads_, keys_, keys_text_, secret_, folder_, error_;
  kit::FetchTimes saved_;
  static int folders_;
};
int FetchTest::folders_ = 0;

std::string Bytes(std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = char(seed + i * 7 + i / 251);
  return data;
}

// Each fault of the host ends in the right files or in its code, the parts kept where a
// later call resumes them; never more bytes kept than listed.
TEST_F(FetchTest, EachFaultEndsInTheRightFilesOrInItsCode) {
  const std::string big = Bytes(300 * 1024, 'a'), small = "a small file";
  struct Case {
    const char* faults;
    int code;
    const char* said;  // in the error
    unsigned times;    // the file's bytes the server may send in all, in file sizes
  } const cases[] = {
      {"ok", FK_OK, "", 1},
      {"cut=1000", FK_OK, "", 1},              // resumed from byte 1000
      {"cut=1000,norange", FK_OK, "", 1},      // a server without Range: its answer read from the start
      {"busy=2", FK_OK, "", 1},
      {"busy=5", FK_NETWORK, "HTTP 503, 5 tries", 0},
      {"after=1", FK_OK, "", 1},
      {"stall=3000", FK_OK, "", 1},            // no byte for the stall time: resumed
      {"wrong=1", FK_OK, "", 2},               // fetched once more
      {"wrong=2", FK_MISMATCH, "is not the listed", 2},
      {"long", FK_MISMATCH, "longer than the listed", 2},
      {"missing", FK_NETWORK, "HTTP 404", 0},
      {"redirect=5", FK_OK, "", 1},
      {"redirect=6", FK_NETWORK, "more than 5 redirects", 0},
  };
  // Each fault with big.bin hashed as it arrives on the receiving thread, then on a
  // thread of its own.
  const unsigned long long saved = kit::hash_behind_from;
  std::vector<std::pair<unsigned long long, const Case*>> runs;
  for (const unsigned long long behind_from : {saved, 1ull})
    for (const Case& c : cases) runs.emplace_back(behind_from, &c);
  for (const auto& [behind_from, run] : runs) {
    const Case& c = *run;
    SCOPED_TRACE(std::string(c.faults) + (behind_from == 1 ? ", hashed behind" : ""));
    kit::hash_behind_from = behind_from;
    folder_ = "release-" + std::to_string(++folders_);
    support::RemoveTree(downloads_);
    support::MakeDirectory(downloads_);
    ASSERT_NO_FATAL_FAILURE(Publish({{"big.bin", big}, {"sub/small.txt", small}}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Download(c.faults), c.code) << error_;
    const auto waited = std::chrono::steady_clock::now() - started;
    if (c.code == FK_OK) {
      EXPECT_TRUE(Downloaded("big.bin") == big) << "big.bin is not the published file";
      EXPECT_EQ(Downloaded("sub/small.txt"), small);
      EXPECT_EQ(support::ListDirectory(downloads_), (std::vector<std::string>{"big.bin", "sub"})) << "a part is left";
    } else {
      EXPECT_NE(error_.find(c.said), std::string::npos) << error_;
      EXPECT_NE(error_.find(server_), std::string::npos) << "the address is not named: " << error_;
      EXPECT_FALSE(support::Exists(kit::InRelease(downloads_, "big.bin"))) << "a wrong file was kept";
      unsigned long long kept = 0;
      if (os::FileSize(kit::InRelease(downloads_, "big.bin.part"), kept)) {
        EXPECT_LE(kept, big.size());
      }
    }
    // A resume fetches what the part lacks: the server sends a block more at most.
    EXPECT_LE(Sent(Sha(big)), c.times * big.size() + 64 * 1024 + 1000) << "more bytes fetched than a resume needs";
    if (std::string(c.faults) == "after=1") {
      EXPECT_GE(waited, std::chrono::milliseconds(1000)) << "Retry-After";
    }
  }
  kit::hash_behind_from = saved;
}

int CancelOnceStarted(void*, uint64_t done, uint64_t) { return done > 0 ? 1 : 0; }

// A file whose part would be the name of another listed file takes another name for it.
TEST_F(FetchTest, APartNeverTakesTheNameOfAListedFile) {
  const std::string x = Bytes(400 * 1024, 'x'), part = Bytes(400 * 1024, 'p');
  ASSERT_NO_FATAL_FAILURE(Publish({{"x", x}, {"x.part", part}}));
  EXPECT_EQ(Download("rate=1000000", CancelOnceStarted), FK_CANCELLED) << error_;
  EXPECT_TRUE(support::Exists(kit::InRelease(downloads_, "x.part.~kit"))) << "x's part is not under its own name";
  EXPECT_TRUE(support::Exists(kit::InRelease(downloads_, "x.part.part")));
  EXPECT_EQ(Download("ok"), FK_OK) << error_;
  EXPECT_TRUE(Downloaded("x") == x) << "x is not the published file";
  EXPECT_TRUE(Downloaded("x.part") == part) << "x.part is not the published file";
}

// The list and its signature: bounded, signed by a trusted key, the folder's address
// whole; a folder that is not there is a network failure naming its address.
TEST_F(FetchTest, AListIsFetchedBoundedAndVerified) {
  ASSERT_NO_FATAL_FAILURE(Publish({{"a.txt", "a"}}));
  fk_release* release = fk_release_fetch(Url("ok").c_str(), keys_.c_str());
  ASSERT_NE(release, nullptr) << fk_last_error();
  char version[16];
  EXPECT_EQ(fk_release_version(release, version, sizeof version), FK_OK);
  EXPECT_STREQ(version, "2.0");
  fk_release_close(release);
  const std::string out = support::Join(root_, folder_);
  support::WriteFile(support::Join(out, "release.list"), "finisher release 1\nversion 2.0\n" +
                                                            std::string(kit::kMostListBytes, 'x'));
  EXPECT_EQ(fk_release_fetch(Url("ok").c_str(), keys_.c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_NETWORK);
  EXPECT_NE(std::string(fk_last_error()).find("larger than"), std::string::npos) << fk_last_error();
  support::WriteFile(support::Join(out, "release.list"), "finisher release 1\nversion 2.1\n");  // not what was signed
  EXPECT_EQ(fk_release_fetch(Url("ok").c_str(), keys_.c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_BAD_SIGNATURE);
  EXPECT_EQ(fk_release_fetch((server_ + "ok/no-such-folder/").c_str(), keys_.c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_NETWORK);
  EXPECT_NE(std::string(fk_last_error()).find("no-such-folder/release.list"), std::string::npos) << fk_last_error();
  for (const char* url : {"ftp://127.0.0.1/x/", "http://127.0.0.1/x", "https:///x/", "http://127.0.0.1/a b/", ""}) {
    EXPECT_EQ(fk_release_fetch(url, keys_.c_str()), nullptr) << url;
    EXPECT_EQ(fk_last_code(), FK_BAD_ARGUMENT) << url;
  }
  EXPECT_EQ(fk_release_fetch("http://127.0.0.1:1/x/", keys_.c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_NETWORK) << "no connection";
}

// HTTPS: a certificate of an authority the machine trusts, for the address's name, is
// taken; one for another name is not, nor a redirect down to http.
TEST_F(FetchTest, HttpsTakesOnlyACertificateForItsNameAndNeverGoesDownToHttp) {
  const std::string tls = Variable("FINISHER_TEST_TLS_SERVER"), other = Variable("FINISHER_TEST_TLS_OTHER");
  if (tls.empty()) GTEST_SKIP() << "no HTTPS server: fetch.sh makes one where it runs as root";
  ASSERT_NO_FATAL_FAILURE(Publish({{"a.txt", "over TLS"}}));
  fk_release* release = fk_release_fetch((tls + "ok/" + folder_ + "/").c_str(), keys_.c_str());
  ASSERT_NE(release, nullptr) << fk_last_error();
  EXPECT_EQ(fk_release_download(release, dir_.c_str(), downloads_.c_str(), nullptr, nullptr), FK_OK) << fk_last_error();
  EXPECT_EQ(Downloaded("a.txt"), "over TLS");
  fk_release_close(release);
  EXPECT_EQ(fk_release_fetch((other + "ok/" + folder_ + "/").c_str(), keys_.c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_NETWORK) << "a certificate for another name was taken";
  const std::string port = server_.substr(server_.rfind(':') + 1, server_.size() - server_.rfind(':') - 2);
  EXPECT_EQ(fk_release_fetch((tls + "tohttp=" + port + "/" + folder_ + "/").c_str(), keys_.c_str()), nullptr);
  EXPECT_EQ(fk_last_code(), FK_NETWORK);
  EXPECT_NE(std::string(fk_last_error()).find("from https to http"), std::string::npos) << fk_last_error();
}

// Natively the usual proxy variables are taken: a GET through the proxy for http, a
// tunnel for https.
TEST_F(FetchTest, TheProxyVariablesAreTaken) {
  const std::string proxy = Variable("FINISHER_TEST_PROXY"), log = Variable("FINISHER_TEST_PROXY_LOG");
  if (proxy.empty()) GTEST_SKIP() << "no proxy: fetch.sh starts one natively";
  ASSERT_NO_FATAL_FAILURE(Publish({{"a.txt", "through the proxy"}}));
  SetVariable("no_proxy", "");
  SetVariable("NO_PROXY", "");
  SetVariable("http_proxy", proxy);
  const int code = Download("ok");
  SetVariable("http_proxy", "");
  EXPECT_EQ(code, FK_OK) << error_;
  EXPECT_EQ(Downloaded("a.txt"), "through the proxy");
  EXPECT_NE(support::ReadFile(log).find("GET " + Url("ok") + Sha("through the proxy")), std::string::npos)
      << support::ReadFile(log);
  const std::string tls = Variable("FINISHER_TEST_TLS_SERVER");
  if (tls.empty()) return;
  SetVariable("https_proxy", proxy);
  fk_release* release = fk_release_fetch((tls + "ok/" + folder_ + "/").c_str(), keys_.c_str());
  SetVariable("https_proxy", "");
  EXPECT_NE(release, nullptr) << fk_last_error();
  fk_release_close(release);
  EXPECT_NE(support::ReadFile(log).find("CONNECT 127.0.0.1:"), std::string::npos) << support::ReadFile(log);
}

int CancelPastHalf(void* context, uint64_t done, uint64_t total) {
  auto* calls = static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(context);
  calls->emplace_back(done, total);
  return done > total / 2 ? 1 : 0;
}
int Count(void* context, uint64_t done, uint64_t total) {
  static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(context)->emplace_back(done, total);
  return 0;
}

// A cancel keeps the parts, and the next call fetches only what they lack; progress
// counts the whole download, at least every 8 MiB and at the end.
TEST_F(FetchTest, ACancelKeepsThePartsAndTheNextCallResumesThem) {
  const std::string big = Bytes(24u << 20, 'q');
  ASSERT_NO_FATAL_FAILURE(Publish({{"big.bin", big}, {"b.txt", "b"}}));
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  EXPECT_EQ(Download("rate=50000000", CancelPastHalf, &calls), FK_CANCELLED) << error_;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().second, big.size() + 1);
  unsigned long long kept = 0;
  ASSERT_TRUE(os::FileSize(kit::InRelease(downloads_, "big.bin.part"), kept)) << "the part is not kept";
  EXPECT_GT(kept, 0u);
  calls.clear();
  EXPECT_EQ(Download("ok", Count, &calls), FK_OK) << error_;
  EXPECT_TRUE(Downloaded("big.bin") == big) << "big.bin is not the published file";
  EXPECT_LE(Sent(Sha(big)), big.size() + (1u << 20)) << "the part was fetched again";
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(uint64_t(big.size() + 1), uint64_t(big.size() + 1)));
  // The part kept counts at once; what is fetched, at least every 8 MiB.
  for (std::size_t i = 1; i < calls.size(); ++i)
    if (calls[i - 1].first >= kept) {
      EXPECT_LE(calls[i].first - calls[i - 1].first, 8u << 20) << i;
    }
  // Everything there: nothing fetched again.
  int before = 0, after = 0;
  Sent(Sha(big), &before);
  EXPECT_EQ(Download("ok"), FK_OK) << error_;
  Sent(Sha(big), &after);
  EXPECT_EQ(after, before);
}

#ifndef _WIN32
// A process killed in the middle of a download leaves its part; the next call, in another
// process, fetches only what the part lacks.
TEST_F(FetchTest, ADownloadKilledMidwayIsResumedByTheNextCall) {
  const std::string big = Bytes(8u << 20, 'k');
  ASSERT_NO_FATAL_FAILURE(Publish({{"big.bin", big}}));
  const std::string part = kit::InRelease(downloads_, "big.bin.part");
  support::Process run = support::StartProcess(support::HelperPath("fetch_bench"),
                                               {Url("rate=4000000"), keys_, dir_, downloads_}, dir_);
  unsigned long long kept = 0;
  ASSERT_TRUE(support::WaitFor([&] { return os::FileSize(part, kept) && kept > (1u << 20); }, 20000));
  support::KillProcess(run);
  ASSERT_TRUE(os::FileSize(part, kept));
  ASSERT_LT(kept, big.size()) << "the download ended before it was killed";
  EXPECT_EQ(Download("ok"), FK_OK) << error_;
  EXPECT_TRUE(Downloaded("big.bin") == big) << "big.bin is not the published file";
  EXPECT_LE(Sent(Sha(big)), big.size() + (2u << 20)) << "the part was fetched again";  // the killed one's blocks in flight
}
#endif

// Many small files, four at once; then staged and applied as a release downloaded by hand.
TEST_F(FetchTest, AThousandFilesAreFetchedStagedAndApplied) {
  Files files;
  for (int i = 0; i < 1000; ++i) files["data/" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
  support::MakeDirectory(Path("data"));
  Install("data/0.txt", "file 0");  // what the directory holds is not fetched
  ASSERT_NO_FATAL_FAILURE(Publish(files));
  fk_release* release = fk_release_fetch(Url("ok").c_str(), keys_.c_str());
  ASSERT_NE(release, nullptr) << fk_last_error();
  // The size told before is what the server sends.
  uint64_t told = 0, sent = 0;
  ASSERT_EQ(fk_release_download_size(release, dir_.c_str(), &told), FK_OK) << fk_last_error();
  ASSERT_EQ(fk_release_download(release, dir_.c_str(), downloads_.c_str(), nullptr, nullptr), FK_OK) << fk_last_error();
  EXPECT_EQ(Sent(Sha("file 0")), 0u) << "a file the directory holds was fetched";
  for (const auto& file : files) sent += Sent(Sha(file.second));
  EXPECT_EQ(told, sent);
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  ASSERT_EQ(fk_stage_release(update, release, downloads_.c_str(), "1.0"), FK_OK) << fk_last_error();
  ASSERT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  fk_end(update);
  ApplyUpdate(Manifest());
  EXPECT_EQ(Outcome(), FK_APPLIED);
  EXPECT_EQ(Content("data/999.txt"), "file 999");
  EXPECT_EQ(fk_release_download_size(release, dir_.c_str(), &told), FK_OK) << fk_last_error();
  EXPECT_EQ(told, 0u) << "nothing is left to fetch";
  EXPECT_EQ(fk_release_download_size(release, dir_.c_str(), nullptr), FK_BAD_ARGUMENT);
  fk_release_close(release);
}

// A version made from `from` by changing a few bytes in ten places.
std::string Changed(std::string from, char mark) {
  for (std::size_t at = from.size() / 20; at < from.size(); at += from.size() / 10) from.replace(at, 8, 8, mark);
  return from;
}

// A served form's line: "zst <file> <size> <sha256>" or "patch <from> <to> <size> <sha256>",
// its bytes written under its name in the folder.
struct Served {
  std::string name, line;
};
Served Serve(const std::string& folder, const std::string& name, const std::string& bytes, const std::string& start) {
  support::WriteFile(support::Join(folder, name), bytes);
  return Served{name, start + " " + std::to_string(bytes.size()) + " " + Sha(bytes) + "\n"};
}
Served Compressed(const std::string& folder, const std::string& file, const std::string& bytes) {
  return Serve(folder, Sha(file) + ".zst", bytes, "zst " + Sha(file));
}
Served Patch(const std::string& folder, const std::string& from, const std::string& to, const std::string& bytes) {
  return Serve(folder, Sha(from) + "-" + Sha(to) + ".patch", bytes, "patch " + Sha(from) + " " + Sha(to));
}
std::string Encode(const std::string& file, const std::string& base = "") {
  return tool::Encode(file.data(), file.size(), base.data(), base.size());
}

int LastProgress(void* context, uint64_t done, uint64_t total) {
  auto* last = static_cast<std::pair<uint64_t, uint64_t>*>(context);
  *last = {done, total};
  return 0;
}

// Lines of text, `count` of them, the `version`'s.
std::string TextLines(int count, const std::string& version) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + (i % 97 == 0 ? " of " + version : "") + "\n";
  return text;
}

// The C example's updates from a published release: it fetches and checks the list,
// tells what it needs and its size, downloads it through the kit and stages it; the
// finisher swaps it in and starts the new build. The file it holds already is not sent.
// The next release, published with patches from this one, after the user edited
// notes.txt: data.txt comes as its patch, notes.txt (no patch's base now) compressed.
TEST_F(FetchTest, TheCExampleFetchesDownloadsAndIsUpdatedTwice) {
  const std::string exe = InstallCExample();
  const std::string v2 = support::ReadFile(ExampleHelper("example_c_v2"));
  const std::string data2 = TextLines(3000, "2"), notes2 = TextLines(1000, "notes 2");
  ASSERT_NO_FATAL_FAILURE(
      Publish({{exe, v2}, {"data.txt", data2}, {"notes.txt", notes2}, {"same.txt", "the same in both"}}));
  support::CopyFile(support::HelperPath(kit::kFinisherName), support::Join(downloads_, kit::kFinisherName));
  const std::string log = Path("example.log");
  const std::string updated = "start v2 outcome=applied --updated";

  support::Process first = support::StartProcess(Path(exe), {"--fetch", Url("ok"), downloads_, "0"}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return ExampleLogged(updated); }, 60000)) << support::ReadFile(log);
  const std::size_t listed = v2.size() + data2.size() + notes2.size();
  EXPECT_TRUE(ExampleLogged("needed data.txt " + exe + " notes.txt (" + std::to_string(listed) + " bytes)"))
      << support::ReadFile(log);
  EXPECT_GE(support::WaitProcess(first, 20000), 0);
  EXPECT_EQ(Content("data.txt"), data2);
  EXPECT_EQ(support::ReadFile(Path(exe)), v2);
  EXPECT_EQ(Sent(Sha("the same in both")), 0u) << "a file the directory holds was fetched";
  ASSERT_NO_FATAL_FAILURE(StopCExample());

  Install("notes.txt", notes2 + "the user's own line\n");
  const std::string data3 = TextLines(3000, "3"), notes3 = TextLines(1000, "notes 3");
  const std::string out = support::Join(root_, folder_);
  const Served served[] = {Patch(out, data2, data3, Encode(data3, data2)), Compressed(out, data3, Encode(data3)),
                           Patch(out, notes2, notes3, Encode(notes3, notes2)), Compressed(out, notes3, Encode(notes3))};
  std::string lines;
  for (const Served& each : served) lines += each.line;
  ASSERT_NO_FATAL_FAILURE(Publish(
      {{exe, v2}, {"data.txt", data3}, {"notes.txt", notes3}, {"same.txt", "the same in both"}}, "3.0", lines));
  support::WriteFile(support::Join(root_, "requests.log"), "");
  support::WriteFile(log, "");
  support::Process second = support::StartProcess(Path(exe), {"--fetch", Url("ok"), downloads_, "0"}, dir_);
  ASSERT_TRUE(support::WaitFor([&] { return ExampleLogged(updated); }, 60000)) << support::ReadFile(log);
  const std::size_t fetched = Encode(data3, data2).size() + Encode(notes3).size();
  EXPECT_TRUE(ExampleLogged("needed data.txt notes.txt (" + std::to_string(fetched) + " bytes)"))
      << support::ReadFile(log);
  EXPECT_GE(support::WaitProcess(second, 20000), 0);
  EXPECT_EQ(Content("data.txt"), data3);
  EXPECT_EQ(Content("notes.txt"), notes3);
  const bool sent[] = {true, false, false, true};
  for (std::size_t i = 0; i < std::size(served); ++i) EXPECT_EQ(Sent(served[i].name) > 0, sent[i]) << served[i].name;
  EXPECT_EQ(Sent(Sha(data3)) + Sent(Sha(notes3)), 0u) << "a whole file was sent";
  ASSERT_NO_FATAL_FAILURE(StopCExample());
}

// Each file comes from its cheapest source: the patch from the version the directory
// holds; the compressed file where the directory holds a version no patch starts from,
// or one the user edited. What is told before and the last progress are the bytes sent,
// and a cut served file is resumed as a plain one is.
TEST_F(FetchTest, EachFileComesFromItsCheapestSourceAndIsTheListedFile) {
  const std::string app1 = Bytes(200000, 'a'), edited1 = Bytes(100000, 'b'), other1 = Bytes(80000, 'c');
  const std::string app2 = Changed(app1, '2'), edited2 = Changed(edited1, '2'), other2 = Changed(other1, '2');
  for (const char* faults : {"ok", "cut=40,busy=1"}) {
    SCOPED_TRACE(faults);
    folder_ = "release-" + std::to_string(++folders_);
    support::RemoveTree(downloads_);
    support::MakeDirectory(downloads_);
    Install("app.bin", app1);
    Install("edited.bin", edited1 + "the user's own line");
    Install("other.bin", Bytes(80000, 'z'));
    const std::string out = support::Join(root_, folder_);
    support::MakeDirectory(out);
    const Served served[] = {
        Patch(out, app1, app2, Encode(app2, app1)),       Patch(out, edited1, edited2, Encode(edited2, edited1)),
        Compressed(out, app2, Encode(app2)),              Compressed(out, edited2, Encode(edited2)),
        Compressed(out, other2, Encode(other2)),
    };
    std::string lines;
    for (const Served& each : served) lines += each.line;
    ASSERT_NO_FATAL_FAILURE(Publish({{"app.bin", app2}, {"edited.bin", edited2}, {"other.bin", other2}}, "2.0", lines));
    fk_release* release = fk_release_fetch(Url(faults).c_str(), keys_.c_str());
    ASSERT_NE(release, nullptr) << fk_last_error();
    uint64_t told = 0;
    ASSERT_EQ(fk_release_download_size(release, dir_.c_str(), &told), FK_OK) << fk_last_error();
    std::pair<uint64_t, uint64_t> last;
    ASSERT_EQ(fk_release_download(release, dir_.c_str(), downloads_.c_str(), LastProgress, &last), FK_OK)
        << fk_last_error();
    fk_release_close(release);
    EXPECT_TRUE(Downloaded("app.bin") == app2 && Downloaded("edited.bin") == edited2 && Downloaded("other.bin") == other2)
        << "not the listed files";
    EXPECT_EQ(support::ListDirectory(downloads_), (std::vector<std::string>{"app.bin", "edited.bin", "other.bin"}));
    // Sent: the patch of app.bin, and the compressed files of the other two.
    const unsigned long long expected[] = {Encode(app2, app1).size(), 0, 0, Encode(edited2).size(), Encode(other2).size()};
    unsigned long long sent = 0;
    for (std::size_t i = 0; i < std::size(served); ++i) {
      EXPECT_EQ(Sent(served[i].name) > 0, expected[i] > 0) << served[i].name;
      sent += Sent(served[i].name);
    }
    for (const std::string* plain : {&app2, &edited2, &other2}) EXPECT_EQ(Sent(Sha(*plain)), 0u) << "a whole file was sent";
    EXPECT_EQ(told, expected[0] + expected[3] + expected[4]);
    EXPECT_GE(sent, told);  // the cut answers' bytes come again
    EXPECT_EQ(last, std::make_pair(told, told)) << "the progress counts the bytes fetched";
    EXPECT_LT(told * 10, app2.size() + edited2.size() + other2.size());
  }
}

// A source that does not give the listed file gives way to the next, and the right
// bytes are downloaded: a patch or a compressed file served wrong, a signed one that
// makes other bytes, one whose frame says more bytes than listed (a bomb), one that is
// no frame.
TEST_F(FetchTest, ASourceThatDoesNotMakeTheListedFileGivesWayToTheNext) {
  const std::string v1 = Bytes(120000, 'p'), v2 = Changed(v1, '2');
  const std::string patch = Encode(v2, v1), compressed = Encode(v2);
  std::string bomb = Encode(v2 + std::string(100000, 'x'));
  struct Case {
    const char* what;
    bool held;                           // the directory holds v1
    std::string patch_served, patch_listed, compressed_served, compressed_listed;
    const char* from;                    // the name that gives the file: "patch", "zst" or "plain"
  } const cases[] = {
      {"a patch served wrong", true, "garbage", patch, compressed, compressed, "zst"},
      {"a signed patch of other bytes", true, Encode(v1, v2), Encode(v1, v2), compressed, compressed, "zst"},
      {"a patch and a compressed file served wrong", true, "garbage", patch, "garbage", compressed, "plain"},
      {"a compressed file of other bytes", false, "", "", Encode(v1), Encode(v1), "plain"},
      {"a bomb", false, "", "", bomb, bomb, "plain"},
      {"no frame", false, "", "", std::string(5000, 'n'), std::string(5000, 'n'), "plain"},
      {"the patch itself", true, patch, patch, compressed, compressed, "patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    folder_ = "release-" + std::to_string(++folders_);
    support::RemoveTree(downloads_);
    support::MakeDirectory(downloads_);
    Install("file.bin", c.held ? v1 : Bytes(1000, 'q'));
    const std::string out = support::Join(root_, folder_);
    support::MakeDirectory(out);
    std::string lines;
    const std::string patch_name = Sha(v1) + "-" + Sha(v2) + ".patch", compressed_name = Sha(v2) + ".zst";
    if (!c.patch_listed.empty()) {
      lines += Patch(out, v1, v2, c.patch_listed).line;
      support::WriteFile(support::Join(out, patch_name), c.patch_served);
    }
    lines += Compressed(out, v2, c.compressed_listed).line;
    support::WriteFile(support::Join(out, compressed_name), c.compressed_served);
    ASSERT_NO_FATAL_FAILURE(Publish({{"file.bin", v2}}, "2.0", lines));
    EXPECT_EQ(Download("ok"), FK_OK) << error_;
    EXPECT_TRUE(Downloaded("file.bin") == v2) << "not the listed file";
    EXPECT_EQ(support::ListDirectory(downloads_), (std::vector<std::string>{"file.bin"})) << "a served file is left";
    const std::string from = c.from;
    EXPECT_EQ(Sent(Sha(v2)) > 0, from == "plain");
    EXPECT_EQ(Sent(compressed_name) > 0, from != "patch" && (from == "zst" || !c.held || c.patch_served == "garbage"));
  }
}

// A frame is checked before a byte is written: its size must be the listed one, and it
// must be all there is; the output is exactly that size.
TEST_F(KitTest, ADecodedFileIsExactlyTheListedSize) {
  const std::string file = Bytes(50000, 'd'), base = Bytes(50000, 'e');
  struct Case {
    std::string encoded, base;
    unsigned long long size;
    const char* why;  // empty: decoded
  } const cases[] = {
      {Encode(file), "", file.size(), ""},
      {Encode(file, base), base, file.size(), ""},
      {Encode(file), "", file.size() - 1, "a frame of 50000 bytes where the list says 49999"},
      {Encode(file), "", file.size() + 1, "a frame of 50000 bytes where the list says 50001"},
      {Encode(file) + Encode(file), "", file.size(), "bytes after its frame"},
      {"not zstd at all", "", file.size(), "not a zstd frame"},
      {Encode(file, base), Bytes(50000, 'f'), file.size(), ""},  // another base: other bytes, told by the hash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    support::WriteFile(Path("served"), c.encoded);
    if (!c.base.empty()) support::WriteFile(Path("base"), c.base);
    std::string why;
    const std::string hash = kit::DecodeFile(Path("served"), c.base.empty() ? "" : Path("base"), Path("out"), c.size, why);
    if (*c.why) {
      EXPECT_EQ(hash, "");
      EXPECT_EQ(why, c.why);
      EXPECT_FALSE(support::Exists(Path("out"))) << "written before it was refused";
      continue;
    }
    if (hash.empty()) {  // another base: zstd's own check may refuse it, else the hash tells
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(hash, Sha(support::ReadFile(Path("out"))));
    EXPECT_EQ(hash == Sha(file), c.base.empty() || c.base == base);
    support::RemoveTree(Path("out"));
  }
}

// Which sources a needed file has, cheapest first, as a pure function.
TEST(FetchDecisions, TheSourcesOfAFile) {
  const std::string from(64, 'a'), to(64, 'b'), edited(64, 'e');
  const unsigned long long most = kit::kMostDecodedBytes;
  struct Case {
    std::string held;
    unsigned long long base_size, file_size, patch, compressed;  // 0: not served
    const char* sources;
  } const cases[] = {
      {from, 900, 1000, 0, 0, "file"},
      {from, 900, 1000, 50, 400, "patch zst file"},
      {"", 900, 1000, 50, 400, "zst file"},      // no known version held
      {edited, 900, 1000, 50, 400, "zst file"},  // a version that no patch starts from
      {from, 900, 1000, 500, 400, "zst patch file"},
      {from, 900, 1000, 50, 1000, "patch file"},  // not smaller than the file
      {from, 900, 1000, 1000, 1000, "file"},
      {from, most + 1, 1000, 50, 400, "zst file"},  // a base too large to map
      {from, 900, most + 1, 50, 400, "file"},       // a file too large to map
  };
  for (const Case& c : cases) {
    const kit::Release::File file{to, c.file_size, "f", false, ""};
    kit::ServedForms served;
    if (c.patch) served[from + "-" + to + ".patch"] = kit::Release::Encoded{std::string(64, '1'), c.patch};
    if (c.compressed) served[to + ".zst"] = kit::Release::Encoded{std::string(64, '2'), c.compressed};
    std::string text;
    for (const kit::Source& source : kit::SourcesOf(served, file, c.held, "base", c.base_size)) {
      text += text.empty() ? "" : " ";
      text += !source.decoded ? "file" : source.base.empty() ? "zst" : "patch";
      if (source.decoded && !source.base.empty()) {
        EXPECT_EQ(source.name, from + "-" + to + ".patch");
      }
    }
    EXPECT_EQ(text, c.sources) << c.held.substr(0, 1) << " " << c.base_size << " " << c.file_size << " " << c.patch
                               << " " << c.compressed;
  }
}

// The decisions, as pure functions: where a redirect leads, which statuses are tried
// again, the pauses between tries.
TEST(FetchDecisions, RedirectsStatusesAndPauses) {
  struct Case {
    const char *from, *location, *to;
  } const cases[] = {
      {"https://a.example/x/y/release.list", "https://b.example/z", "https://b.example/z"},
      {"https://a.example/x/y/release.list", "//cdn.example/q", "https://cdn.example/q"},
      {"https://a.example:8443/x/y/release.list", "/root/f", "https://a.example:8443/root/f"},
      {"https://a.example/x/y/release.list", "other/f", "https://a.example/x/y/other/f"},
      {"http://a.example/x/f", "https://a.example/x/f", "https://a.example/x/f"},  // up to https: taken
      {"https://a.example/x/f", "http://a.example/x/f", ""},                       // down to http: refused
      {"https://a.example/x/f", "//", "https:"},
      {"https://a.example/x/f", "ftp://a.example/f", ""},
      {"https://a.example/x/f", "file:///etc/passwd", ""},
      {"https://a.example/x/f", "", ""},
      {"https://a.example/x/f", "a b", ""},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::string to = kit::RedirectTarget(c.from, c.location, why);
    if (std::string(c.to) == "https:") continue;  // an odd Location: whatever it gives, it stays https
    EXPECT_EQ(to, c.to) << c.from << " -> " << c.location;
    if (to.empty()) {
      EXPECT_FALSE(why.empty()) << c.location;
    }
  }
  std::string why;
  EXPECT_NE(kit::RedirectTarget("https://a.example/x", "//", why).rfind("https://", 0), std::string::npos);
  for (int status : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(kit::IsRetriedStatus(status)) << status;
  for (int status : {200, 206, 301, 400, 401, 403, 404, 416, 501}) EXPECT_FALSE(kit::IsRetriedStatus(status)) << status;
  const kit::FetchTimes saved = kit::fetch_times;
  kit::fetch_times = kit::FetchTimes();
  EXPECT_EQ(kit::RetryPause(1, -1), 1000u);
  EXPECT_EQ(kit::RetryPause(2, -1), 2000u);
  EXPECT_EQ(kit::RetryPause(4, -1), 8000u);
  EXPECT_EQ(kit::RetryPause(9, -1), 8000u);
  EXPECT_EQ(kit::RetryPause(1, 7), 7000u) << "Retry-After";
  EXPECT_EQ(kit::RetryPause(1, 3600), 60000u) << "Retry-After past its bound";
  kit::fetch_times = saved;
  for (const char* url : {"https://a.example/x/", "http://127.0.0.1:8080/"}) EXPECT_TRUE(kit::IsFolderAddress(url)) << url;
  for (const char* url : {"https://a.example/x", "ftp://a.example/", "https:///", "https://a.example/?q/", "https://a b/"})
    EXPECT_FALSE(kit::IsFolderAddress(url)) << url;
}

}  // namespace
