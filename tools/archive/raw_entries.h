#pragma once
// Two things the archive reader hides: it hands names over as C strings, so a
// name with a NUL byte would reach us cut short, as another name; and it turns
// entries of other types (devices, FIFOs, sockets) into regular files. This
// check reads the ZIP's own records (central directory and every local header)
// and refuses both before anything else is done with the archive.
#include <string>

namespace vael {

// Throws PlatformError: domain other when an entry name (in the central
// directory or a local header) is empty or holds a NUL byte, when an entry
// made on Unix records a type other than file, directory or link, or the central
// directory cannot be found or runs outside the file; POSIX when the file
// cannot be read.
void refuseUnsafeRawEntries(const std::string& archivePath);

}  // namespace vael
