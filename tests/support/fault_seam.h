// Counts the platform layer's file calls and fails the ones a test chooses.
#pragma once

#include <functional>
#include <string>

namespace seam {

struct Call {
  int index;         // 1-based, counted over every file call since Install
  const char* name;  // "probe", "readonly", "writable", "link", "rename", "replace",
                     // "same", "remove", "rmdir", "read", "write", "blocks",
                     // "copy", "append", "append unflushed", "mkdir",
                     // "flush", "inuse"
  const std::string& path;
  const std::string& other;  // a link's, rename's or replace's new name; empty otherwise
};

using Plan = std::function<bool(const Call&)>;

// Installs the counting wrappers; `fail` decides per call whether it fails and `busy`
// whether it finds the file held by another process (either does nothing). Pauses
// between tries are counted, not slept. The destructor puts the system's calls back.
class ScopedSeam {
 public:
  explicit ScopedSeam(Plan fail = nullptr, Plan busy = nullptr);
  ~ScopedSeam();
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;
  int calls() const;   // file calls made so far
  int failed() const;  // calls that were made to fail or found busy
  unsigned paused_ms() const;  // the pauses asked for, in all
};

Plan FailNth(int n);       // only the N-th call
Plan FailFromNth(int n);   // the N-th and every later one
// Every link, rename or replace from or to `path`: as if another process held it
// open without sharing.
Plan FailMovesOf(const std::string& path);

}  // namespace seam
