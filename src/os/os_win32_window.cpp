// The status window of a long run: its own thread, so that the run never waits for
// the window, nor the window for the run. Plain arrays, no C++ objects: this file is
// built without exception tables, which keeps the finisher within its size.
#include <windows.h>
#include <commctrl.h>

#include <cstring>
#include <string>

#include "os/os.h"
#include "os/win32.h"

namespace os {

namespace {

// The progress bar's class when the window is made: of version 6 where the manifest's
// assembly is there, else the system directory's.
template <typename... Arguments>
BOOL InitCommonControlsEx(Arguments... arguments) {
  static const auto call = win32::SystemFunction<decltype(&::InitCommonControlsEx)>(
      L"comctl32.dll", "InitCommonControlsEx", win32::AssemblyLibrary);
  return call ? call(arguments...) : FALSE;
}

// Whether the common controls are of version 6, whose bar runs as a marquee: the
// manifest's assembly redirects comctl32.dll where the system has it. (Its DllGetVersion
// is no witness: Wine's version 6 says 5.)
bool CommonControls6() {
  ACTCTX_SECTION_KEYED_DATA data = {};
  data.cbSize = sizeof data;
  return FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, L"comctl32.dll", &data);
}

constexpr UINT kUpdate = WM_APP, kClose = WM_APP + 1;
constexpr UINT_PTR kShowTimer = 1;
// How long a run stopped for the session's end waits to be ended before it goes on.
constexpr DWORD kParkMs = 30000;

// What the run tells, handed to the window's thread under the lock; zero at the start.
struct Status {
  CRITICAL_SECTION lock;
  wchar_t title[256], text[512], shown[512];
  unsigned done, total;
  bool hold_shutdown;
  unsigned delay_ms;
  HWND window, line, bar;
  HANDLE thread, ready;
  HFONT font;
  bool holding;  // a shutdown block reason is set
  bool marquee;  // the bar can run as a marquee while the run waits
  // The session ends: the run stops at its next step (`parked` set once it has), so
  // that no swap or put-back is cut in two when the system ends the process.
  bool ending;
  HANDLE parked;
};

Status* status = nullptr;  // once opened

int Scaled(int size, int dpi) { return MulDiv(size, dpi, 96); }

HMODULE User32() { return GetModuleHandleW(L"user32.dll"); }

// The DPI the window is drawn at: its monitor's (Windows 10 1607 and later), else the
// system's.
int DpiOf(HWND window) {
  using ForWindow = UINT(WINAPI*)(HWND);
  const auto for_window = reinterpret_cast<ForWindow>(reinterpret_cast<void*>(GetProcAddress(User32(), "GetDpiForWindow")));
  const int dpi = window && for_window ? int(for_window(window)) : 0;
  if (dpi > 0) return dpi;
  const HDC screen = GetDC(nullptr);
  const int system = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return system > 0 ? system : 96;
}

// The message font at `dpi`: the system's metrics for that DPI where the system gives
// them, else its own scaled from the system's DPI.
HFONT FontFor(int dpi) {
  using ForDpi = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
  const auto for_dpi =
      reinterpret_cast<ForDpi>(reinterpret_cast<void*>(GetProcAddress(User32(), "SystemParametersInfoForDpi")));
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof metrics;
  if (for_dpi ? !for_dpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, UINT(dpi))
              : !SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    return nullptr;
  if (!for_dpi) metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, dpi, DpiOf(nullptr));
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_BORDER, kExtended = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;

// The window's outer size for its client area at `dpi`, the frame drawn at that DPI
// where the system can tell (Windows 10 1607 and later).
SIZE FrameFor(int dpi) {
  using ForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  const auto for_dpi =
      reinterpret_cast<ForDpi>(reinterpret_cast<void*>(GetProcAddress(User32(), "AdjustWindowRectExForDpi")));
  const StatusLayout at = StatusLayoutFor(dpi);
  RECT frame = {0, 0, at.width, at.height};
  if (!for_dpi || !for_dpi(&frame, kStyle, FALSE, kExtended, UINT(dpi))) AdjustWindowRectEx(&frame, kStyle, FALSE, kExtended);
  return SIZE{frame.right - frame.left, frame.bottom - frame.top};
}

// The line and the bar at `dpi`, and the font drawn at it.
void LayOut(int dpi) {
  const StatusLayout at = StatusLayoutFor(dpi);
  MoveWindow(status->line, at.margin, at.margin, at.inner, at.line_height, TRUE);
  MoveWindow(status->bar, at.margin, at.bar_top, at.inner, at.bar_height, TRUE);
  const HFONT font = FontFor(dpi);
  if (!font) return;
  SendMessageW(status->line, WM_SETFONT, WPARAM(font), TRUE);
  if (status->font) DeleteObject(status->font);
  status->font = font;
}

// `text` as UTF-16 in `out`, cut to fit.
template <std::size_t N>
void Convert(const std::string& text, wchar_t (&out)[N]) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out, int(N - 1));
  out[n > 0 ? n : 0] = L'\0';
}

// Shutdown is asked to wait by the window, in its own thread, as the system requires,
// with the run's line as the reason (a call again gives the reason anew).
void HoldShutdown(bool hold, const wchar_t* reason) {
  using Create = BOOL(WINAPI*)(HWND, LPCWSTR);
  using Destroy = BOOL(WINAPI*)(HWND);
  const HMODULE user32 = User32();
  if (!user32 || (!hold && !status->holding)) return;
  if (hold) {
    const auto create =
        reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(user32, "ShutdownBlockReasonCreate")));
    status->holding = create && create(status->window, reason);
  } else {
    const auto destroy =
        reinterpret_cast<Destroy>(reinterpret_cast<void*>(GetProcAddress(user32, "ShutdownBlockReasonDestroy")));
    if (destroy) destroy(status->window);
    status->holding = false;
  }
}

// The run's line, announced to a screen reader when it changes; the bar only while
// there is progress to show (a wait has none: an empty bar would say nothing moves); the
// shutdown held only by a window that is shown, since the system ends a program whose
// windows are all hidden whatever it asks.
void Refresh() {
  wchar_t text[512];
  EnterCriticalSection(&status->lock);
  std::memcpy(text, status->text, sizeof text);
  const unsigned done = status->done, total = status->total;
  const bool hold = status->hold_shutdown;
  LeaveCriticalSection(&status->lock);
  if (lstrcmpW(text, status->shown) != 0) {
    SetWindowTextW(status->line, text);
    std::memcpy(status->shown, text, sizeof text);
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, status->line, OBJID_CLIENT, CHILDID_SELF);
  }
  // While the run waits there is no progress to show: a marquee, or no bar at all.
  const bool waiting = total == 0;
  const LONG_PTR style = GetWindowLongPtrW(status->bar, GWL_STYLE);
  if (status->marquee && waiting != ((style & PBS_MARQUEE) != 0)) {
    SetWindowLongPtrW(status->bar, GWL_STYLE, waiting ? style | PBS_MARQUEE : style & ~LONG_PTR(PBS_MARQUEE));
    SendMessageW(status->bar, PBM_SETMARQUEE, waiting, 30);
  }
  if (!waiting) {
    SendMessageW(status->bar, PBM_SETRANGE32, 0, LPARAM(total));
    SendMessageW(status->bar, PBM_SETPOS, WPARAM(done), 0);
  }
  ShowWindow(status->bar, !waiting || status->marquee ? SW_SHOWNA : SW_HIDE);
  HoldShutdown(hold && IsWindowVisible(status->window), text);  // the copy: the run may be writing the next line
}

// Whether the run asks a shutdown to wait now; then the window is shown, with the reason.
bool HoldsShutdown() {
  EnterCriticalSection(&status->lock);
  const bool hold = status->hold_shutdown;
  LeaveCriticalSection(&status->lock);
  if (hold) {
    ShowWindow(status->window, SW_SHOWNOACTIVATE);
    Refresh();
  }
  return hold;
}

// The session ends: the run is stopped at its next step, waited for a little (the
// system ends the process soon after this returns).
void AwaitStepEnd() {
  EnterCriticalSection(&status->lock);
  if (status->parked) ResetEvent(status->parked);  // a park of an earlier message is over
  status->ending = true;
  LeaveCriticalSection(&status->lock);
  if (status->parked) WaitForSingleObject(status->parked, 4000);
}

// The window sized for `dpi` where it stands, its line and bar laid out at it.
void ResizeFor(int dpi) {
  const SIZE size = FrameFor(dpi);
  SetWindowPos(status->window, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  LayOut(dpi);
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_TIMER:  // at each tick after the delay: a window shown already stays as it is
      if (!IsWindowVisible(window)) {
        ShowWindow(window, SW_SHOWNOACTIVATE);
        Refresh();  // a shutdown held from now on
      }
      return 0;
    case kUpdate: Refresh(); return 0;
    case kClose:
      HoldShutdown(false, nullptr);
      DestroyWindow(window);
      return 0;
    case WM_CLOSE: return 0;  // no way to close it but the run's end
    case WM_QUERYENDSESSION: return HoldsShutdown() ? FALSE : TRUE;
    case WM_ENDSESSION:
      if (w) AwaitStepEnd();
      return 0;
    case WM_DPICHANGED:  // moved to a monitor of another DPI: sized and laid out for it
      // At the DPI the system gives for the window, not the message's DPI and rectangle:
      // any program of the desktop may send the message, its pointer one of its own.
      ResizeFor(DpiOf(window));
      return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

// Made hidden at once (a shutdown reason needs a window), shown once the delay is over.
bool MakeWindow() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  status->marquee = CommonControls6();
  WNDCLASSW type = {};
  type.lpfnWndProc = WindowProcedure;
  type.hInstance = instance;
  type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  type.lpszClassName = L"FinisherStatus";
  if (!RegisterClassW(&type)) return false;
  // Made at the system's DPI, then laid out at its monitor's.
  const int dpi = DpiOf(nullptr);
  const SIZE size = FrameFor(dpi);
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  status->window = CreateWindowExW(kExtended, type.lpszClassName, status->title, kStyle,
                                   work.left + (work.right - work.left - size.cx) / 2,
                                   work.top + (work.bottom - work.top - size.cy) / 2, size.cx, size.cy, nullptr,
                                   nullptr, instance, nullptr);
  if (!status->window) return false;
  status->line = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_ENDELLIPSIS, 0, 0, 0, 0,
                                 status->window, nullptr, instance, nullptr);
  status->bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD, 0, 0, 0, 0, status->window, nullptr, instance,
                                nullptr);
  ResizeFor(DpiOf(status->window));  // on a monitor of another DPI than the system's: its size there
  Refresh();
  SetTimer(status->window, kShowTimer, status->delay_ms, nullptr);
  return true;
}

DWORD WINAPI RunWindow(void*) {
  const bool made = MakeWindow();
  SetEvent(status->ready);
  if (!made) return 0;  // no desktop: the run goes on without
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);  // no keys to translate
  return 0;
}

}  // namespace

StatusLayout StatusLayoutFor(int dpi) {
  const int margin = Scaled(16, dpi), width = Scaled(420, dpi);
  return StatusLayout{width, Scaled(84, dpi), margin, width - 2 * margin, Scaled(20, dpi), margin + Scaled(28, dpi),
                      Scaled(18, dpi)};
}

void OpenStatusWindow(const std::string& title, unsigned delay_ms) {
  if (status) return;
  status = new Status();
  InitializeCriticalSection(&status->lock);
  Convert(title, status->title);
  status->text[0] = L'\0';
  status->delay_ms = delay_ms;
  status->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  status->parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  status->thread = CreateThread(nullptr, 0, RunWindow, nullptr, 0, nullptr);
  // The window exists (or will not) before the run tells anything.
  if (status->thread && status->ready) WaitForSingleObject(status->ready, 5000);
}

void SetStatus(const std::string& text, unsigned done, unsigned total, bool hold_shutdown) {
  if (!status || !status->window) return;
  EnterCriticalSection(&status->lock);
  if (status->ending) {
    // The session ends: no step starts, and the system ends the process. Any program of
    // the desktop may send the message, so the run goes on if it is still there later.
    status->ending = false;
    LeaveCriticalSection(&status->lock);
    SetEvent(status->parked);
    Sleep(kParkMs);
    EnterCriticalSection(&status->lock);
  }
  Convert(text, status->text);
  status->done = done, status->total = total;
  status->hold_shutdown = hold_shutdown;
  LeaveCriticalSection(&status->lock);
  PostMessageW(status->window, kUpdate, 0, 0);
}

void CloseStatusWindow() {
  if (!status || !status->thread) return;
  if (status->parked) SetEvent(status->parked);  // the run is at its end: nothing is cut in two
  if (status->window) PostMessageW(status->window, kClose, 0, 0);
  WaitForSingleObject(status->thread, 5000);  // gone before the program starts again
}

}  // namespace os
