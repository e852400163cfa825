#include <exception>

#include "finisher.h"
#include "os/os.h"

int main(int argc, char** argv) {
  try {
    RunFinisher(CommandLineArguments(argc, argv));
  } catch (const std::exception& failure) {
    os::ShowError(failure.what());  // only the self-removal's failure gets here
    return 1;
  }
}
