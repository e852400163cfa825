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

bool IsAscii(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The executable's name as the script's lines spell it after its directory. ASCII
// reads the same in every console code page (the user's may be UTF-8, not the OEM
// one); else its short name where that is ASCII, else its OEM form; empty when it has
// none.
std::string ScriptNameOf(const std::string& executable_path) {
  const std::string name = EscapePercent(executable_path.substr(ApplicationDirectory(executable_path).size()));
  const std::string short_name = EscapePercent(os::ShortFileName(executable_path));
  if (IsAscii(name)) return name;
  if (!short_name.empty() && IsAscii(short_name)) return short_name;
  std::string oem;
  return os::ToOemCodePage(name, oem) ? oem : std::string();
}

}  // namespace

// The executable lies beside the script. An ASCII directory reads the same in every
// console code page (the user's may be UTF-8 rather than the OEM one): it is written
// out, each "%" twice. Any other is named through the script's own location, which the
// interpreter takes from the system in full whatever its letters; where the script's
// path is too long for the interpreter, by its short form. The script itself goes as
// it was started, by its name in its directory. The loop idles a second between tries
// and gives up after about two minutes: an executable that can never be deleted costs
// no core for good.
std::string SelfRemovalScript(const std::string& executable_path) {
  const std::string directory = ApplicationDirectory(executable_path);
  const std::string here = !os::FitsInterpreter(directory + kScriptName) ? "%~sdp0"
                           : IsAscii(directory)                           ? EscapePercent(directory)
                                                                          : "%~dp0";
  const std::string name = ScriptNameOf(executable_path);
  // No form at all: the script only deletes itself rather than name a guess (a "?"
  // would be a wildcard to del).
  if (name.empty()) return "@echo off\r\ndel %0\r\n";
  const std::string exe = "\"" + here + name + "\"";
  return "@echo off\r\n"
         "set tries=0\r\n"
         ":loop\r\n"
         "del " + exe + "\r\n"
         "if not exist " + exe + " goto done\r\n"
         "set /a tries+=1\r\n"
         "if %tries% geq 120 goto done\r\n" +
         os::PauseCommand() + "\r\n"
         "goto loop\r\n"
         ":done\r\n"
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

// How long a finisher that set itself aside is given to exit.
constexpr unsigned kSetAsideExitMs = 2000;

void RemoveSetAsideFinishers(const std::string& directory) {
  std::vector<os::DirectoryEntry> entries;
  if (!os::ListDirectory(directory, entries)) return;
  const bool delimited = !directory.empty() && std::string(os::kNameDelimiters).find(directory.back()) != std::string::npos;
  const std::string in = delimited ? directory : directory + os::kPathDelimiter;
  for (const os::DirectoryEntry& entry : entries) {
    if (entry.directory || !IsSetAsideName(entry.name)) continue;
    // Its process is known by the image it runs, not by the id in the name (an id is
    // reused): a finisher exits right after it started the program, so the program's
    // first outcome may find it in its last moments.
    const std::string path = in + entry.name;
    bool running = false;
    for (const os::RunningImage& image : os::ProcessesRunning({path}))
      running |= !os::AwaitProcessEnd(image.pid, kSetAsideExitMs);
    if (!running) os::file_calls.remove_file(path);  // one try: a holder's file goes at a later sweep
  }
}
