#include <algorithm>
#include <stdexcept>

#include "common/common.h"
#include "os/os.h"

std::size_t EntryCount(const UpdateManifest& manifest) { return manifest.lines.size(); }

const std::string& EntryLine(const UpdateManifest& manifest, std::size_t index) {
  return manifest.lines.at(index);
}

std::string EntryKind(const std::string& line) {
  const std::size_t equals = line.find('=');
  return equals == std::string::npos ? std::string() : line.substr(0, equals);
}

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

bool IsFileEntry(const std::string& line) { return line.size() >= 2 && line[0] == '0' && line[1] == '='; }

std::vector<std::string> SplitLines(const std::string& text) {
  const std::size_t end = std::min(text.find('\0'), text.size());
  std::vector<std::string> lines;
  lines.reserve(std::count(text.begin(), text.begin() + end, '\n') + 1);
  std::size_t start = 0;
  while (start < end) {
    std::size_t stop = start;
    while (stop < end && text[stop] != '\r' && text[stop] != '\n') ++stop;
    lines.emplace_back(text, start, stop - start);
    start = stop + 1;
    if (stop + 1 < end && text[stop] == '\r' && text[stop + 1] == '\n') ++start;
  }
  return lines;
}

UpdateManifest ReadManifest(const std::string& path) {
  std::string text, error;
  switch (os::ReadWholeFile(path, text, error)) {
    case os::IoResult::kOk:
      return UpdateManifest{SplitLines(text)};
    case os::IoResult::kOpenFailed:
      throw std::runtime_error("Cannot open file \"" + os::ExpandFileName(path) + "\". " + error);
    default:  // acting on part of a manifest could miss files: read all or nothing
      throw std::runtime_error("Cannot read file \"" + os::ExpandFileName(path) + "\". " + error);
  }
}

void SortLines(UpdateManifest& manifest) {
  std::sort(manifest.lines.begin(), manifest.lines.end(),
            [](const std::string& a, const std::string& b) { return os::CompareText(a, b) < 0; });
}
