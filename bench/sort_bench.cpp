// Figures under Windows (or Wine): SortLines of 100,000 typical manifest lines, by a
// sort key per line as the finisher sorts, against one CompareStringA call per
// comparison, as an ANSI build sorted; both orders are checked to agree.
//   sort_bench [LINES]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/common.h"

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::vector<std::string> text;
  for (int i = 0; i < lines; ++i)
    text.push_back("0=C:\\Program Files\\Example App\\plugins\\module" + std::to_string(i * 7919 % lines) + ".dll");
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> ansi = text;
  auto start = Clock::now();
  std::sort(ansi.begin(), ansi.end(), [](const std::string& a, const std::string& b) {
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), int(a.size()), b.data(), int(b.size())) ==
           CSTR_LESS_THAN;
  });
  const double by_calls = std::chrono::duration<double>(Clock::now() - start).count();
  UpdateManifest manifest{text};
  start = Clock::now();
  SortLines(manifest);
  const double by_keys = std::chrono::duration<double>(Clock::now() - start).count();
  int differences = 0;
  for (size_t i = 0; i < ansi.size(); ++i) differences += ansi[i] != manifest.lines[i];
  std::printf("sort of %d lines: %.2f s with a CompareStringA call per comparison, %.2f s by sort keys;"
              " %d lines in another place\n", lines, by_calls, by_keys, differences);
  return differences != 0;
}
