// Preparation: record the installed bundle, extract and check the new one,
// and leave a verified, flushed copy in the workspace.
#include "engine/installer.h"
#include "records/phases.h"
#include "platform/paths.h"
#include "records/failure.h"
#include "storage/storage.h"

namespace vael {

void Installer::verifyBundle(const std::string& bundle, const std::optional<std::string>& version) {
  verify(bundles(), bundle, state_.requirement, request_.bundleID, version);
}

// An error while reading the volume counts as absent, so waitForVolume keeps polling instead of
// failing the transaction.
bool Installer::volumePresent() {
  try {
    return volumeID(services_.files, parentPath(target_)) == state_.volume;
  } catch (...) {
    return false;
  }
}

void Installer::waitForVolume() {
  while (!volumePresent()) {
    status(phase::waitingForVolume);
    services_.clock.sleep(kVolumePollInterval);
  }
  // Puts the real phase back as the last status after a wait; status drops it when nothing
  // changed.
  status(state_.phase);
}

void run(ChildProcesses& children, const std::string& executable,
         const std::vector<std::string>& arguments) {
  if (children.run(executable, arguments) != 0) throw Failure(code::extractFailed);
}

void Installer::prepare() {
  FileSystem& files = services_.files;
  state_.volume = volumeID(files, parentPath(target_));
  // The requirement must be recorded before verifyBundle, which checks against it. Later checks of
  // the new bundle use this same value, so the update has to satisfy what the installed
  // application set.
  state_.requirement = requirementFor(bundles(), target_);
  state_.originalVersion = applicationVersion(bundles(), target_);
  verifyBundle(target_, std::nullopt);
  save(phase::preparing);

  // A run interrupted while preparing starts over, so leftovers of the earlier attempt are cleared
  // here and below.
  if (files.exists(workspace())) files.removeTree(workspace());
  files.createDirectory(workspace(), 0700);
  const std::string probe = joinPath(workspace(), "write-check");
  // Shows that the workspace takes a durable write before time is spent on extraction.
  durable(files, "check", probe);
  files.removeTree(probe);

  const std::string extracted = joinPath(directory_, "extracted");
  if (files.exists(extracted)) files.removeTree(extracted);
  files.createDirectory(extracted, std::nullopt);
  run(services_.children, services_.archiveTool, {"-x", "-k", request_.archive, extracted});

  const std::string bundle = findNewBundle(extracted);
  verifyBundle(bundle, request_.version);
  checkSpace(bundle);
  files.copyTree(bundle, staged());
  // The copy is checked again and flushed before prepared is saved, so that phase is not recorded
  // for a staged bundle that is incomplete on disk.
  verifyBundle(staged(), request_.version);
  syncTree(files, staged());
  files.removeTree(extracted);
  save(phase::prepared);
}

std::string Installer::findNewBundle(const std::string& extracted) {
  std::vector<std::string> bundles;
  for (const auto& entry : services_.files.listDirectory(extracted))
    if (pathExtension(entry) == "app") bundles.push_back(entry);
  if (bundles.size() != 1) throw Failure(code::invalidArchive);
  // The archive comes from outside: a top-level link could make any signed
  // bundle on this machine the "new" one and would be installed as a link.
  const EntryAttributes entry = services_.files.attributes(bundles.front());
  // An attribute that cannot be determined counts as true and so rejects the bundle.
  if (entry.isSymbolicLink.value_or(true) || entry.isRegularFile.value_or(true))
    throw Failure(code::invalidArchive);
  return bundles.front();
}

void Installer::checkSpace(const std::string& bundle) {
  FileSystem& files = services_.files;
  // Unknown capacity becomes 0 and ends in diskFull. For 100 entries totalling 10485760 bytes the
  // estimate is 67108864 + 13107200 + 10485760 = 90701824, and the free space must exceed it.
  const unsigned long long available = files.availableCapacity(workspace()).value_or(0);
  unsigned long long estimate = kSpaceReserve;
  if (auto walk = files.walk(bundle)) {
    while (auto entry = walk->next()) {
      const unsigned long long size = files.attributes(*entry).fileSize.value_or(0);
      estimate += size + kPerEntryAllowance;
    }
  }
  if (!(available > estimate)) throw Failure(code::diskFull);
}

}  // namespace vael
