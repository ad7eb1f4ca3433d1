#pragma once
// Makes the ZIP archive a publisher ships: extracting it with extractArchive
// gives back the same tree, with links, permission bits, modification times
// and the user.* extended attributes (carried in AppleDouble members).
#include <string>

#include "tools/archive/extract.h"

namespace vael {

// Archives the directory `source` into a new file `archivePath` (replacing
// one that is there). With `keepParent` the archive's top level is the
// directory itself ("Name/..."), otherwise its contents. Links are stored as
// links, never followed. Throws PlatformError: POSIX for a file that cannot be
// read, domain other for what a ZIP cannot hold (a special file) or an archive
// write error; a partly written archive is removed.
void createArchive(const std::string& source, const std::string& archivePath, bool keepParent,
                   const Warn& warn = [](const std::string&) {});

}  // namespace vael
