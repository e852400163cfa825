#include "transaction_fixture.h"

namespace support {

HeldFile::HeldFile(const std::string& path, unsigned hold_ms) : stop_(path + ".stop-holding") {
  const std::string ready = path + ".held";
  process_ = StartProcess(HelperPath(std::string("file_holder") + kExeSuffix),
                          {path, ready, stop_, std::to_string(hold_ms)}, CurrentDirectory());
  EXPECT_TRUE(WaitFor([&] { return Exists(ready); }, 30000)) << "the holder did not open " << path;
  RemoveTree(ready);
}

HeldFile::~HeldFile() {
  WriteFile(stop_, "");
  if (WaitProcess(process_, 10000) < 0) KillProcess(process_);
  RemoveTree(stop_);
}

}  // namespace support
