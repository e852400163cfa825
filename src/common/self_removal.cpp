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

// The executable's path as the script's lines name it. The interpreter reads the script
// in the OEM code page. Where that cannot spell the directory, the line names it as
// %~dp0: the script lies beside the executable, and the interpreter takes its own
// directory from the system in full, whatever its letters (Windows and Wine alike;
// a UTF-8 code page switched on by chcp is not read back by every interpreter).
std::string ScriptPathOf(const std::string& executable_path) {
  std::string path;
  const std::string form = os::InterpreterPathForm(executable_path);  // a long one by its short form
  if (!form.empty() && os::ToOemCodePage(EscapePercent(form), path)) return path;
  const std::string name = executable_path.substr(ApplicationDirectory(executable_path).size());
  if (os::ToOemCodePage(EscapePercent(name), path)) return "%~dp0" + path;
  // A name without an OEM form: its short name, when the volume has one.
  if (os::ToOemCodePage(EscapePercent(os::ShortFileName(executable_path)), path) && !path.empty()) return "%~dp0" + path;
  return std::string();
}

}  // namespace

std::string SelfRemovalScript(const std::string& executable_path) {
  const std::string path = ScriptPathOf(executable_path);
  // No form at all: the script only deletes itself rather than name a guess (a "?"
  // would be a wildcard to del).
  if (path.empty()) return "@echo off\r\ndel %0\r\n";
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
