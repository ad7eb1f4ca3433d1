/*
 * Judges the installer's results from what is on disk: the journal, the bundle at the target, the
 * backup in the workspace and what else lies in the Applications folder. Both checks read the
 * journal first, because its phase decides which version may be where, and then verify the
 * bundles. Problems are gathered in Findings rather than thrown, so one check can report several.
 */
#include "tests/campaign/checks.h"

#include <algorithm>
#include <filesystem>

#include "platform/codesign/seal_code_signing.h"
#include "platform/linux/posix_file_system.h"
#include "records/records.h"
#include "verify/verify.h"

namespace fs = std::filesystem;

namespace vael::campaign {

Journal readJournal(const World& world, Findings& findings) {
  Journal journal;
  const std::string path = world.txn + "/state.json";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as a journal and goes on
  // to decoding instead of passing for none.
  if (!fs::exists(fs::symlink_status(path, ec))) return journal;
  try {
    const State state = decodeState(readFile(path));
    journal.phase = state.phase;
    journal.error = state.error;
  } catch (const std::exception& error) {
    findings.add(std::string("state.json does not decode: ") + error.what());
  }
  return journal;
}

std::optional<std::string> verifiedVersion(const std::string& bundle, const std::string& requirement) {
  PosixFileSystem files;
  SealCodeSigning signing;
  const BundleServices services{signing, files};
  try {
    // Whatever these calls throw becomes nullopt, so callers cannot tell a missing bundle from a
    // badly signed one.
    verify(services, bundle, requirement, kBundleID, std::nullopt);
    return applicationVersion(services, bundle);
  } catch (...) {
    return std::nullopt;
  }
}

void checkAfterStart(const World& world, const Template& tmpl, Findings& findings) {
  const Journal journal = readJournal(world, findings);
  const std::string phase = journal.phase.value_or("");
  const auto installed = verifiedVersion(world.target, tmpl.requirement);
  const bool swapping = phase == "replacing" || phase == "rolling-back";
  if (!swapping && !installed)
    findings.add("phase \"" + phase + "\": no verified bundle at the target", true);
  // This holds during a swap too: in "replacing" an unverifiable target is accepted above, but
  // old.app must then be the old version.
  if (phase != "completed") {
    const auto backup = verifiedVersion(world.workspace() + "/old.app", tmpl.requirement);
    if (installed != std::optional<std::string>(kOldVersion) &&
        backup != std::optional<std::string>(kOldVersion))
      findings.add("phase \"" + phase + "\": the old version is gone before completed", true);
  }
}

Journal checkAtEnd(const World& world, const Template& tmpl,
                   const std::vector<std::string>& allowed, Findings& findings) {
  const Journal journal = readJournal(world, findings);
  const std::string phase = journal.phase.value_or("(none)");
  if (std::find(allowed.begin(), allowed.end(), phase) == allowed.end())
    findings.add("ended in \"" + phase + "\" (" + journal.error.value_or("") + ")");
  const auto installed = verifiedVersion(world.target, tmpl.requirement);
  // A missing journal reads as "(none)", so it calls for the old version like every phase but
  // "completed".
  const std::string expected = phase == "completed" ? kNewVersion : kOldVersion;
  if (installed != expected)
    findings.add("ended in \"" + phase + "\" with version " + installed.value_or("(none)") +
                     " installed", !installed.has_value());
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception. lost+found is allowed because ext file systems keep one at the root of a volume.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(world.apps, ec)) {
    const std::string name = entry.path().filename();
    if (entry.path() != world.target && entry.path() != world.workspace() && name != "lost+found")
      findings.add("left beside the application: " + name);
  }
  return journal;
}

}  // namespace vael::campaign
