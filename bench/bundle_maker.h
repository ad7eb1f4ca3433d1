#pragma once
// Generated application bundles for the benchmark: a tree of resource files
// of mixed sizes, some compressible and some not, symbolic links to files and
// to a directory, a versioned framework and a plug-in as nested bundles, and
// the benchmark application as the executable. Contents are deterministic.
// Every function throws std::runtime_error naming the path when it fails.
#include <cstdint>
#include <string>

namespace vael::bench {

struct BundleShape {
  int directories;         // Contents/Resources/dNNN
  int filesPerDirectory;
  std::uint64_t smallMax;  // resource files are 1 KiB .. smallMax bytes
  int largeFiles;          // in the framework, largeSize bytes each
  std::uint64_t largeSize;
};

struct BundleCensus {
  std::uint64_t bytes = 0;  // regular-file content
  std::uint64_t files = 0;
  std::uint64_t links = 0;
};

// Writes an unsigned bundle at `bundle` (which must not exist) with the
// identifier com.tallowbright.vael, CFBundleShortVersionString `version` and
// Contents/MacOS/app copied from `appProgram`.
BundleCensus makeBundle(const std::string& bundle, const BundleShape& shape, const std::string& version,
                        const std::string& appProgram);

// Rewrites Contents/Info.plist of `bundle` with another version.
void setVersion(const std::string& bundle, const std::string& version);

}  // namespace vael::bench
