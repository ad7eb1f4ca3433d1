#pragma once
// A fresh directory for one test under /tmp, removed with everything in it
// when the object goes.
#include <string>

namespace vael::testing {

class ScratchDir {
 public:
  // mkdtemp under /tmp; path() is its real path (no links), as the tests
  // compare it with paths the code under test resolved. Throws
  // std::runtime_error when no directory can be made.
  ScratchDir();
  // Removes everything below, read-only directories included; errors are
  // ignored, as a destructor may run while a test is failing.
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

}  // namespace vael::testing
