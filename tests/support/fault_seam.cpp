#include "fault_seam.h"

#include "os/os.h"

namespace seam {
namespace {

// The index given last is in calls; pauses add to paused_ms without taking an index.
struct State {
  Plan fail, busy;
  int calls = 0;
  int failed = 0;
  unsigned paused_ms = 0;
} state;

const std::string kNone;

enum class Verdict { kPass, kFail, kBusy };

// Takes the next index, so a wrapper must ask exactly once per call. The fail plan is asked first
// and wins; an empty plan counts as no. With FailNth(3), the first two calls pass and the third
// gets index 3 and kFail.
Verdict Judge(const char* name, const std::string& path, const std::string& other = kNone) {
  const Call call{++state.calls, name, path, other};
  const Verdict verdict = state.fail && state.fail(call)   ? Verdict::kFail
                          : state.busy && state.busy(call) ? Verdict::kBusy
                                                           : Verdict::kPass;
  // Adds 1 for a busy verdict as well as for a failed one.
  state.failed += verdict != Verdict::kPass;
  return verdict;
}

// A call that the system would make unless the plan says it fails or is busy.
template <typename Call>
os::Result Through(Verdict verdict, Call call) {
  // On a fault the system call is not made at all, so the disk stays as it was.
  if (verdict == Verdict::kFail) return os::Result::kFailed;
  if (verdict == Verdict::kBusy) return os::Result::kBusy;
  return call();
}

// The same for a call that reads or writes a file's content.
template <typename Call>
os::IoResult IoThrough(Verdict verdict, std::string& error, Call call) {
  if (verdict == Verdict::kPass) return call();
  error = "injected fault";
  return verdict == Verdict::kBusy ? os::IoResult::kBusy : os::IoResult::kOpenFailed;
}

// Goes to the constant table and not through os::file_calls, which holds the wrappers while the
// seam is in and would make them call themselves.
const os::FileCalls& System() { return os::kSystemFileCalls; }

const os::FileCalls kCountingCalls = {
    [](const std::string& p, std::string* found) {
      return Judge("probe", p) != Verdict::kPass ? os::Presence::kUnknown : System().probe_file(p, found);
    },
    [](const std::string& p) {
      return Judge("readonly", p) != Verdict::kPass || System().is_read_only(p);  // unknown: as read-only
    },
    [](const std::string& p) { return Through(Judge("writable", p), [&] { return System().clear_read_only(p); }); },
    [](const std::string& a, const std::string& b) {
      return Through(Judge("link", a, b), [&] { return System().link_file(a, b); });
    },
    [](const std::string& a, const std::string& b) {
      return Through(Judge("rename", a, b), [&] { return System().rename_file(a, b); });
    },
    [](const std::string& a, const std::string& b) {
      return Through(Judge("replace", a, b), [&] { return System().replace_file(a, b); });
    },
    [](const std::string& a, const std::string& b) {
      // A fault reads as two different files.
      return Judge("same", a, b) == Verdict::kPass && System().same_file(a, b);
    },
    [](const std::string& p) { return Through(Judge("remove", p), [&] { return System().remove_file(p); }); },
    [](const std::string& p) { return Through(Judge("rmdir", p), [&] { return System().remove_directory(p); }); },
    [](const std::string& p, std::string& data, std::string& error) {
      return IoThrough(Judge("read", p), error, [&] { return System().read_file(p, data, error); });
    },
    [](const std::string& p, const std::string& data, std::string& error) {
      // Busy is reported as kOpenFailed here too, unlike in the reading calls.
      if (Judge("write", p) != Verdict::kPass) return error = "injected fault", os::IoResult::kOpenFailed;
      return System().write_file(p, data, error);
    },
    [](const std::string& p, const os::BlockSink& sink, std::string& error) {
      return IoThrough(Judge("blocks", p), error, [&] { return System().read_blocks(p, sink, error); });
    },
    [](const std::string& a, const std::string& b, const os::BlockSink& sink, std::string& error) {
      return IoThrough(Judge("copy", a, b), error, [&] { return System().copy_file(a, b, sink, error); });
    },
    [](const std::string& p, const std::string& data, bool flush, std::string& error) {
      if (Judge(flush ? "append" : "append unflushed", p) != Verdict::kPass)
        return error = "injected fault", os::IoResult::kOpenFailed;
      return System().append_file(p, data, flush, error);
    },
    [](const std::string& p) { return Through(Judge("mkdir", p), [&] { return System().make_directory(p); }); },
    [](const std::string& p) { return Through(Judge("flush", p), [&] { return System().flush_file(p); }); },
    [](unsigned ms) { state.paused_ms += ms; },
    [](const std::string& p) {
      // Busy means in use and a failure means not in use; a table without in_use also gives false.
      const Verdict verdict = Judge("inuse", p);
      return verdict == Verdict::kBusy || (verdict == Verdict::kPass && System().in_use && System().in_use(p));
    },
};

}  // namespace

ScopedSeam::ScopedSeam(Plan fail, Plan busy) {
  // Set before the table is swapped, so that the first wrapped call already gets index 1.
  state = State{std::move(fail), std::move(busy), 0, 0, 0};
  os::file_calls = kCountingCalls;
}

ScopedSeam::~ScopedSeam() {
  os::file_calls = os::kSystemFileCalls;
  // Also releases whatever the plans had captured.
  state = State{};
}

int ScopedSeam::calls() const { return state.calls; }
int ScopedSeam::failed() const { return state.failed; }
unsigned ScopedSeam::paused_ms() const { return state.paused_ms; }

Plan FailNth(int n) {
  return [n](const Call& call) { return call.index == n; };
}

Plan FailFromNth(int n) {
  return [n](const Call& call) { return call.index >= n; };
}

Plan FailMovesOf(const std::string& path) {
  return [path](const Call& call) {
    // Made a string so that == compares the text and not the pointers.
    const std::string name = call.name;
    return (name == "link" || name == "rename" || name == "replace") && (call.path == path || call.other == path);
  };
}

}  // namespace seam
