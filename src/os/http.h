// The network, behind a table of its own so that a test can swap in a server that
// fails as it is told: one GET, no redirect followed, by the system's HTTP stack
// (WinHTTP on Windows, libcurl natively), neither loaded before the first request.
#pragma once

#include <functional>
#include <string>

namespace os {

struct HttpAnswer {
  int status = 0;             // 0: no answer came (`error` says why)
  std::string location;       // a redirect's Location, as sent
  std::string content_range;  // a 206's Content-Range, as sent
  long long length = -1;      // the body's Content-Length; -1 where not told
  long long retry_after = -1; // seconds, where a Retry-After of seconds came
  bool timed_out = false;     // no byte for the stall time
  bool cut = false;           // the connection ended before the body did
  std::string error;          // the system's text where the request failed
};
// Takes the body of a 200 or 206 as it arrives; false stops the request.
using HttpBody = std::function<bool(const char* data, std::size_t size)>;

struct HttpCalls {
  // GETs `url` (http or https), asking for the bytes from `from` on where it is above 0.
  // True when a whole answer came, whatever its status; the body goes to `body` only for
  // a 200 or a 206. False when the request failed: no connection, TLS, a stall of
  // `stall_ms` without a byte (`timed_out`), a connection cut (`cut`, with the status
  // where it came), or `body` said stop.
  bool (*get)(const std::string& url, unsigned long long from, unsigned stall_ms, const HttpBody& body,
              HttpAnswer& answer);
};

extern HttpCalls http_calls;              // the table in use
extern const HttpCalls kSystemHttpCalls;  // the system's own

}  // namespace os
