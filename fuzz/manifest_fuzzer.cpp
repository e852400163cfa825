// The manifest reader's encodings and line rules, the entry fields and the sort order.
#include <algorithm>
#include <cstdint>
#include <string>

#include "check.h"
#include "common/common.h"
#include "os/os.h"

namespace {

// The text up to its first NUL with every line end as LF and no final line end.
std::string Normalized(const std::string& text) {
  const std::string prefix = text.substr(0, text.find('\0'));
  std::string normalized;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != '\r') normalized += prefix[i];
    else if (normalized += '\n', i + 1 < prefix.size() && prefix[i + 1] == '\n') ++i;
  }
  if (!normalized.empty() && normalized.back() == '\n') normalized.pop_back();
  return normalized;
}

void CheckFields(const std::string& line) {
  FUZZ_CHECK(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  const std::string kind = EntryKind(line), path = EntryPath(line);
  if (line.find('=') != std::string::npos) {
    FUZZ_CHECK(kind + "=" + path == line);
    FUZZ_CHECK(kind.find('=') == std::string::npos);
  } else {
    FUZZ_CHECK(kind.empty());
    FUZZ_CHECK(path == (line.empty() ? "" : line.substr(1)));
  }
  FUZZ_CHECK(IsFileEntry(line) == (kind == "0"));
}

int Sign(int value) { return (value > 0) - (value < 0); }

void CheckSort(const std::vector<std::string>& lines) {
  UpdateManifest manifest{std::vector<std::string>(lines.begin(), lines.begin() + std::min<size_t>(lines.size(), 64))};
  std::vector<std::string> before = manifest.lines;
  SortLines(manifest);
  for (size_t i = 0; i + 1 < manifest.lines.size(); ++i)
    FUZZ_CHECK(os::CompareText(manifest.lines[i], manifest.lines[i + 1]) <= 0);
  for (const std::string& a : before)
    for (const std::string& b : before) FUZZ_CHECK(Sign(os::CompareText(a, b)) == -Sign(os::CompareText(b, a)));
  std::sort(before.begin(), before.end());
  std::vector<std::string> after = manifest.lines;
  std::sort(after.begin(), after.end());
  FUZZ_CHECK(before == after);  // a permutation: duplicates stay, nothing is lost
}

// UTF-8 to UTF-16 LE, for text already known to be valid UTF-8.
std::string ToUtf16(const std::string& text) {
  std::string out;
  auto unit = [&](uint32_t u) { out += char(u & 0xFF), out += char(u >> 8); };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    uint32_t code = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += more + 1;
    if (code < 0x10000) unit(code);
    else unit(0xD800 + ((code - 0x10000) >> 10)), unit(0xDC00 + ((code - 0x10000) & 0x3FF));
  }
  return out;
}

// A marked manifest that decodes as valid UTF-8 gives the lines of its unmarked text
// (which the native build takes as UTF-8), and so does the same text in UTF-16.
void CheckEncodings(const std::string& text) {
  std::string marked = "\xEF\xBB\xBF" + text;
  if (!DecodeManifestText(marked)) return;
  FUZZ_CHECK(SplitLines(marked) == SplitLines(text));
  std::string wide = "\xFF\xFE" + ToUtf16(text.substr(0, text.find('\0')));
  FUZZ_CHECK(DecodeManifestText(wide));
  FUZZ_CHECK(SplitLines(wide) == SplitLines(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitLines(text);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  const std::string normalized = Normalized(text);
  FUZZ_CHECK(joined == normalized);
  const bool empty = text.empty() || text[0] == '\0';
  FUZZ_CHECK(lines.size() == (empty ? 0 : size_t(std::count(normalized.begin(), normalized.end(), '\n')) + 1));
  for (const std::string& line : lines) CheckFields(line);
  CheckSort(lines);
  CheckEncodings(text);
  std::string as_given = text;  // any bytes, marked or not, decode or are refused
  DecodeManifestText(as_given);
  return 0;
}
