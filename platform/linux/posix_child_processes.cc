/*
 * Starts a program and blocks the calling thread until it exits, handing back the status from
 * waitForExit; a negative status becomes an exception built from errno.
 */
#include "platform/linux/posix_child_processes.h"

#include <cerrno>

#include "platform/error.h"
#include "platform/linux/spawn_program.h"

namespace vael {

int PosixChildProcesses::run(const std::string& executable, const std::vector<std::string>& arguments) {
  SpawnOptions options;
  options.outputToStandardError = true;
  const int pid = spawnProgram(executable, arguments, options);
  const int status = waitForExit(pid);
  if (status < 0) throw PlatformError::posix(errno, "Cannot wait for", executable);
  return status;
}

}  // namespace vael
