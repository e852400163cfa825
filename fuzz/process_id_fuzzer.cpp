// The process-id conversion against a plain reference on canonical texts.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "check.h"
#include "finisher.h"

namespace {

// A decimal or hexadecimal text of `value` in one of the accepted forms.
std::string Canonical(int64_t value, uint8_t form, int blanks) {
  static const char* const kPrefixes[] = {"", "$", "x", "X", "0x", "0X"};
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
  const char* prefix = kPrefixes[form % 6];
  char digits[32];
  if (*prefix == '\0') std::snprintf(digits, sizeof digits, "%llu", (unsigned long long)magnitude);
  else std::snprintf(digits, sizeof digits, form & 0x40 ? "%llx" : "%llX", (unsigned long long)magnitude);
  const char* sign = negative ? "-" : (form & 0x80 ? "+" : "");
  return std::string(size_t(blanks), ' ') + sign + prefix + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Any text: blanks before it change nothing.
  FUZZ_CHECK(ConvertProcessId("   " + text) == ConvertProcessId(text));
  if (size < 10) return 0;
  int64_t value;
  std::memcpy(&value, data, sizeof value);
  value >>= data[8] % 64;  // small values as often as large ones
  const std::string canonical = Canonical(value, data[9], data[8] % 3);
  const int expected = value >= INT_MIN && value <= INT_MAX ? int(value) : 0;
  FUZZ_CHECK(ConvertProcessId(canonical) == expected);
  return 0;
}
