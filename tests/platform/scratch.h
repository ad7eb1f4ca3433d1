#pragma once
// Helpers shared by the platform tests: a scratch directory for probes, test
// bundles holding the probe program, and waiting for the probe's report.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace vael::test {

// A scratch directory that lets every probe started from it exit before it
// is removed.
class Scratch : public vael::testing::ScratchDir {
 public:
  ~Scratch();
};

// Writes `bundle`/Contents/Info.plist with `infoPlist` (none when nullopt)
// and creates Contents/MacOS.
void makeBundle(const std::string& bundle, const std::optional<std::string>& infoPlist);
// An XML property list whose dictionary maps CFBundleExecutable to `name`.
std::string infoPlistNaming(const std::string& name);
// A bundle whose program "probe" is a copy of the probe application.
void makeProbeBundle(const std::string& bundle);

struct ProbeReport {
  bool sessionLeader = false;
  std::string descriptors;
  std::vector<std::string> arguments;
};
// Waits (bounded, about a minute) for `scratch`/probe-report and reads it.
std::optional<ProbeReport> awaitProbeReport(const std::string& scratch);
// Lets every probe started from `scratch` exit.
void releaseProbes(const std::string& scratch);
// Polls until `done()` holds, at most about a minute; returns its last value.
bool eventually(const std::function<bool()>& done);

std::string readFile(const std::string& path);

}  // namespace vael::test
