#pragma once
// Clearing away a finished transaction: its directory (with any extracted
// archive left in it) and what the toolkit made to start the installer.
#include <functional>
#include <optional>
#include <string>

#include "host/places.h"
#include "host/transactions.h"
#include "platform/file_system.h"

namespace vael {

// Names of the lock files in a transaction directory: the installer's, and
// the toolkit supervisor's.
inline constexpr const char* kInstallerLock = "lock";
inline constexpr const char* kSupervisorLock = "supervisor.lock";

// Whether no process holds a flock on `path` (true when it does not exist).
bool lockIsFree(const std::string& path);

// When `directory`'s journal is terminal and neither lock in it is held:
// calls `report` with the journal, then removes the unit's enablement link,
// the unit file and the autostart entry when they are still there, and the
// directory itself. Returns the journal it reported, or nullopt when it left
// everything in place (journal missing, unreadable or not terminal, or a lock
// held). Throws PlatformError when the directory cannot be removed; the start
// files are removed first, so a retry finds nothing dangling.
std::optional<Journal> removeIfFinished(FileSystem& files, const HostPlaces& places,
                                        const std::string& directory,
                                        const std::function<void(const Journal&)>& report);

}  // namespace vael
