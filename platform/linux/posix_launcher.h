#pragma once
// Opening an application bundle as a new process on Linux.
#include <string>
#include <vector>

#include "platform/launcher.h"

namespace vael {

class PosixLauncher : public Launcher {
 public:
  // Starts a detached thread that reads `bundle`/Contents/Info.plist, starts
  // `bundle`/Contents/MacOS/<CFBundleExecutable> through spawnProgram in a
  // session of its own, reports (pid, null) or (0, error) to `completion`,
  // and then waits for the child so that it is reaped the moment it exits.
  // The child is never tied to this process's life: it keeps running when
  // the installer exits. CFBundleExecutable comes from the bundle, so it must
  // be a plain file name (not empty, no "/", not "." or ".."); anything else
  // is reported as an error, as are a missing or unparsable Info.plist and
  // every start failure. If no thread can be created, `completion` runs on
  // the calling thread with that error instead.
  void open(const std::string& bundle, const std::vector<std::string>& arguments,
            Completion completion) override;
};

// The program a bundle runs: `bundle`/Contents/MacOS/<CFBundleExecutable>.
// Throws PlatformError: posix domain when Info.plist cannot be read,
// propertyList domain when it does not parse, launch domain when the name is
// missing, not a string or not a plain file name.
std::string bundleProgram(const std::string& bundle);

}  // namespace vael
