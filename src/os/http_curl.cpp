// HTTP natively: Debian's libcurl (OpenSSL, the system's certificate store, the usual
// proxy variables), opened on the first request, so that a program that never fetches
// loads none of it.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/http.h"

namespace os {
namespace {

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  std::string error;  // why it could not be loaded
};

const Curl& LoadCurl() {
  static Curl curl;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      curl.error = std::string("libcurl cannot be loaded (install libcurl4): ") + dlerror();
      return;
    }
    const auto take = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
      return function != nullptr;
    };
    if (!take(curl.global_init, "curl_global_init") || !take(curl.easy_init, "curl_easy_init") ||
        !take(curl.easy_setopt, "curl_easy_setopt") || !take(curl.easy_perform, "curl_easy_perform") ||
        !take(curl.easy_getinfo, "curl_easy_getinfo") || !take(curl.easy_cleanup, "curl_easy_cleanup") ||
        !take(curl.easy_reset, "curl_easy_reset") ||
        !take(curl.easy_strerror, "curl_easy_strerror")) {
      curl.error = "libcurl lacks a function the kit calls";
      curl.easy_init = nullptr;
      return;
    }
    // Once, before any thread makes a handle: the global set-up is not thread-safe.
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      curl.error = "libcurl's set-up failed";
      curl.easy_init = nullptr;
    }
  });
  return curl;
}

struct Transfer {
  const HttpBody* body;
  HttpAnswer* answer;
  bool stopped = false;
};

bool StartsWithField(const char* line, std::size_t size, const char* name) {
  const std::size_t n = std::strlen(name);
  return size > n && strncasecmp(line, name, n) == 0;
}

std::string FieldValue(const char* line, std::size_t size, std::size_t skip) {
  std::string value(line + skip, size - skip);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// One header line; a status line starts an answer afresh (a 100 Continue's, say).
size_t OnHeader(char* line, size_t one, size_t count, void* context) {
  Transfer& t = *static_cast<Transfer*>(context);
  const std::size_t size = one * count;
  HttpAnswer& a = *t.answer;
  if (StartsWithField(line, size, "HTTP/")) {
    const char* blank = static_cast<const char*>(std::memchr(line, ' ', size));
    a.status = blank ? std::atoi(blank + 1) : 0;
    a.location.clear(), a.content_range.clear(), a.length = -1, a.retry_after = -1;
  } else if (StartsWithField(line, size, "location:")) {
    a.location = FieldValue(line, size, 9);
  } else if (StartsWithField(line, size, "content-range:")) {
    a.content_range = FieldValue(line, size, 14);
  } else if (StartsWithField(line, size, "content-length:")) {
    a.length = std::atoll(FieldValue(line, size, 15).c_str());
  } else if (StartsWithField(line, size, "retry-after:")) {
    const std::string value = FieldValue(line, size, 12);
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
      a.retry_after = std::atoll(value.c_str());
  }
  return size;
}

size_t OnBody(char* data, size_t one, size_t count, void* context) {
  Transfer& t = *static_cast<Transfer*>(context);
  const std::size_t size = one * count;
  if (t.answer->status != 200 && t.answer->status != 206) return size;  // an error's page: not kept
  if (!(*t.body)(data, size)) {
    t.stopped = true;
    return 0;  // curl ends the transfer
  }
  return size;
}

bool CurlGet(const std::string& url, unsigned long long from, unsigned stall_ms, const HttpBody& body,
             HttpAnswer& answer) {
  answer = HttpAnswer();
  const Curl& curl = LoadCurl();
  if (!curl.easy_init) return answer.error = curl.error, false;
  // One handle a thread, kept: its connection to the host is used again by the next request.
  struct Kept {
    const Curl* curl = nullptr;
    CURL* handle = nullptr;
    ~Kept() {
      if (handle) curl->easy_cleanup(handle);
    }
  };
  thread_local Kept kept;
  if (!kept.handle) kept.curl = &curl, kept.handle = curl.easy_init();
  CURL* handle = kept.handle;
  if (!handle) return answer.error = "libcurl gave no handle", false;
  curl.easy_reset(handle);
  Transfer t{&body, &answer};
  const std::string range = std::to_string(from) + "-";
  const long stall_s = long((stall_ms + 999) / 1000);
  curl.easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);  // the kit judges each redirect
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);       // threads: no alarm for the resolver
  curl.easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger blocks to hash and write
  curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, stall_s);
  curl.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);  // less than a byte a second ...
  curl.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_s);  // ... for the stall time
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  if (from > 0) curl.easy_setopt(handle, CURLOPT_RANGE, range.c_str());
  const CURLcode done = curl.easy_perform(handle);
  if (done == CURLE_OK) return answer.status != 0;
  answer.timed_out = done == CURLE_OPERATION_TIMEDOUT;
  answer.cut = done == CURLE_PARTIAL_FILE || done == CURLE_RECV_ERROR || done == CURLE_SEND_ERROR ||
               done == CURLE_GOT_NOTHING;
  answer.error = t.stopped ? "stopped" : curl.easy_strerror(done);
  return false;
}

}  // namespace

const HttpCalls kSystemHttpCalls = {CurlGet};
HttpCalls http_calls = {CurlGet};  // constant: a program that never fetches links none of it

}  // namespace os
