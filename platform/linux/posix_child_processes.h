#pragma once
// Running a helper program to its end with posix_spawn.
#include <string>
#include <vector>

#include "platform/child_processes.h"

namespace vael {

class PosixChildProcesses : public ChildProcesses {
 public:
  // As ChildProcesses::run. Throws PlatformError (see spawnProgram) when the
  // program cannot be started, and a posix-domain PlatformError when the
  // child cannot be waited for.
  int run(const std::string& executable, const std::vector<std::string>& arguments) override;
};

}  // namespace vael
