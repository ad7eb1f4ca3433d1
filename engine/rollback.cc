// Rollback: put the bundle that was installed before the update back in place,
// deciding from what lies on disk, so it can be interrupted and run again.
#include "engine/installer.h"
#include "records/phases.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "records/failure.h"
#include "storage/storage.h"

namespace vael {

void Installer::recover() {
  FileSystem& files = services_.files;
  waitForVolume();
  if (runningTarget()) throw Failure(code::applicationRunning);
  if (files.exists(backup())) {
    verifyBundle(backup(), std::nullopt);
    if (files.exists(target_)) {
      const std::string rejected = joinPath(workspace(), "rejected.app");
      if (files.exists(rejected)) files.removeTree(rejected);
      move(files, target_, rejected);
    }
    move(files, backup(), target_);
  }
  verifyBundle(target_, std::nullopt);
  save(phase::rolledBack);
  if (!state_.relaunch) return;
  try {
    launch(false);
  } catch (...) {
    logMessage(services_.log, Message::reopenFailed, describe(std::current_exception()));
  }
}

}  // namespace vael
