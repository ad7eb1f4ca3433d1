#pragma once
// The toolkit's own stand-in for the per-user agent where no user manager
// runs: it starts the installer again after an unfinished run, as the unit's
// Restart=on-failure would, and is started again at login by its autostart
// entry.
#include <functional>
#include <string>
#include <vector>

#include "host/places.h"
#include "platform/file_system.h"

namespace vael {

// Runs `program` with `arguments` to its end and returns its exit status
// (128 + N after a death by signal N). Throws PlatformError when it cannot be
// started.
int runProgram(const std::string& program, const std::vector<std::string>& arguments);

// Holds the supervisor lock of `directory` (a second supervisor returns 0 at
// once, starting nothing) and calls `runInstaller` until it returns 0 (the
// transaction is finished or unusable) or 2 (a usage error, which no retry
// mends); after any other status, a death by a signal or a failure to start,
// it calls `pause(kRestartSeconds)` and starts it again. At the end it
// removes the transaction's autostart entry. Returns the number of starts.
// `onLocked` runs once the lock is held, before the first start.
int superviseInstaller(const HostPlaces& places, const std::string& directory,
                       const std::function<int()>& runInstaller,
                       const std::function<void(int seconds)>& pause,
                       const std::function<void()>& onLocked = [] {});

}  // namespace vael
