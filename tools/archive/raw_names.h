#pragma once
// The archive reader hands names over as C strings, so a name with a NUL byte
// would reach us cut short, as another name. This check reads the ZIP's own
// records (central directory and every local header) and refuses such names
// before anything else is done with the archive.
#include <string>

namespace vael {

// Throws PlatformError: domain other when an entry name (in the central
// directory or a local header) is empty or holds a NUL byte, or the central
// directory cannot be found or runs outside the file; POSIX when the file
// cannot be read.
void refuseUnsafeRawNames(const std::string& archivePath);

}  // namespace vael
