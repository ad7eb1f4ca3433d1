/*
 * Works out the folders for transactions, units and login entries from the environment, and
 * derives each transaction's file names from its own name. Creating, starting and cleaning up
 * share these functions, so they agree on the paths without storing them.
 */
#include "host/places.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/linux/posix_file_system.h"
#include "platform/paths.h"

namespace vael {
namespace {

// Unset, empty and relative values all give an empty string, which callers take as "use the
// default".
std::string absoluteVariable(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || value[0] != '/') return "";
  return standardizePath(value, "/");
}

std::string homeFolder() {
  std::string home = absoluteVariable("HOME");
  if (!home.empty()) return home;
  // The user database is consulted only when HOME is of no use, and its folder must be absolute
  // too.
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
    return standardizePath(entry->pw_dir, "/");
  throw PlatformError(ErrorDomain::other, 0, "no home folder: HOME is unset and the user has none");
}

}  // namespace

HostPlaces placesFromEnvironment() {
  std::string state = absoluteVariable("XDG_STATE_HOME");
  std::string config = absoluteVariable("XDG_CONFIG_HOME");
  // The home folder is looked up only for a missing variable, so with both XDG variables set a
  // user without a home still works.
  if (state.empty()) state = joinPath(homeFolder(), ".local/state");
  if (config.empty()) config = joinPath(homeFolder(), ".config");
  PosixFileSystem files;
  // Only the transactions path has its links resolved; the other two keep the form the environment
  // gave them.
  return {files.resolveLinks(joinPath(state, "vael/transactions")), joinPath(config, "systemd/user"),
          joinPath(config, "autostart")};
}

std::string unitName(const std::string& name) { return kAgentPrefix + name + ".service"; }

std::string unitPath(const HostPlaces& places, const std::string& name) {
  return joinPath(places.units, unitName(name));
}

std::string enablementLink(const HostPlaces& places, const std::string& name) {
  return joinPath(joinPath(places.units, "default.target.wants"), unitName(name));
}

std::string autostartPath(const HostPlaces& places, const std::string& name) {
  return joinPath(places.autostart, kAgentPrefix + name + ".desktop");
}

}  // namespace vael
