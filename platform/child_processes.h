#pragma once
// Running a helper program to its end.
#include <string>
#include <vector>

namespace vael {

class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;
  // Runs `executable` with exactly `arguments` (not including its own name),
  // standard output and error both on the caller's standard error, standard
  // input, environment and working directory inherited, no other descriptor.
  // Waits without limit and returns its exit status (128 + N for a death by
  // signal N). Throws PlatformError when it cannot be started.
  virtual int run(const std::string& executable, const std::vector<std::string>& arguments) = 0;
};

}  // namespace vael
