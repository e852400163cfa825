/*
 * Reads an update manifest into lines and takes each line apart into a kind and a path.
 * ReadManifest loads the whole file, has DecodeManifestText turn it into UTF-8 in place and only
 * then splits it, so the mark never ends up in the first line. Lines keep their file order until
 * SortLines moves them; an index taken before that no longer names the same entry.
 */
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "common/common.h"
#include "os/os.h"

std::size_t EntryCount(const UpdateManifest& manifest) { return manifest.lines.size(); }

// An index past the end throws std::out_of_range.
const std::string& EntryLine(const UpdateManifest& manifest, std::size_t index) {
  return manifest.lines.at(index);
}

std::string EntryKind(const std::string& line) {
  const std::size_t equals = line.find('=');
  return equals == std::string::npos ? std::string() : line.substr(0, equals);
}

// "0=a.txt" has a kind of one character, so two are skipped and "a.txt" is left. Without "=" the
// kind is empty and the first character is still dropped: "abc" gives "bc".
std::string EntryPath(const std::string& line) {
  const std::size_t skip = EntryKind(line).size() + 1;
  return skip < line.size() ? line.substr(skip) : std::string();
}

std::string EntryKind(const UpdateManifest& manifest, std::size_t index) {
  return EntryKind(EntryLine(manifest, index));
}

std::string EntryPath(const UpdateManifest& manifest, std::size_t index) {
  return EntryPath(EntryLine(manifest, index));
}

// Same answer as comparing EntryKind with "0", without building a string; "0=" with an empty path
// counts too.
bool IsFileEntry(const std::string& line) { return line.size() >= 2 && line[0] == '0' && line[1] == '='; }

std::vector<std::string> SplitLines(const std::string& text) {
  const std::size_t end = std::min(text.find('\0'), text.size());
  std::vector<std::string> lines;
  // Counts LF only, as a size hint: text with lone CRs just makes the vector grow.
  lines.reserve(std::count(text.begin(), text.begin() + end, '\n') + 1);
  std::size_t start = 0;
  while (start < end) {
    std::size_t stop = start;
    while (stop < end && text[stop] != '\r' && text[stop] != '\n') ++stop;
    lines.emplace_back(text, start, stop - start);
    start = stop + 1;
    // CR LF counts as one line end, so "a\r\n\r\nb" gives "a", "" and "b". A line end that closes
    // the text adds no empty line after it.
    if (stop + 1 < end && text[stop] == '\r' && text[stop + 1] == '\n') ++start;
  }
  return lines;
}

namespace {

bool StartsWith(const std::string& bytes, const char* mark) { return bytes.rfind(mark, 0) == 0; }

// Expects a code point of at most 0x10FFFF, which both surrogate decoding and single units keep
// to. For example, 0x20AC takes three bytes: E2 82 AC.
void AppendUtf8(std::uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | c >> 6);
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | c >> 12);
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | c >> 18);
    out += char(0x80 | (c >> 12 & 0x3F));
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Well-formed UTF-8 up to the first NUL byte, where the text ends: no overlong form,
// no surrogate, nothing past U+10FFFF.
bool IsValidUtf8(const std::string& s, std::size_t i) {
  const std::size_t end = std::min(s.find('\0', i), s.size());
  while (i < end) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many bytes follow; -1 marks a stray continuation byte or a lead that
    // no valid sequence starts with.
    const int more = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : -1;
    if (more < 0 || end - i <= std::size_t(more)) return more == 0;
    std::uint32_t code = c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      const unsigned char next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // The smallest code each length may carry: E0 80 80 decodes to 0, below 0x800, and is refused
    // as overlong.
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[more] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return false;
    i += more + 1;
  }
  return true;
}

// UTF-16 LE up to the first NUL character, where the text ends; false for a lone
// surrogate or a last half character.
bool Utf16ToUtf8(const std::string& s, std::size_t i, std::string& out) {
  auto unit = [&](std::size_t k) {
    return std::uint32_t(static_cast<unsigned char>(s[k])) | std::uint32_t(static_cast<unsigned char>(s[k + 1])) << 8;
  };
  for (; i + 1 < s.size(); i += 2) {
    std::uint32_t c = unit(i);
    if (c == 0) return true;
    if (c >= 0xDC00 && c < 0xE000) return false;
    if (c >= 0xD800 && c < 0xDC00) {
      // The second half of the pair needs bytes i + 2 and i + 3, so this must come before unit
      // reads them.
      if (i + 3 >= s.size()) return false;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low >= 0xE000) return false;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    AppendUtf8(c, out);
  }
  // An odd byte left over makes the text invalid.
  return i == s.size();
}

}  // namespace

bool DecodeManifestText(std::string& text) {
  if (StartsWith(text, "\xEF\xBB\xBF")) {
    if (!IsValidUtf8(text, 3)) return false;
    text.erase(0, 3);
    return true;
  }
  if (StartsWith(text, "\xFF\xFE")) {
    std::string utf8;
    const bool valid = Utf16ToUtf8(text, 2, utf8);
    // Swapped in even on failure, so after false the text holds only what was converted up to the
    // fault.
    text.swap(utf8);
    return valid;
  }
  text = os::FromAnsiCodePage(std::move(text));
  return true;
}

UpdateManifest ReadManifest(const std::string& path) {
  std::string text, error;
  switch (os::ReadWholeFile(path, text, error)) {
    case os::IoResult::kOk:
      if (DecodeManifestText(text)) return UpdateManifest{SplitLines(text)};
      throw std::runtime_error("Cannot read file \"" + os::ExpandFileName(path) +
                               "\". The text does not match its byte order mark");
    case os::IoResult::kOpenFailed:
    case os::IoResult::kBusy:
      throw std::runtime_error("Cannot open file \"" + os::ExpandFileName(path) + "\". " + error);
    default:  // acting on part of a manifest could miss files: read all or nothing
      throw std::runtime_error("Cannot read file \"" + os::ExpandFileName(path) + "\". " + error);
  }
}

void SortLines(UpdateManifest& manifest, std::vector<bool>* along, std::vector<std::size_t>* from) {
  // order[k] is the old index of the line that goes to place k: {2, 0, 1} puts the third line
  // first. Lines are moved out by these indexes, so each may occur only once.
  const std::vector<std::size_t> order = os::SortOrder(manifest.lines);
  if (from) *from = order;
  std::vector<std::string> sorted;
  std::vector<bool> flags;
  sorted.reserve(order.size());
  for (std::size_t i : order) {
    sorted.push_back(std::move(manifest.lines[i]));
    if (along) flags.push_back((*along)[i]);
  }
  manifest.lines.swap(sorted);
  if (along) along->swap(flags);
}
