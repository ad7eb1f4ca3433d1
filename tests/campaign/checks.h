#pragma once
// What must hold after every start of the installer and at the end of a
// point. Each check returns the problems it found (empty when all hold); a
// problem marked lost means the user would have been left without a
// working, correctly signed application.
#include <optional>
#include <string>
#include <vector>

#include "tests/campaign/world.h"

namespace vael::campaign {

struct Findings {
  std::vector<std::string> problems;
  bool lost = false;
  void add(const std::string& text, bool losesApp = false) {
    problems.push_back(text);
    lost |= losesApp;
  }
};

// The journal's phase and error, read from state.json; nullopt phase when
// there is no journal yet. A journal that does not decode is a problem.
struct Journal {
  std::optional<std::string> phase;
  std::optional<std::string> error;
};
Journal readJournal(const World& world, Findings& findings);

// The version of a validly signed bundle that satisfies `requirement`, or
// nullopt.
std::optional<std::string> verifiedVersion(const std::string& bundle, const std::string& requirement);

// After any start: the journal decodes; the target verifies (old or new)
// unless the journal says "replacing" or "rolling-back"; before "completed"
// the old version is still at the target or in the workspace as old.app.
void checkAfterStart(const World& world, const Template& tmpl, Findings& findings);

// At the end: a terminal phase among `allowed`, the installed version agrees
// with it, and nothing but the application and its workspace lies in the
// Applications folder. Returns the journal read.
Journal checkAtEnd(const World& world, const Template& tmpl,
                   const std::vector<std::string>& allowed, Findings& findings);

}  // namespace vael::campaign
