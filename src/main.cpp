#include <cstdlib>
#include <exception>

#include "finisher.h"
#include "os/os.h"

#if defined(__GNUC__) && defined(_WIN32)
// A GUI program has no stream for libstdc++'s verbose terminate message; this plain
// handler keeps its name demangler (about 50 KB) out of the executable.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
#endif

int main(int argc, char** argv) {
  os::LoadFromSystemOnly();
  try {
    RunFinisher(CommandLineArguments(argc, argv));
  } catch (const std::exception& failure) {
    os::ShowError(failure.what());  // only the self-removal's failure gets here
    return 1;
  }
}
