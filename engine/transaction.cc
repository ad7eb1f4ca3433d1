#include "engine/transaction.h"

#include <memory>

#include "engine/installer.h"
#include "records/phases.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "records/request_rules.h"

namespace vael {
namespace {

// Removes the workspace only where that cannot lose the user's application:
// the installed bundle's volume is the recorded one, no backup of the previous
// version is left, and the bundle in place is valid.
void removeWorkspace(const Services& services, Installer& installer) {
  FileSystem& files = services.files;
  if (!installer.volumePresent()) return;
  if (files.exists(installer.backup())) return;
  try {
    verify({services.signing, files}, installer.target(), installer.state().requirement,
           installer.request().bundleID, std::nullopt);
    files.removeTree(installer.workspace());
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
