#include "engine/transaction.h"

#include <memory>

#include "engine/installer.h"
#include "engine/phases.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "storage/storage.h"

namespace vael {
namespace {

inline constexpr const char* kAgentPrefix = "com.tallowbright.vael.update.";

// Removes the workspace only where that cannot lose the user's application:
// the installed bundle's volume is the recorded one, no backup of the previous
// version is left, and the bundle in place is valid.
void removeWorkspace(const Services& services, Installer& installer) {
  FileSystem& files = services.files;
  const State& state = installer.state();
  try {
    if (volumeID(files, parentPath(installer.target())) != state.volume) return;
  } catch (...) {
    return;
  }
  if (files.exists(joinPath(state.workspace, "old.app"))) return;
  try {
    verify({services.signing, files}, installer.target(), state.requirement,
           installer.request().bundleID, std::nullopt);
    files.removeTree(state.workspace);
  } catch (...) {
  }
}

void removeAgentFile(const Services& services, const Installer& installer) {
  FileSystem& files = services.files;
  const std::string& agent = installer.request().agent;
  const std::string path = agent.empty() || agent[0] != '/' ? joinPath(files.currentDirectory(), agent)
                                                            : agent;
  if (parentPath(path) != services.agentDirectory) return;
  if (lastComponent(path).rfind(kAgentPrefix, 0) != 0) return;
  try {
    files.removeTree(path);
  } catch (...) {
  }
}

}  // namespace

int runTransaction(const Services& services, const std::string& directory) {
  std::unique_ptr<Installer> installer;
  try {
    installer = std::make_unique<Installer>(services, directory);
  } catch (...) {
    logMessage(services.log, Message::invalidTransaction, describe(std::current_exception()));
    return 0;
  }
  try {
    installer->execute();
  } catch (...) {
    installer->fail(std::current_exception());
  }
  if (!isOneOf(installer->state().phase, terminalPhases)) return 1;
  removeWorkspace(services, *installer);
  removeAgentFile(services, *installer);
  return 0;
}

}  // namespace vael
