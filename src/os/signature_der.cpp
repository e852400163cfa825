// The one rule for a signature's encoding on every build: exactly the DER that OpenSSL
// writes. Windows' decoder takes more (a byte after the end, a long-form length, an
// integer without its sign byte or with one too many), so both builds judge the bytes
// here first and hand the system only what passed.
#include <cstring>

#include "os/os.h"

namespace os {
namespace {

// One element at `at` with a short-form length (every element of a P-256 signature is
// under 128 bytes, so a long form is never minimal); false past `end`.
bool ShortElement(const std::string& der, std::size_t& at, std::size_t end, unsigned char tag, std::size_t& begin,
                  std::size_t& size) {
  if (at + 2 > end || static_cast<unsigned char>(der[at]) != tag || (der[at + 1] & 0x80)) return false;
  begin = at + 2, size = static_cast<unsigned char>(der[at + 1]);
  if (size > end - begin) return false;
  at = begin + size;
  return true;
}

// A positive INTEGER in its minimal form, at most 32 bytes without its sign byte, as
// 32 bytes big-endian.
bool Integer(const std::string& der, std::size_t& at, std::size_t end, unsigned char* out) {
  std::size_t begin = 0, size = 0;
  if (!ShortElement(der, at, end, 0x02, begin, size) || size == 0) return false;
  const unsigned char first = static_cast<unsigned char>(der[begin]);
  if (first & 0x80) return false;  // negative
  if (first == 0 && (size == 1 || !(der[begin + 1] & 0x80))) return false;  // a zero, or a sign byte not needed
  if (first == 0) ++begin, --size;
  if (size > 32) return false;
  std::memset(out, 0, 32);
  std::memcpy(out + 32 - size, der.data() + begin, size);
  return true;
}

}  // namespace

bool ParseDerSignature(const std::string& der, unsigned char* rs) {
  std::size_t at = 0, begin = 0, size = 0;
  if (!ShortElement(der, at, der.size(), 0x30, begin, size) || at != der.size()) return false;
  at = begin;
  return Integer(der, at, der.size(), rs) && Integer(der, at, der.size(), rs + 32) && at == der.size();
}

}  // namespace os
