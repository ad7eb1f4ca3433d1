#pragma once
// What an archive will put on disk, worked out and checked in full before
// anything is written: every refusal that depends on names, types, modes or
// the order of entries happens here.
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tools/archive/apple_double.h"

namespace vael {

struct PlannedEntry {
  size_t index = 0;        // position in a ZipReader pass
  std::string path;        // normalised, relative to the destination
  mode_t mode = 0;         // permission bits, never set-id
  bool hasTime = false;
  struct timespec mtime {};
  uint64_t size = 0;       // declared size of a file's data
  std::string linkTarget;  // links only
  Attributes attributes;   // to set as user.NAME
};

struct ExtractionPlan {
  std::vector<PlannedEntry> files;        // in archive order
  std::vector<PlannedEntry> directories;  // explicit and implied, parents first
  std::vector<PlannedEntry> links;
  uint64_t declaredBytes = 0;             // sum of the files' declared sizes
  std::vector<std::string> warnings;
};

// Reads every header of the ZIP at `archivePath` (and the AppleDouble members'
// data). Throws PlatformError (domain other) refusing the archive for: a bad
// name (see classifyEntry), a special file, a hard link, a set-user-id or
// set-group-id bit, a path given twice, a path that runs through a link or a
// file, a link without a target, a malformed AppleDouble member; or the
// reader's errors. Attributes that cannot be kept (on links, or for paths the
// archive does not hold) are dropped with a warning.
ExtractionPlan planExtraction(const std::string& archivePath);

}  // namespace vael
