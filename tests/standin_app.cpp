// Test stand-in for a main application: records each start beside itself
// ("<program>.starts": process id, own path, own size, arguments) and runs until a
// file "stop-standin" appears in its directory (two minutes at most). Text is UTF-8.
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
static std::string Utf8(const wchar_t* text) {
  char buffer[4096];
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
  return std::string(buffer, n > 0 ? size_t(n - 1) : 0);
}
static std::wstring Wide(const std::string& text) {
  wchar_t buffer[4096];
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, buffer, 4096);
  return std::wstring(buffer, n > 0 ? size_t(n - 1) : 0);
}
static int Pid() { return int(GetCurrentProcessId()); }
static std::string OwnPath() {
  wchar_t path[4096];
  GetModuleFileNameW(nullptr, path, 4096);
  return Utf8(path);
}
static FILE* Open(const std::string& path, const wchar_t* mode) { return _wfopen(Wide(path).c_str(), mode); }
static void Nap() { Sleep(20); }
#define MODE(m) L##m
#else
#include <climits>
#include <unistd.h>
static int Pid() { return int(getpid()); }
static std::string OwnPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return std::string(path, n > 0 ? size_t(n) : 0);
}
static FILE* Open(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
static void Nap() { usleep(20000); }
#define MODE(m) m
#endif

static long FileSize(const std::string& path) {
  FILE* f = Open(path, MODE("rb"));
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += "|" + Utf8(wargv[i]);
#else
int main(int argc, char** argv) {
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += std::string("|") + argv[i];
#endif
  const std::string self = OwnPath();
  const std::string record = std::to_string(Pid()) + "|" + self + "|" + std::to_string(FileSize(self)) + arguments;
  const std::string directory = self.substr(0, self.find_last_of("\\/") + 1);
  const std::string name = self.substr(directory.size());
  // Each started program of this kind appends to the log of the name it was started as.
  if (FILE* log = Open(directory + name + ".starts", MODE("ab"))) {
    std::fprintf(log, "%s\n", record.c_str());
    std::fclose(log);
  }
  const std::string stop = directory + "stop-standin";
  for (int waited = 0; waited < 120000; waited += 20) {
    if (FILE* f = Open(stop, MODE("rb"))) {
      std::fclose(f);
      return 0;
    }
    Nap();
  }
  return 0;
}
