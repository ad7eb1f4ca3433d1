#pragma once
// The rules every accepted update request obeys. The installer refuses a
// request that breaks one; a host checks the same rules before it writes one.
#include <optional>
#include <string>

#include "platform/file_system.h"
#include "records/records.h"

namespace vael {

inline constexpr const char* kAcceptedBundleIDs[] = {"com.tallowbright.vael",
                                                      "com.tallowbright.vael.nightly"};
inline constexpr const char* kArgumentPrefix = "--fresh-start=";
inline constexpr const char* kWorkspacePrefix = ".vael-update-";
// The name prefix of the per-user agent's file that starts the installer;
// the installer removes only such a file at the end.
inline constexpr const char* kAgentPrefix = "com.tallowbright.vael.update.";

// `target` is the request's target already made absolute and standardized.
// Checked in this order: the extension is exactly "app"; the path runs
// through no symbolic link; the bundle identifier is one of the accepted
// ones; every argument begins with "--fresh-start=". Returns a description of
// the first rule broken, or nullopt when all hold.
std::optional<std::string> brokenRequestRule(const Request& request, const std::string& target,
                                             FileSystem& files);

}  // namespace vael
