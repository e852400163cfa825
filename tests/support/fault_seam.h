// Counts the platform layer's file calls and fails the ones a test chooses.
#pragma once

#include <functional>
#include <string>

namespace seam {

struct Call {
  int index;         // 1-based, counted over every file call since Install
  const char* name;  // "probe", "rename", "remove", "rmdir", "read", "write"
  const std::string& path;
  const std::string& other;  // a rename's new name; empty otherwise
};

// Installs the counting wrappers; `fail` decides per call whether it fails
// (a failed call does nothing). The destructor puts the system's calls back.
class ScopedSeam {
 public:
  explicit ScopedSeam(std::function<bool(const Call&)> fail = nullptr);
  ~ScopedSeam();
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;
  int calls() const;  // file calls made so far
  int failed() const;  // calls that were made to fail
};

std::function<bool(const Call&)> FailNth(int n);       // only the N-th call
std::function<bool(const Call&)> FailFromNth(int n);   // the N-th and every later one

}  // namespace seam
