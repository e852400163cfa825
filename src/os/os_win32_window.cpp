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

// The progress bar's class, from the system directory when the window is made.
FINISHER_SYSTEM_WRAPPER(L"comctl32.dll", InitCommonControlsEx, FALSE)

constexpr UINT kUpdate = WM_APP, kClose = WM_APP + 1;
constexpr UINT_PTR kShowTimer = 1;

// What the run tells, handed to the window's thread under the lock; zero at the start.
struct Status {
  CRITICAL_SECTION lock;
  wchar_t title[256], text[512];
  unsigned done, total;
  bool hold_shutdown;
  unsigned delay_ms;
  HWND window, line, bar;
  HANDLE thread, ready;
  HFONT font;
  bool holding;  // a shutdown block reason is set
};

Status* status = nullptr;  // once opened

int Scaled(int size, int dpi) { return MulDiv(size, dpi, 96); }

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
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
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

void Refresh() {
  wchar_t text[512];
  EnterCriticalSection(&status->lock);
  std::memcpy(text, status->text, sizeof text);
  const unsigned done = status->done, total = status->total;
  const bool hold = status->hold_shutdown;
  LeaveCriticalSection(&status->lock);
  SetWindowTextW(status->line, text);
  SendMessageW(status->bar, PBM_SETRANGE32, 0, LPARAM(total ? total : 1));
  SendMessageW(status->bar, PBM_SETPOS, WPARAM(done), 0);
  HoldShutdown(hold, text);  // the copy: the run may be writing the next line
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_TIMER:  // at each tick after the delay: a window shown already stays as it is
      ShowWindow(window, SW_SHOWNOACTIVATE);
      return 0;
    case kUpdate: Refresh(); return 0;
    case kClose:
      HoldShutdown(false, nullptr);
      DestroyWindow(window);
      return 0;
    case WM_CLOSE: return 0;  // no way to close it but the run's end
    case WM_QUERYENDSESSION: return status->holding ? FALSE : TRUE;
    case WM_DESTROY: PostQuitMessage(0); return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

// Made hidden at once (a shutdown reason needs a window), shown once the delay is over.
bool MakeWindow() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  WNDCLASSW type = {};
  type.lpfnWndProc = WindowProcedure;
  type.hInstance = instance;
  type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  type.lpszClassName = L"FinisherStatus";
  if (!RegisterClassW(&type)) return false;
  // The system's DPI where the system tells it (Windows 10 1607 and later): the window
  // is drawn at it.
  using GetDpi = UINT(WINAPI*)();
  const auto get_dpi = reinterpret_cast<GetDpi>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
  const int dpi = get_dpi ? int(get_dpi()) : 96;
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    status->font = CreateFontIndirectW(&metrics.lfMessageFont);
  const DWORD style = WS_POPUP | WS_CAPTION | WS_BORDER, extended = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;
  RECT frame = {0, 0, Scaled(420, dpi), Scaled(84, dpi)};
  AdjustWindowRectEx(&frame, style, FALSE, extended);
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  status->window = CreateWindowExW(extended, type.lpszClassName, status->title, style,
                                   work.left + (work.right - work.left - width) / 2,
                                   work.top + (work.bottom - work.top - height) / 2, width, height, nullptr, nullptr,
                                   instance, nullptr);
  if (!status->window) return false;
  const int margin = Scaled(16, dpi), inner = Scaled(420, dpi) - 2 * margin;
  status->line = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_ENDELLIPSIS, margin, margin,
                                 inner, Scaled(20, dpi), status->window, nullptr, instance, nullptr);
  status->bar = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, margin, margin + Scaled(28, dpi), inner,
                                Scaled(18, dpi), status->window, nullptr, instance, nullptr);
  if (status->font) SendMessageW(status->line, WM_SETFONT, WPARAM(status->font), TRUE);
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

void OpenStatusWindow(const std::string& title, unsigned delay_ms) {
  if (status) return;
  status = new Status();
  InitializeCriticalSection(&status->lock);
  Convert(title, status->title);
  status->text[0] = L'\0';
  status->delay_ms = delay_ms;
  status->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  status->thread = CreateThread(nullptr, 0, RunWindow, nullptr, 0, nullptr);
  // The window exists (or will not) before the run tells anything.
  if (status->thread && status->ready) WaitForSingleObject(status->ready, 5000);
}

void SetStatus(const std::string& text, unsigned done, unsigned total, bool hold_shutdown) {
  if (!status || !status->window) return;
  EnterCriticalSection(&status->lock);
  Convert(text, status->text);
  status->done = done, status->total = total;
  status->hold_shutdown = hold_shutdown;
  LeaveCriticalSection(&status->lock);
  PostMessageW(status->window, kUpdate, 0, 0);
}

void CloseStatusWindow() {
  if (!status || !status->thread) return;
  if (status->window) PostMessageW(status->window, kClose, 0, 0);
  WaitForSingleObject(status->thread, 5000);  // gone before the program starts again
}

}  // namespace os
