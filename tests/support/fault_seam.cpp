#include "fault_seam.h"

#include "os/os.h"

namespace seam {
namespace {

struct State {
  std::function<bool(const Call&)> fail;
  int calls = 0;
  int failed = 0;
} state;

const std::string kNone;

bool ShouldFail(const char* name, const std::string& path, const std::string& other = kNone) {
  const Call call{++state.calls, name, path, other};
  const bool fail = state.fail && state.fail(call);
  state.failed += fail;
  return fail;
}

const os::FileCalls kCountingCalls = {
    [](const std::string& p) {
      return ShouldFail("probe", p) ? os::Presence::kUnknown : os::kSystemFileCalls.probe_file(p);
    },
    [](const std::string& a, const std::string& b) {
      return !ShouldFail("rename", a, b) && os::kSystemFileCalls.rename_file(a, b);
    },
    [](const std::string& p) { return !ShouldFail("remove", p) && os::kSystemFileCalls.remove_file(p); },
    [](const std::string& p) { return !ShouldFail("rmdir", p) && os::kSystemFileCalls.remove_directory(p); },
    [](const std::string& p, std::string& data, std::string& error) {
      if (ShouldFail("read", p)) return error = "injected fault", os::IoResult::kOpenFailed;
      return os::kSystemFileCalls.read_file(p, data, error);
    },
    [](const std::string& p, const std::string& data, std::string& error) {
      if (ShouldFail("write", p)) return error = "injected fault", os::IoResult::kOpenFailed;
      return os::kSystemFileCalls.write_file(p, data, error);
    },
};

}  // namespace

ScopedSeam::ScopedSeam(std::function<bool(const Call&)> fail) {
  state = State{std::move(fail), 0, 0};
  os::file_calls = kCountingCalls;
}

ScopedSeam::~ScopedSeam() {
  os::file_calls = os::kSystemFileCalls;
  state = State{};
}

int ScopedSeam::calls() const { return state.calls; }
int ScopedSeam::failed() const { return state.failed; }

std::function<bool(const Call&)> FailNth(int n) {
  return [n](const Call& call) { return call.index == n; };
}

std::function<bool(const Call&)> FailFromNth(int n) {
  return [n](const Call& call) { return call.index >= n; };
}

}  // namespace seam
