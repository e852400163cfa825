#include "finisher.h"

#include <exception>

#include "common/common.h"
#include "os/os.h"

namespace {

constexpr unsigned kEndWaitMs = 5000;  // how long an ended application may take to go

}  // namespace

void RunFinisher(const std::vector<std::string>& arguments) {
  const std::string directory = ApplicationDirectory(os::ModuleFileName());
  const std::string manifest = directory + kManifestName;
  std::string program;
  try {
    const int pid = arguments.size() == 2 ? ConvertProcessId(arguments[1]) : 0;
    if (arguments.size() == 2) program = arguments[0];
    if (pid <= 0) {
      RestoreFromManifest(manifest);
    } else {
      // Only the named program in our directory is ended; any other process is left alone.
      os::EndProcess(pid, directory + program, kEndWaitMs);
      os::Pause(kPauseMs);
      ApplyUpdate(manifest);
    }
  } catch (const std::exception&) {
    // Whatever failed, the application must come back and this executable must go.
  }
  os::StartProgram(directory + program);
  RemoveSelf();
}
