// The finisher's window, on a display (Xvfb under Wine): a run held by another
// process's file shows it within 2 s, titled with the application's name and saying
// which file it waits for, and it is gone before the application starts again; a short
// run, and a run without the name, show none. Read through FindWindowW and
// GetWindowTextW, as another program sees it.
#include <windows.h>
#include <commctrl.h>
#undef CopyFile  // the system's macro, not support::CopyFile

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "kit_fixture.h"
#include "kit/release.h"

namespace {

using namespace kit_test;

constexpr const wchar_t* kClass = L"FinisherStatus";

std::string Utf8Of(const wchar_t* text) {
  char buffer[2048];
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
  return std::string(buffer, n > 0 ? size_t(n - 1) : 0);
}

// The finisher's window, visible; null while there is none.
HWND ShownWindow() {
  const HWND window = FindWindowW(kClass, nullptr);
  return window && IsWindowVisible(window) ? window : nullptr;
}

std::string TitleOf(HWND window) {
  wchar_t text[512] = L"";
  GetWindowTextW(window, text, 512);
  return Utf8Of(text);
}

BOOL CALLBACK CountShown(HWND window, LPARAM count) {
  wchar_t name[64] = L"";
  GetClassNameW(window, name, 64);
  if (lstrcmpW(name, kClass) == 0 && IsWindowVisible(window)) ++*reinterpret_cast<int*>(count);
  return TRUE;
}

// How many of the finisher's windows are visible now.
int ShownWindows() {
  int n = 0;
  EnumWindows(CountShown, reinterpret_cast<LPARAM>(&n));
  return n;
}

// The window's line: its static control's text.
std::string LineOf(HWND window) {
  const HWND line = FindWindowExW(window, nullptr, L"Static", nullptr);
  wchar_t text[1024] = L"";
  if (line) GetWindowTextW(line, text, 1024);
  return Utf8Of(text);
}

HWND BarOf(HWND window) { return FindWindowExW(window, nullptr, L"msctls_progress32", nullptr); }

// A PNG of the window as the screen shows it (stored deflate blocks: no compressor
// needed), for the documentation.
void WriteScreenshot(HWND window, const std::string& path) {
  RECT r;
  if (!GetWindowRect(window, &r)) return;
  const int width = r.right - r.left, height = r.bottom - r.top;
  const HDC screen = GetDC(nullptr), memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  std::string raw;  // each row: filter 0, then RGB
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    const unsigned char* row = static_cast<unsigned char*>(bits) + std::size_t(y) * width * 4;
    for (int x = 0; x < width; ++x) raw += char(row[x * 4 + 2]), raw += char(row[x * 4 + 1]), raw += char(row[x * 4]);
  }
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto crc = [](const std::string& data) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
      c ^= byte;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto chunk = [&](const char* type, const std::string& data) {
    const std::string body = type + data;
    return be32(uint32_t(data.size())) + body + be32(crc(body));
  };
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) a = (a + byte) % 65521, b = (b + a) % 65521;
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z += char(at + n >= raw.size() ? 1 : 0);
    z += char(n & 0xFF), z += char(n >> 8), z += char(~n & 0xFF), z += char((~n >> 8) & 0xFF);
    z += raw.substr(at, n);
  }
  z += be32((b << 16) | a);
  const std::string header = be32(uint32_t(width)) + be32(uint32_t(height)) + std::string("\x08\x02\x00\x00\x00", 5);
  std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", z) +
                                               chunk("IEND", "");
}

class WindowTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    support::CopyFile(support::HelperPath("standin_app.exe"), Path("app.exe"));
    Install("data.txt", "old data");
  }
  void StartApplication() {
    app_ = support::StartProcess(Path("app.exe"), {}, dir_);
    ASSERT_TRUE(support::WaitFor([&] { return Starts() == 1; }, 20000));
  }
  // Stages data.txt and hands the update to the finisher, with `display` as the
  // application's name where it is not empty; `before` runs just before the finisher starts.
  void StartUpdate(const std::string& display, const std::function<void()>& before = [] {}) {
    fk_update* update = fk_begin(dir_.c_str());
    ASSERT_NE(update, nullptr) << fk_last_error();
    EXPECT_EQ(fk_stage_memory(update, Path("data.txt").c_str(), "new data", 8), FK_OK) << fk_last_error();
    EXPECT_EQ(fk_place_finisher(update, support::HelperPath("finisher.exe").c_str()), FK_OK) << fk_last_error();
    if (!display.empty()) {
      EXPECT_EQ(fk_set_display_name(update, display.c_str()), FK_OK) << fk_last_error();
    }
    EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
    before();
    EXPECT_EQ(fk_start_finisher(update, "app.exe", uint32_t(app_.pid)), FK_OK) << fk_last_error();
    fk_end(update);
  }
  int LastPid() const { return LastStartIn(Path("app.exe.starts")); }
  int Starts() const { return StartsIn(Path("app.exe.starts")); }
  // Watches the run to the application's next start: whether a window was shown, the
  // most shown at once, and whether one was still there when the application started again.
  struct Seen {
    bool shown = false, shown_at_restart = false;
    int most = 0;
  };
  Seen WatchToRestart() {
    Seen seen;
    support::WaitFor([&] {
      const bool window = ShownWindow() != nullptr;  // looked at first: then the start
      seen.shown |= window;
      seen.most = std::max({seen.most, ShownWindows(), window ? 1 : 0});
      if (Starts() < 2) return false;
      seen.shown_at_restart = window;
      return true;
    }, 60000);
    return seen;
  }
  void TearDown() override {
    // The run ends with the application's start, which would outlive the test: waited
    // for, then stopped.
    support::WaitFor([&] { return !support::Exists(Path("finisher.exe")) && Starts() != 1; }, 60000);
    support::WriteFile(Path("stop-standin"), "");
    support::WaitProcess(app_, 10000);
    const int last = LastPid();
    support::WaitFor([&] { return last <= 0 || !support::ProcessAlive(last); }, 10000);
    KitTest::TearDown();
  }
  support::Process app_;
};

TEST_F(WindowTest, ALongRunShowsWhatItWaitsForAndClosesBeforeTheRestart) {
  StartApplication();
  // Held, as an indexer holds a file, from just before the finisher's start (a Wine
  // process takes a second to start): about 5 s of its run.
  std::unique_ptr<support::HeldFile> held;
  const std::string name = "Приложение";
  StartUpdate(name, [&] { held.reset(new support::HeldFile(Path("data.txt"), 6000, support::Sharing::kReadWrite)); });
  const auto started = std::chrono::steady_clock::now();
  HWND window = nullptr;
  ASSERT_TRUE(support::WaitFor([&] { return (window = ShownWindow()) != nullptr; }, 2000)) << "no window within 2 s";
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << "shown at once";
  EXPECT_EQ(TitleOf(window), name);
  std::string line;
  EXPECT_TRUE(support::WaitFor([&] { return (line = LineOf(window)).find("data.txt") != std::string::npos; }, 3000))
      << line;
  EXPECT_EQ(line.rfind("Waiting for data.txt, which ", 0), 0u) << line;
  EXPECT_TRUE(IsWindowVisible(BarOf(window)) && (GetWindowLongW(BarOf(window), GWL_STYLE) & PBS_MARQUEE))
      << "no marquee while the run waits, with no progress to show";
  WriteScreenshot(window, support::HelperPath("finisher-window.png"));
  const Seen seen = WatchToRestart();
  EXPECT_FALSE(seen.shown_at_restart) << "the window was there when the application started again";
  EXPECT_EQ(Starts(), 2);
  EXPECT_EQ(Content("data.txt"), "new data");
}

// A per-machine update (a directory made one to elevate for; the elevated run is a
// plain start under Wine): the user's finisher shows its window until the elevated run
// runs, which shows its own, titled with the same name, while it waits for a held file.
// One window at a time, none when the application starts again.
TEST_F(WindowTest, APerMachineRunShowsTheElevatedRunsWindowWhileItWaits) {
  std::string secret, open, signature, error;
  ASSERT_TRUE(os::MakeP256Key(secret, open, error)) << error;
  const std::string home = support::MakeTempDirectory("window-home"), server = support::MakeTempDirectory("window-server");
  SetVariable("LOCALAPPDATA", home);
  SetVariable("FINISHER_TEST_UNWRITABLE", dir_);
  support::CopyFile(support::HelperPath("finisher.exe"), Path("finisher.exe"));
  Install("finisher.keys", "application Window App\n" + open);
  const std::string list = "finisher release 1\nversion 2.0.0\napplication Window App\n" + FileLine("data.txt", "new data");
  ASSERT_TRUE(os::SignP256(secret, kit::Digest(list), signature, error)) << error;
  support::WriteFile(support::Join(server, "release.list"), list);
  support::WriteFile(support::Join(server, "release.sig"), signature);
  support::MakeDirectory(support::Join(server, "files"));
  support::WriteFile(support::Join(server, "files/data.txt"), "new data");
  StartApplication();
  fk_update* update = fk_begin(dir_.c_str());
  ASSERT_NE(update, nullptr) << fk_last_error();
  fk_release* release = fk_release_open(support::Join(server, "release.list").c_str(),
                                        support::Join(server, "release.sig").c_str(), Path("finisher.keys").c_str());
  ASSERT_NE(release, nullptr) << fk_last_error();
  EXPECT_EQ(fk_stage_release(update, release, support::Join(server, "files").c_str(), "1.0"), FK_OK) << fk_last_error();
  fk_release_close(release);
  const std::string name = "Приложение";
  EXPECT_EQ(fk_set_display_name(update, name.c_str()), FK_OK);
  EXPECT_EQ(fk_commit(update), FK_OK) << fk_last_error();
  // Held from just before the start: about 8 s, most of them the elevated run's.
  support::HeldFile held(Path("data.txt"), 8000, support::Sharing::kReadWrite);
  EXPECT_EQ(fk_start_finisher(update, "app.exe", uint32_t(app_.pid)), FK_OK) << fk_last_error();
  fk_end(update);
  int most = 0;
  std::string line, title;
  EXPECT_TRUE(support::WaitFor([&] {
    const HWND window = ShownWindow();
    // Counted after the look: a window that appeared between the two still counts.
    most = std::max({most, ShownWindows(), window ? 1 : 0});
    if (window) line = LineOf(window), title = TitleOf(window);
    return line.rfind("Waiting for data.txt, which ", 0) == 0;
  }, 10000)) << line;
  EXPECT_EQ(title, name);
  const Seen seen = WatchToRestart();
  most = std::max(most, seen.most);
  EXPECT_EQ(most, 1) << "more than one window at once";
  EXPECT_FALSE(seen.shown_at_restart) << "the window was there when the application started again";
  EXPECT_EQ(Content("data.txt"), "new data");
  SetVariable("FINISHER_TEST_UNWRITABLE", "");
  SetVariable("LOCALAPPDATA", "");
  support::RemoveTree(Path("finisher.exe"));  // the installed finisher stays: the test's end waits for its going
  support::RemoveTree(home);
  support::RemoveTree(server);
}

TEST_F(WindowTest, AShortRunOrOneWithoutTheNameShowsNoWindow) {
  for (const char* display : {"Short", ""}) {
    SCOPED_TRACE(display);
    StartApplication();
    StartUpdate(display);
    const Seen seen = WatchToRestart();
    EXPECT_FALSE(seen.shown);
    EXPECT_EQ(Content("data.txt"), "new data");
    const int restarted = LastPid();
    support::WriteFile(Path("stop-standin"), "");
    EXPECT_TRUE(support::WaitFor([&] { return !support::ProcessAlive(restarted); }, 10000));
    support::RemoveTree(Path("stop-standin"));
    support::RemoveTree(Path("app.exe.starts"));
    EXPECT_EQ(fk_confirm(dir_.c_str()), FK_OK) << fk_last_error();
    Install("data.txt", "old data");
  }
}

// The window of this process, as the finisher's run drives it: a shutdown is held only
// while the run swaps, and the window asked then is shown at once, however short the
// run so far (the system ends a program whose windows are all hidden); the bar runs as
// a marquee while the run waits, and shows the progress while it swaps. At the session's end the window returns only once the
// run has come to its next step, where it then waits to be ended.
TEST(StatusWindow, HoldsAShutdownOnlyWhileItSwapsShownAndStopsTheRunAtTheSessionsEnd) {
  os::OpenStatusWindow("Приложение", 60000);  // not shown by its timer within the test
  HWND window = nullptr;
  ASSERT_TRUE(support::WaitFor([&] { return (window = FindWindowW(kClass, nullptr)) != nullptr; }, 5000));
  os::SetStatus("Waiting for data.txt, which another program has open", 0, 0, false);
  support::SleepMs(300);
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE) << "a shutdown held before any swap";
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(GetWindowLongW(BarOf(window), GWL_STYLE) & PBS_MARQUEE) << "no marquee while the run waits";

  os::SetStatus("Replacing files: 1 of 2", 1, 2, true);
  support::SleepMs(300);
  EXPECT_FALSE(IsWindowVisible(window)) << "shown before its delay";
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), FALSE) << "a swap let the shutdown go";
  EXPECT_TRUE(IsWindowVisible(window)) << "a shutdown held by a hidden window, which the system ends";
  EXPECT_TRUE(IsWindowVisible(BarOf(window)));
  EXPECT_FALSE(GetWindowLongW(BarOf(window), GWL_STYLE) & PBS_MARQUEE) << "a marquee with progress to show";
  EXPECT_EQ(SendMessageW(BarOf(window), PBM_GETPOS, 0, 0), 1);
  EXPECT_EQ(LineOf(window), "Replacing files: 1 of 2");
  support::SleepMs(300);  // drawn
  WriteScreenshot(window, support::HelperPath("finisher-window-swapping.png"));

  // A DPI change told by another program, with a DPI of its own and a pointer of its own
  // (here to a rectangle of no monitor): laid out at the window's true DPI (Wine's 96).
  RECT told = {0, 0, 5000, 5000};
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(960, 960), reinterpret_cast<LPARAM>(&told));
  RECT client = {};
  EXPECT_TRUE(GetClientRect(window, &client));
  EXPECT_EQ(client.right - client.left, os::StatusLayoutFor(96).width);
  RECT line = {};
  EXPECT_TRUE(GetClientRect(FindWindowExW(window, nullptr, L"Static", nullptr), &line));
  EXPECT_EQ(line.right - line.left, os::StatusLayoutFor(96).inner) << "laid out at the message's DPI";

  // The session ends: the message returns once the run reaches its next step, where it stays.
  std::atomic<bool> returned(false);
  const auto stepped = std::make_shared<std::atomic<bool>>(false);  // outlives the test: the run goes on later
  std::thread session([&] {
    SendMessageW(window, WM_ENDSESSION, TRUE, 0);
    returned = true;
  });
  support::SleepMs(500);
  EXPECT_FALSE(returned) << "the session's end did not wait for the swap under way";
  std::thread run([stepped] {
    os::SetStatus("Replacing files: 2 of 2", 2, 2, true);  // waits there to be ended
    *stepped = true;
  });
  EXPECT_TRUE(support::WaitFor([&] { return returned.load(); }, 5000)) << "the run's next step did not let it go";
  EXPECT_FALSE(*stepped) << "the run went on after the session's end";
  session.join();
  run.detach();  // it goes on after its wait, as a run the system did not end
  os::CloseStatusWindow();  // gone before any other test looks for a window
  EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);
}

}  // namespace
