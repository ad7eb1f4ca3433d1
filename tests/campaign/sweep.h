#pragma once
// The three per-syscall sweeps: kill the installer at every point, cut the
// power at every point, and fail every point with an error.
#include <string>
#include <vector>

#include "tests/campaign/checks.h"
#include "tests/campaign/trace.h"
#include "tests/campaign/world.h"

namespace vael::campaign {

enum class Fault { kill, power, error };

struct SweepPlan {
  Fault fault = Fault::kill;
  std::string errorName;  // for Fault::error: ENOSPC, EIO, EACCES, EXDEV
  std::vector<std::string> syscalls;
};

struct PointResult {
  bool tried = false;      // the fault really happened (SIGKILL seen, error injected)
  bool recovered = false;  // every check held and the transaction ended as it must
  bool lost = false;       // some start left no working application
  bool exact = false;      // the expected outcome was derived from the dry run
  std::string detail;
};

struct SweepResult {
  std::string name;
  std::vector<PointResult> points;
  int tried() const;
  int recovered() const;
  int lost() const;
  int exact() const;
};

struct Campaign {
  Tools tools;
  Template tmpl;
  std::string root;  // scratch root of the whole run
  int jobs = 2;
  bool keepFailures = true;
};

// Runs the dry run (on a volume for power cuts), then every point in
// parallel, each point in a subreaper process of its own.
SweepResult runSweep(const Campaign& campaign, const SweepPlan& plan, const std::string& name,
                     int stride);

// Starts the installer as the launch agent would until a start exits 0,
// checking after every start. Returns the number of starts.
int restartUntilDone(const Campaign& campaign, const World& world, const std::string& log,
                     Findings& findings);

}  // namespace vael::campaign
