#pragma once
// The exclusive lock that keeps a second installer off a transaction.
#include <string>

namespace vael {

enum class LockOutcome {
  held,     // the lock is ours until the process exits
  refused,  // a lasting reason: held by another process, missing directory,
            // "lock" a link or not a file, no permission
  deferred, // a passing reason (descriptors exhausted, I/O error, no space,
            // read-only volume): a later start may succeed
};

// Opens `path` read-write, no-follow, create (0600), close-on-exec, and takes
// an exclusive non-blocking flock. On `held` the descriptor is deliberately
// never closed: the lock lasts exactly as long as the process.
LockOutcome lockTransaction(const std::string& path);

}  // namespace vael
