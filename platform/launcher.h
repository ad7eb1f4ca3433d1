#pragma once
// Opening an application bundle as a new process.
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace vael {

class Launcher {
 public:
  // Receives the new process's id (0 when none) and an error (null when none).
  using Completion = std::function<void(int pid, std::exception_ptr error)>;
  virtual ~Launcher() = default;
  // Starts the program named by CFBundleExecutable in `bundle`/Contents/Info.plist
  // with exactly `arguments` after its name, in a session of its own, with no
  // descriptor but standard input, output and error. Returns at once; the
  // completion runs later, exactly once, on another thread. A started process
  // is reaped by the launcher when it exits, so kill(pid, 0) fails from then on.
  virtual void open(const std::string& bundle, const std::vector<std::string>& arguments,
                    Completion completion) = 0;
};

}  // namespace vael
