#pragma once
// Process probes and the running-application list, read from /proc.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"

namespace vael {

class PosixProcesses : public Processes {
 public:
  // kill(pid, 0) == 0, as is: a pid of 0 or less means a process group,
  // so callers decide what such ids mean before asking.
  bool exists(int pid) override;
  // One entry per live process whose program link /proc/PID/exe can be read:
  // its bundle (see bundleOfProgram) or nullopt. Kernel threads, zombies and
  // processes whose link this user may not read are left out. The path is
  // the kernel's view: symbolic links resolved, and after the bundle was
  // renamed it is the new name, so a copy started from a bundle that has
  // since been moved aside is reported at its new place.
  std::vector<std::optional<std::string>> runningApplicationBundles() override;
};

// The bundle a program runs from: for ".../X.app/Contents/MacOS/NAME" it is
// ".../X.app", otherwise nullopt. A trailing " (deleted)", which the kernel
// appends once the program file is unlinked, only changes NAME, so a copy
// whose program was deleted still counts as running from that bundle path.
std::optional<std::string> bundleOfProgram(std::string_view program);

}  // namespace vael
