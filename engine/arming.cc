// Arming and commit: wait for the host's command, then for the host and the
// application to be gone, and swap the bundles by two renames.
#include "engine/installer.h"
#include "records/phases.h"
#include "platform/paths.h"
#include "storage/storage.h"

namespace vael {

std::optional<Command> Installer::readCommand() {
  try {
    return decodeCommand(services_.files.readFile(commandURL()));
  } catch (...) {
    // Absent, unreadable or caught half-written: no command yet.
    return std::nullopt;
  }
}

bool Installer::cancelRequested() {
  auto command = readCommand();
  return command && command->action == "cancel";
}

// Links in each reported path are resolved before the comparison, so an application started
// through a link to target_ is found too.
bool Installer::runningTarget() {
  FileSystem& files = services_.files;
  for (const auto& bundle : services_.processes.runningApplicationBundles()) {
    if (!bundle) continue;
    const std::string location =
        standardizePath(files.resolveLinks(*bundle), files.currentDirectory());
    if (location == target_) return true;
  }
  return false;
}

void Installer::arm() {
  while (state_.phase == phase::prepared) {
    if (auto command = readCommand()) {
      if (command->action == "cancel") {
        save(phase::cancelled);
        return;
      }
      // Any other action is ignored and polling goes on. Both bundles are verified before the
      // phase changes, and parent and relaunch are set before save so that the same journal write
      // carries them.
      if (command->action == "restart" || command->action == "quit") {
        waitForVolume();
        verifyBundle(staged(), request_.version);
        verifyBundle(target_, state_.originalVersion);
        state_.parent = command->parent;
        state_.relaunch = command->action == "restart";
        save(phase::armed);
        return;
      }
    }
    services_.clock.sleep(kCommandPollInterval);
  }
}

bool Installer::waitForHostAndApplication() {
  for (;;) {
    // A parent below 1 means there is no host to wait for. The wait has no time limit; it ends
    // when both are gone or a cancel arrives.
    const bool hostPresent = state_.parent >= 1 && services_.processes.exists(state_.parent);
    if (!hostPresent && !runningTarget()) return true;
    if (cancelRequested()) {
      save(phase::cancelled);
      return false;
    }
    services_.clock.sleep(kCommandPollInterval);
  }
}

void Installer::commit() {
  if (!waitForHostAndApplication()) return;
  waitForVolume();
  if (cancelRequested()) return save(phase::cancelled);
  verifyBundle(staged(), request_.version);
  verifyBundle(target_, state_.originalVersion);
  // Verification takes time, so the command is read once more; after this point a cancel is no
  // longer looked at.
  if (cancelRequested()) return save(phase::cancelled);
  // The journal must say replacing before the first move. If the run stops between the two moves,
  // nothing lies at target_, and the next execute sees this phase and has recover put the backup
  // back.
  save(phase::replacing);
  move(services_.files, target_, backup());
  move(services_.files, staged(), target_);
  verifyBundle(target_, request_.version);
  save(phase::installed);
}

}  // namespace vael
