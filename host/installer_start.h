#pragma once
// Starting the installer for a transaction as the per-user agent does.
#include <string>

#include "host/places.h"
#include "platform/file_system.h"

namespace vael {

struct StartOptions {
  // Absolute path of the installer program (vael-update).
  std::string installer;
  // Absolute path of vael-txn, which runs the supervisor; empty means
  // vael-txn beside the installer.
  std::string supervisor;
};

enum class StartedBy { userManager, supervisor };

// Whether a systemd user manager answers for this session.
bool userManagerRuns();

// Where a user manager runs: writes the unit named by the request's `agent`
// (which must be the unit path for this transaction in `places`), reloads the
// manager and enables and starts the unit. Elsewhere: writes the autostart
// entry and starts the supervisor detached in a session of its own. Refuses
// (see refuse) a request whose agent is not that unit, or an installer that
// is not an absolute path to an executable file; throws PlatformError when a
// file cannot be written or systemctl fails.
StartedBy startInstaller(FileSystem& files, const HostPlaces& places, const std::string& directory,
                         const StartOptions& options);

}  // namespace vael
