/*
 * Keeps restarting the installer where systemd does not, under a lock that admits one supervisor
 * per transaction. The installer run and the pause come in as callbacks, so the loop itself only
 * decides whether to go on.
 */
#include "host/supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/agent_files.h"
#include "host/housekeeping.h"
#include "platform/error.h"
#include "platform/linux/spawn_program.h"
#include "platform/paths.h"

namespace vael {

int runProgram(const std::string& program, const std::vector<std::string>& arguments) {
  const int pid = spawnProgram(program, arguments, {});
  const int status = waitForExit(pid);
  if (status < 0) throw PlatformError::posix(errno, "waitpid", program);
  return status;
}

int superviseInstaller(const HostPlaces& places, const std::string& directory,
                       const std::function<int()>& runInstaller,
                       const std::function<void(int seconds)>& pause,
                       const std::function<void()>& onLocked) {
  const std::string lockPath = joinPath(directory, kSupervisorLock);
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // This also covers a transaction directory that no longer exists: O_CREAT makes the file but not
  // its folder, so nothing is started.
  if (lock < 0) return 0;
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    return 0;
  }
  onLocked();
  int starts = 0;
  for (;;) {
    ++starts;
    // Stays -1 when runInstaller throws, which leads to the pause and another try. Runs giving 1,
    // an exception and then 0 return 3 starts.
    int status = -1;
    try {
      status = runInstaller();
    } catch (...) {
      // Not startable now: retried like a failed run.
    }
    // After the loop the login entry is removed while the lock is still held.
    if (status == 0 || status == 2) break;
    pause(kRestartSeconds);
  }
  ::unlink(autostartPath(places, lastComponent(directory)).c_str());
  ::close(lock);
  return starts;
}

}  // namespace vael
