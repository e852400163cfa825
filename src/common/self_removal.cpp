#include <cstdlib>
#include <stdexcept>

#include "common/common.h"
#include "os/os.h"

std::string ApplicationDirectory(const std::string& executable_path) {
  const std::size_t cut = executable_path.find_last_of(os::kDirectoryDelimiters);
  std::string directory = cut == std::string::npos ? std::string() : executable_path.substr(0, cut + 1);
  if (directory.empty() || directory.back() != os::kPathDelimiter) directory += os::kPathDelimiter;
  return directory;
}

namespace {

// The interpreter expands every % of a batch line, so a literal one is written twice.
std::string EscapePercent(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string SelfRemovalScript(const std::string& executable_path) {
  // The interpreter reads the script in the OEM code page; the path is ANSI text.
  const std::string path = os::ToOemCodePage(EscapePercent(executable_path));
  return "@echo off\r\n"
         ":loop\r\n"
         "del \"" + path + "\"\r\n"
         "if exist \"" + path + "\" goto loop\r\n"
         "del %0\r\n";
}

void RemoveSelf() {
  const std::string executable = os::ModuleFileName();
  const std::string directory = ApplicationDirectory(executable);
  const std::string script = directory + kScriptName;
  std::string error;
  const os::IoResult written = os::WriteWholeFile(script, SelfRemovalScript(executable), error);
  if (written != os::IoResult::kOk) {
    const char* verb = written == os::IoResult::kOpenFailed ? "create" : "write";
    throw std::runtime_error(std::string("Cannot ") + verb + " file \"" +
                             os::ExpandFileName(script) + "\". " + error);
  }
  os::ClearFileAttributes(executable);
  os::StartScript(script, executable, directory);
  std::exit(0);
}
