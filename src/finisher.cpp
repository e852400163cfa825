#include "finisher.h"

#include <exception>

#include "common/common.h"
#include "os/os.h"

namespace {

constexpr unsigned kEndWaitMs = 5000;     // how long an ended application may take to go
constexpr unsigned kOtherImageWaitMs = 10000;  // how long a program run by an interpreter may take to exit
constexpr unsigned kLockWaitMs = 120000;  // how long another finisher's transaction may take

// A program name that is a full path is taken as it stands; any other is in our directory.
std::string ProgramPath(const std::string& directory, const std::string& name) {
  return os::IsFullPath(name) ? name : directory + name;
}

// Held while this finisher works on the directory's files, released on every path.
struct DirectoryLock {
  explicit DirectoryLock(const std::string& directory)
      : handle(os::LockDirectory(directory, kLockWaitMs)) {}
  ~DirectoryLock() { os::UnlockDirectory(handle); }
  long long handle;
};

}  // namespace

void RunFinisher(const std::vector<std::string>& arguments) {
  const std::string directory = ApplicationDirectory(os::ModuleFileName());
  const std::string manifest = directory + kManifestName;
  std::string program = directory;  // restarting the directory itself starts nothing
  try {
    const int pid = arguments.size() == 2 ? ConvertProcessId(arguments[1]) : 0;
    if (arguments.size() == 2) program = ProgramPath(directory, arguments[0]);
    if (pid > 0) {
      // Only the named program is ended. A process of another image may be an
      // interpreter running it: it is left alone, and given time to exit by itself.
      if (os::EndProcess(pid, program, kEndWaitMs) == os::Ending::kOtherImage)
        os::AwaitProcessEnd(pid, kOtherImageWaitMs);
      os::Pause(kPauseMs);
    }
    // One finisher at a time in a directory: two transactions on the same files
    // would destroy each other's copies. Without the lock no file is touched.
    const DirectoryLock lock(directory);
    if (lock.handle && pid > 0) ApplyUpdate(manifest);
    else if (lock.handle) RestoreFromManifest(manifest);
  } catch (const std::exception&) {
    // Whatever failed, the application must come back and this executable must go.
  }
  os::StartProgram(program);
  RemoveSelf();
}
