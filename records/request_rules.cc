/*
 * Tests a request with a chain of early returns, so the first failure decides the answer; only the
 * symbolic link rule uses the file system passed in.
 */
#include "records/request_rules.h"

#include <algorithm>

#include "platform/paths.h"

namespace vael {

std::optional<std::string> brokenRequestRule(const Request& request, const std::string& target,
                                             FileSystem& files) {
  if (pathExtension(target) != "app") return "the target's extension is not \"app\"";
  if (files.resolveLinks(target) != target) return "the target's path runs through a symbolic link";
  if (std::find(std::begin(kAcceptedBundleIDs), std::end(kAcceptedBundleIDs), request.bundleID) ==
      std::end(kAcceptedBundleIDs))
    return "the bundle identifier is not an accepted one";
  // rfind from position 0 can match only at the start, so this is a prefix test. An empty argument
  // list passes.
  for (const auto& argument : request.arguments)
    if (argument.rfind(kArgumentPrefix, 0) != 0)
      return "an argument does not begin with \"--fresh-start=\"";
  return std::nullopt;
}

}  // namespace vael
