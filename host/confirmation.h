#pragma once
// The application's one call at start-up: confirming that it started.
#include <optional>
#include <string>
#include <vector>

#include "host/places.h"
#include "platform/file_system.h"

namespace vael {

inline constexpr const char* kUpdateArgument = "--vael-update=";

// The bundle this process runs from (/proc/self/exe, ".../X.app/Contents/
// MacOS/NAME" gives ".../X.app"), or nullopt when it runs from none.
std::optional<std::string> ownBundle();

// Writes DIRECTORY/boot.json, {"version": version, "target": target}, with
// `durable`.
void writeBoot(FileSystem& files, const std::string& directory, const std::string& version,
               const std::string& target);

// Confirms this application's start and returns the transaction directories
// it confirmed. `arguments` are the process's arguments (the program's name
// may lead); `bundle` is the application's own bundle, `version` its short
// version.
// - With "--vael-update=DIR" among them (the last one counts): writes
//   DIR/boot.json with the target text exactly as DIR/request.json holds it,
//   after checking that `bundle` with its links resolved is that target.
//   Refuses (PlatformError, see refuse) when it is not; read and decoding
//   errors of request.json are thrown as they are.
// - Without it: writes boot.json into every transaction below
//   places.transactions whose request targets `bundle` (links resolved) and
//   whose journal says "installed" or "confirming"; unreadable ones are
//   passed over.
std::vector<std::string> confirmStart(FileSystem& files, const HostPlaces& places,
                                      const std::vector<std::string>& arguments,
                                      const std::string& version, const std::string& bundle);

}  // namespace vael
