#pragma once
// Durable storage primitives. Each throws a Failure with the codes named below
// or the platform's PlatformError unchanged.
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace vael {

// Replaces the content of `path` atomically and pushes it to stable storage
// with its directory entry. Throws the platform's write error (old content
// kept), or Failure "journal-write" / "journal-sync" after the new content is
// in place ("journal-sync" also when the directory cannot be opened or
// flushed).
void durable(FileSystem& files, std::string_view data, const std::string& path);

// rename(2) `from` to `to`, then flushes both parent directories. Throws a
// POSIX PlatformError carrying the rename's errno (nothing changed then), or
// Failure "journal-sync" when a directory cannot be opened or flushed after
// the rename (the entry is then under `to`, not yet stable).
void move(FileSystem& files, const std::string& from, const std::string& to);

// fsyncs every regular file below `root`, one descriptor at a time; links and
// special files are never opened. Throws Failure "filesystem-error" or
// "journal-sync", or the platform's error when attributes cannot be read.
void syncTree(FileSystem& files, const std::string& root);

// The identity of the volume that holds `path`. Throws Failure
// "volume-unavailable" for a read-only volume or one without identity, or the
// platform's error when the volume cannot be queried.
std::string volumeID(FileSystem& files, const std::string& path);

}  // namespace vael
