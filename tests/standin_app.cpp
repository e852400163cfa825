// Test stand-in for a main application: records each start beside itself
// ("<program>.starts": process id, own path, own size, arguments) and runs until a
// file "stop-standin" appears in its directory (two minutes at most).
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
static int Pid() { return int(GetCurrentProcessId()); }
static std::string OwnPath() {
  char path[MAX_PATH];
  return std::string(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
}
static void Nap() { Sleep(20); }
#else
#include <climits>
#include <unistd.h>
static int Pid() { return int(getpid()); }
static std::string OwnPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  return std::string(path, n > 0 ? size_t(n) : 0);
}
static void Nap() { usleep(20000); }
#endif

static long FileSize(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}

int main(int argc, char** argv) {
  const std::string self = OwnPath();
  std::string record = std::to_string(Pid()) + "|" + self + "|" + std::to_string(FileSize(self));
  for (int i = 1; i < argc; ++i) record += std::string("|") + argv[i];
  const std::string directory = self.substr(0, self.find_last_of("\\/") + 1);
  const std::string name = self.substr(directory.size());
  // Each started program of this kind appends to the log of the name it was started as.
  if (FILE* log = std::fopen((directory + name + ".starts").c_str(), "ab")) {
    std::fprintf(log, "%s\n", record.c_str());
    std::fclose(log);
  }
  const std::string stop = directory + "stop-standin";
  for (int waited = 0; waited < 120000; waited += 20) {
    if (FILE* f = std::fopen(stop.c_str(), "rb")) {
      std::fclose(f);
      return 0;
    }
    Nap();
  }
  return 0;
}
