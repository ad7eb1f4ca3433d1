#pragma once
// Unpacks a ZIP archive of an application bundle into a directory, exactly:
// directories, files with their permission bits and modification times,
// symbolic links as links, and the extended attributes of AppleDouble members
// (set as user.NAME where the file system takes them).
#include <functional>
#include <string>

namespace vael {

using Warn = std::function<void(const std::string&)>;

struct ExtractOptions {
  unsigned threads = 0;  // 0: one per processor, at most 8
  Warn warn = [](const std::string&) {};
};

// The room left free on the destination's volume beyond the declared size.
inline constexpr unsigned long long kSpaceReserve = 64ull << 20;

// Extracts `archivePath` into `destination` (created, one level, if missing).
// The archive is checked whole first (see planExtraction), then refused when
// its declared size exceeds the volume's free space less kSpaceReserve;
// nothing is written before both checks pass. Every path is created beneath
// the destination without following links; links come last, directory modes
// and times after everything inside them. Throws PlatformError (domain other
// for a refused or damaged archive, POSIX for a failed file operation),
// including when an entry's data differs from its declared size; what was
// written before the failure stays.
void extractArchive(const std::string& archivePath, const std::string& destination,
                    const ExtractOptions& options = {});

}  // namespace vael
