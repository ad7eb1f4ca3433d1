#pragma once
// Running vael-txn from tests, with the scratch folders as its XDG places.
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/host/host_fixture.h"

namespace vael::testing {

struct CliResult {
  int status;
  std::string out, err;
};

inline std::string shellQuoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string txnCommand(const std::vector<std::string>& arguments) {
  std::string line = shellQuoted(std::string(VAEL_BIN_DIR) + "/vael-txn");
  for (const auto& a : arguments) line += " " + shellQuoted(a);
  return line;
}

// Points the toolkit at the scratch folders and hides any user manager.
inline void useScratchPlaces(const HostScratch& s) {
  setenv("XDG_STATE_HOME", (s.root + "/state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (s.root + "/config").c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
}

inline CliResult txn(HostScratch& s, const std::vector<std::string>& arguments) {
  const std::string out = s.root + "/cli.out", err = s.root + "/cli.err";
  const int raw = std::system((txnCommand(arguments) + " >" + shellQuoted(out) + " 2>" + shellQuoted(err)).c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, s.read(out), s.read(err)};
}

}  // namespace vael::testing
