// HTTP on Windows: WinHTTP, loaded from the system directory on the first request, with
// the user's proxy settings, and TLS and certificates by the system: any certificate
// error ends the request.
#include <windows.h>
#include <winhttp.h>

#include <mutex>
#include <vector>

#include "os/http.h"
#include "os/os.h"
#include "os/win32.h"

namespace os {
namespace {

// winhttp.dll's calls, taken from the system directory on the first request: typed
// pointers, so that a null argument keeps its type.
struct Api {
  // decltype only reads the type, so naming the function here adds no link-time import of
  // winhttp.dll.
  decltype(&::WinHttpOpen) Open = nullptr;
  decltype(&::WinHttpCrackUrl) CrackUrl = nullptr;
  decltype(&::WinHttpConnect) Connect = nullptr;
  decltype(&::WinHttpOpenRequest) OpenRequest = nullptr;
  decltype(&::WinHttpSetOption) SetOption = nullptr;
  decltype(&::WinHttpSetTimeouts) SetTimeouts = nullptr;
  decltype(&::WinHttpSendRequest) SendRequest = nullptr;
  decltype(&::WinHttpReceiveResponse) ReceiveResponse = nullptr;
  decltype(&::WinHttpQueryHeaders) QueryHeaders = nullptr;
  decltype(&::WinHttpReadData) ReadData = nullptr;
  decltype(&::WinHttpCloseHandle) CloseHandle = nullptr;
  decltype(&::WinHttpGetIEProxyConfigForCurrentUser) GetIEProxyConfigForCurrentUser = nullptr;
  decltype(&::WinHttpGetProxyForUrl) GetProxyForUrl = nullptr;
};

// Filled once inside TheSession and read-only afterwards, so threads share it without a lock.
struct Session {
  Api api;
  // Null means no request can be made; WinHttpGet tests this before it calls through `api`.
  HINTERNET handle = nullptr;
  bool automatic = false;  // the system applies the user's proxy settings itself
  DWORD error = 0;
};

// One session for the process. WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (Windows 8.1 on)
// takes the user's settings as the system does; an older system refuses it, and each
// request then asks the user's Internet settings (ProxyFor).
const Session& TheSession() {
  static Session session;
  static std::once_flag once;
  std::call_once(once, [] {
    Api& api = session.api;
    // The pointer type comes from the field, and the cast is unchecked: each name must belong to
    // the field it is paired with.
    const auto take = [](auto& call, const char* name) {
      call = win32::SystemFunction<std::remove_reference_t<decltype(call)>>(L"winhttp.dll", name);
      return call != nullptr;
    };
    // The chain stops at the first function not found, leaving the later pointers null.
    const bool all = take(api.Open, "WinHttpOpen") &&
                     take(api.CrackUrl, "WinHttpCrackUrl") &&
                     take(api.Connect, "WinHttpConnect") &&
                     take(api.OpenRequest, "WinHttpOpenRequest") &&
                     take(api.SetOption, "WinHttpSetOption") &&
                     take(api.SetTimeouts, "WinHttpSetTimeouts") &&
                     take(api.SendRequest, "WinHttpSendRequest") &&
                     take(api.ReceiveResponse, "WinHttpReceiveResponse") &&
                     take(api.QueryHeaders, "WinHttpQueryHeaders") &&
                     take(api.ReadData, "WinHttpReadData") &&
                     take(api.CloseHandle, "WinHttpCloseHandle") &&
                     take(api.GetIEProxyConfigForCurrentUser, "WinHttpGetIEProxyConfigForCurrentUser") &&
                     take(api.GetProxyForUrl, "WinHttpGetProxyForUrl");
    if (!all) {
      session.error = ERROR_PROC_NOT_FOUND;
      return;
    }
    session.handle = api.Open(L"finisher-kit", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    // Set before the fallback below fills the same handle; set later, it would be true for both
    // kinds of session and ApplyUserProxy would never run.
    session.automatic = session.handle != nullptr;
    if (!session.handle)
      session.handle = api.Open(L"finisher-kit", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.handle) session.error = GetLastError();
  });
  return session;
}

// Owns one connection or request handle and closes it on every return path. A copy would close the
// same handle twice.
struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) TheSession().api.CloseHandle(h);
  }
};

// The user's Internet settings for a system without automatic proxies: a script or
// detection where they ask for one, else their named proxy.
void ApplyUserProxy(HINTERNET session, HINTERNET request, const std::wstring& url) {
  // Works on the request alone and must run before it is sent. Where the settings cannot be read,
  // the request keeps the session's own proxy setting.
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user = {};
  if (!TheSession().api.GetIEProxyConfigForCurrentUser(&user)) return;
  WINHTTP_PROXY_INFO info = {};
  bool found = false;
  if (user.fAutoDetect || user.lpszAutoConfigUrl) {
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    // A script's address wins over detection: with both set, only the script is asked for.
    options.dwFlags = user.lpszAutoConfigUrl ? WINHTTP_AUTOPROXY_CONFIG_URL : WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = user.lpszAutoConfigUrl ? 0 : WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
    options.fAutoLogonIfChallenged = TRUE;
    found = TheSession().api.GetProxyForUrl(session, url.c_str(), &options, &info);
    // A script may also answer that no proxy is needed. That counts as found, so the named proxy
    // below is not used then.
    if (found) TheSession().api.SetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  }
  if (!found && user.lpszProxy) {
    WINHTTP_PROXY_INFO named = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, user.lpszProxy, user.lpszProxyBypass};
    TheSession().api.SetOption(request, WINHTTP_OPTION_PROXY, &named, sizeof named);
  }
  // The caller owns these strings and must free them, but only after the last SetOption that reads
  // them, as `named` and `info` just point to them.
  for (LPWSTR text : {user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass, info.lpszProxy, info.lpszProxyBypass})
    if (text) GlobalFree(text);
}

// Asks twice: first for the size in bytes, then for the text. For "/b" the first call tells 6
// bytes with the terminator, so 4 units are allocated; the second sets 4 bytes without it, which
// makes 2 characters. A header that is absent and one that cannot be read both give an empty
// string.
std::string Header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  TheSession().api.QueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::string();
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1);
  if (!TheSession().api.QueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::string();
  return win32::Narrow(text.data(), size / sizeof(wchar_t));
}

// WinHTTP's errors are texts of winhttp.dll's own.
std::string WinHttpText(DWORD error) {
  wchar_t* text = nullptr;
  const HMODULE module = GetModuleHandleW(L"winhttp.dll");
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `text`, hence the cast,
  // and LocalFree must release it. IGNORE_INSERTS leaves any %1 in a message as it is, since no
  // arguments are passed.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 module, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string said = n ? win32::Narrow(text, n) : std::string();
  if (text) LocalFree(text);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
  // Without a text, the number still comes through: "error 12002" alone.
  return "error " + std::to_string(error) + (said.empty() ? "" : ": " + said);
}

// Leaves status and headers as they are, so a read that fails midway still tells the status.
// Callers pass GetLastError() as the argument, so it is taken before the Handle destructors can
// change it.
bool Failed(HttpAnswer& answer, DWORD error) {
  // Wine's WinHTTP passes the socket's own errors on: WSAETIMEDOUT, WSAECONNRESET, WSAECONNABORTED.
  answer.timed_out = error == ERROR_WINHTTP_TIMEOUT || error == 10060;
  answer.cut = error == ERROR_WINHTTP_CONNECTION_ERROR || error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE ||
               error == 10054 || error == 10053;
  answer.error = WinHttpText(error);
  return false;
}

bool WinHttpGet(const std::string& url, unsigned long long from, unsigned stall_ms, const HttpBody& body,
                HttpAnswer& answer) {
  // Clears what an earlier request left in a reused answer.
  answer = HttpAnswer();
  const Session& session = TheSession();
  if (!session.handle)
    return answer.error = session.error ? WinHttpText(session.error) : "WinHTTP cannot be loaded", false;
  const std::wstring wide = win32::Wide(url);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  // A null pointer with a nonzero length makes CrackUrl point into `wide` instead of copying. The
  // parts are not null-terminated, so they are copied by length below.
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!TheSession().api.CrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts)) return Failed(answer, GetLastError());
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The query is a part of its own: "/a" and "?b=1" are joined to "/a?b=1".
  const std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                            std::wstring(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  // Declared before `request`, so it is destroyed after it: the request closes first, then its
  // connection.
  Handle connection{TheSession().api.Connect(session.handle, host.c_str(), parts.nPort, 0)};
  if (!connection.h) return Failed(answer, GetLastError());
  Handle request{TheSession().api.OpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0)};
  if (!request.h) return Failed(answer, GetLastError());
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;  // the kit judges each redirect
  TheSession().api.SetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
  // The limits are for resolving, connecting, sending and receiving, each by itself, so a long
  // body may take any time while bytes keep coming.
  TheSession().api.SetTimeouts(request.h, int(stall_ms), int(stall_ms), int(stall_ms), int(stall_ms));  // a read's: the stall
  if (!session.automatic) ApplyUserProxy(session.handle, request.h, wide);
  // From 1000 this is "Range: bytes=1000-", open-ended; from 0 no header is sent and the whole
  // file is asked for.
  const std::wstring range = from > 0 ? L"Range: bytes=" + std::to_wstring(from) + L"-" : std::wstring();
  if (!TheSession().api.SendRequest(request.h, range.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : range.c_str(), DWORD(range.size()),
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !TheSession().api.ReceiveResponse(request.h, nullptr))
    return Failed(answer, GetLastError());
  // FLAG_NUMBER gives the status as a DWORD rather than text, so `size` must be the size of a
  // DWORD.
  DWORD status = 0, size = sizeof status;
  if (!TheSession().api.QueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return Failed(answer, GetLastError());
  answer.status = int(status);
  answer.location = Header(request.h, WINHTTP_QUERY_LOCATION);
  answer.content_range = Header(request.h, WINHTTP_QUERY_CONTENT_RANGE);
  const std::string length = Header(request.h, WINHTTP_QUERY_CONTENT_LENGTH), retry = Header(request.h, WINHTTP_QUERY_RETRY_AFTER);
  if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos) answer.length = std::stoll(length);
  // At most nine digits, which always fit; a Retry-After given as a date fails the digit test and
  // leaves -1.
  if (!retry.empty() && retry.size() < 10 && retry.find_first_not_of("0123456789") == std::string::npos)
    answer.retry_after = std::stoll(retry);
  if (status != 200 && status != 206) return true;  // an error's page: not read
  std::vector<char> buffer(64 * 1024);
  long long got = 0;
  for (;;) {
    DWORD read = 0;
    if (!TheSession().api.ReadData(request.h, buffer.data(), DWORD(buffer.size()), &read)) return Failed(answer, GetLastError());
    // A successful read of nothing is the end of the body.
    if (read == 0) break;
    got += read;
    // `cut` and `timed_out` stay false here, which sets a stop by the caller apart from a broken
    // connection.
    if (!body(buffer.data(), read)) return answer.error = "stopped", false;
  }
  // With a length of 1000 and 400 bytes received, the answer is cut. Where no length was told
  // (-1), a short body cannot be noticed here.
  if (answer.length >= 0 && got < answer.length) return answer.cut = true, answer.error = "the body ended early", false;
  return true;
}

}  // namespace

// The header's extern declaration gives this const external linkage; without that include it would
// be local to this file.
const HttpCalls kSystemHttpCalls = {WinHttpGet};
HttpCalls http_calls = {WinHttpGet};  // constant: a program that never fetches links none of it

}  // namespace os
