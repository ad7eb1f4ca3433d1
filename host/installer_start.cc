/*
 * Gets the installer running for an existing transaction and chooses who restarts it. With an
 * active systemd user manager it writes a unit, reloads the manager, then enables and starts the
 * unit. Otherwise it writes a login entry and launches the supervisor. On both paths the file is
 * written durably before anything is started, and the request must already name this transaction's
 * unit.
 */
#include "host/installer_start.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/agent_files.h"
#include "host/supervisor.h"
#include "host/transactions.h"
#include "platform/error.h"
#include "platform/linux/spawn_program.h"
#include "platform/paths.h"
#include "records/records.h"
#include "storage/storage.h"

namespace vael {
namespace {

// Fixed locations are tried instead of searching PATH. An empty result means no systemctl, which
// userManagerRuns checks before it starts one.
std::string systemctl() {
  for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (::access(path, X_OK) == 0) return path;
  return "";
}

// stat follows links, so a symbolic link to an executable file passes. The regular-file test is
// needed because X_OK also succeeds on a directory that can be searched.
void checkProgram(const std::string& what, const std::string& path) {
  struct stat st;
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(path.c_str(), X_OK) != 0)
    refuse("the " + what + " is not an absolute path to an executable file: " + path);
}

// Waits for each command to end and throws on a nonzero status, so a failed reload stops the
// sequence before the unit is enabled.
void runSystemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"--user"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const int pid = spawnProgram(systemctl(), all, {.outputToStandardError = true});
  const int status = waitForExit(pid);
  if (status != 0)
    throw PlatformError(ErrorDomain::launch, status,
                        "systemctl --user " + arguments.front() + " exited with status " +
                            std::to_string(status));
}

}  // namespace

bool userManagerRuns() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/' || systemctl().empty()) return false;
  struct stat st;
  // Without the manager's socket there is nothing to ask, so no process is started.
  if (::stat(joinPath(runtime, "systemd/private").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return false;
  try {
    const int pid = spawnProgram(systemctl(), {"--user", "--quiet", "is-active", "default.target"},
                                 {.outputToStandardError = true});
    // is-active exits with 0 only when the target is active. A manager that has not reached
    // default.target therefore counts as not running, and startInstaller takes the supervisor
    // path.
    return waitForExit(pid) == 0;
  } catch (...) {
    return false;
  }
}

StartedBy startInstaller(FileSystem& files, const HostPlaces& places, const std::string& directory,
                         const StartOptions& options) {
  const std::string name = lastComponent(directory);
  const Request request = decodeRequest(files.readFile(joinPath(directory, "request.json")));
  // The unit is written to request.agent but enabled by unitName(name). If the two differed,
  // systemctl would look for a unit that was not written.
  if (request.agent != unitPath(places, name))
    refuse("the request's agent is not this transaction's unit " + unitPath(places, name));
  checkProgram("installer", options.installer);

  if (userManagerRuns()) {
    makeFolders(places.units);
    durable(files, unitText(options.installer, directory, sessionEnvironment()), request.agent);
    // systemd reads unit files on reload, so this belongs after the write and before the enable.
    runSystemctl({"daemon-reload"});
    runSystemctl({"enable", "--now", unitName(name)});
    return StartedBy::userManager;
  }

  // An installer at /opt/app/vael-update gives /opt/app/vael-txn.
  const std::string supervisor = options.supervisor.empty()
                                     ? joinPath(parentPath(options.installer), "vael-txn")
                                     : options.supervisor;
  checkProgram("supervisor", supervisor);
  makeFolders(places.autostart);
  // Written before the supervisor starts, because the supervisor deletes this entry when it ends.
  // Written afterwards, it could outlast a run that finished quickly.
  durable(files, autostartText(supervisor, options.installer, directory), autostartPath(places, name));
  // `supervise` detaches at once; what this waits for is that first step.
  const int pid = spawnProgram(supervisor, {"supervise", directory, "--installer", options.installer},
                               {.newSession = true});
  const int status = waitForExit(pid);
  if (status != 0)
    throw PlatformError(ErrorDomain::launch, status,
                        "the supervisor " + supervisor + " exited with status " + std::to_string(status));
  return StartedBy::supervisor;
}

}  // namespace vael
