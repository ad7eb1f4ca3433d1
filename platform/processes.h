#pragma once
// Processes: existence probes and the bundles running applications came from.
#include <optional>
#include <string>
#include <vector>

namespace vael {

class Processes {
 public:
  virtual ~Processes() = default;
  // kill(pid, 0) == 0.
  virtual bool exists(int pid) = 0;
  // A snapshot: for each running application, the bundle it was started from
  // (a program X.app/Contents/MacOS/NAME runs from X.app), or nullopt.
  virtual std::vector<std::optional<std::string>> runningApplicationBundles() = 0;
};

}  // namespace vael
