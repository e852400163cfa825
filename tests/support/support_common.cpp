/*
 * Builds file copying and timed polling on the platform's own helpers.
 */
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "support.h"

namespace support {

void CopyFile(const std::string& from, const std::string& to) { WriteFile(to, ReadFile(from)); }

bool WaitFor(const std::function<bool()>& condition, unsigned timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Tested before the clock, so a timeout of 0 still checks the condition once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    SleepMs(20);
  }
  return true;
}

}  // namespace support
