/*
 * Has a helper process hold a file open and talks to it through two marker files beside that path,
 * one for ready and one for stop. Without content the constructor waits for the hold; with content
 * it returns at once, and Holding() tells when the marker appears.
 */
#include "transaction_fixture.h"

namespace support {

HeldFile::HeldFile(const std::string& path, unsigned hold_ms, Sharing sharing, const std::string& content)
    : stop_(path + ".stop-holding"), ready_(path + ".held") {
  std::vector<std::string> arguments = {path, ready_, stop_, std::to_string(hold_ms),
                                        sharing == Sharing::kAll         ? "all"
                                        : sharing == Sharing::kReadWrite ? "rw"
                                                                         : "none"};
  if (!content.empty()) arguments.push_back(content);
  process_ = StartProcess(HelperPath(std::string("file_holder") + kExeSuffix), arguments, CurrentDirectory());
  if (content.empty()) {
    EXPECT_TRUE(WaitFor([&] { return Exists(ready_); }, 30000)) << "the holder did not open " << path;
    // The marker is cleared early, so opened_ must remember the hold.
    RemoveTree(ready_);
    opened_ = true;
  }
}

bool HeldFile::Holding() const { return opened_ || Exists(ready_); }

HeldFile::~HeldFile() {
  WriteFile(stop_, "");
  // The markers go only once the holder has ended or been killed.
  if (WaitProcess(process_, 10000) < 0) KillProcess(process_);
  RemoveTree(stop_);
  RemoveTree(ready_);
}

}  // namespace support
