// The command-line splitter: what it gives back, quoted again, splits the same.
#include <cstdint>
#include <string>

#include "check.h"
#include "finisher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> arguments = SplitArguments(text.c_str());  // up to a NUL, as the system gives it
  std::string again = "finisher.exe";
  for (const std::string& argument : arguments) {
    FUZZ_CHECK(!argument.empty());
    FUZZ_CHECK(argument.find('"') == std::string::npos);  // quotes are always dropped
    again += " \"" + argument + "\"";
  }
  FUZZ_CHECK(SplitArguments(again.c_str()) == arguments);
  return 0;
}
