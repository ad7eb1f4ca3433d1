#pragma once
// What lies below a bundle, as the seal records it, and where a bundle's own
// signature lives. Symbolic links are never followed while walking.
#include <cstdint>
#include <string>
#include <vector>

namespace vael {

struct TreeEntry {
  enum class Type { directory, file, link };
  std::string path;  // relative to the bundle, '/'-separated, no leading '/'
  Type type = Type::file;
  bool executable = false;  // regular files: any execute bit set
  std::uint64_t size = 0;   // regular files
  std::string target;       // links: the link's text

  bool operator==(const TreeEntry&) const = default;
};

struct TreeScan {
  // Every directory, regular file and link below the bundle except the
  // bundle's own signature, sorted by path (byte order).
  std::vector<TreeEntry> entries;
  // A directory or entry could not be read: nothing below can be trusted.
  std::string readError;
  // The first entry a strict check refuses: a link leading outside the
  // bundle, a set-user-id or set-group-id file, a special file (special files
  // are never listed in `entries`).
  std::string unsafe;
};

// The signature's folder and file relative to the bundle: below Contents/
// when the bundle has a Contents directory, at its top otherwise.
std::string signatureFolder(const std::string& bundle);
std::string signatureFile(const std::string& bundle);

TreeScan scanTree(const std::string& bundle);

// The same relative paths as signatureFolder/signatureFile, for a bundle
// found at `root` inside a scan, told from the scan alone.
std::string signatureFolderIn(const std::vector<TreeEntry>& entries, const std::string& root);

// Whether a directory name ends in one of the code extensions.
bool isCodeBundleName(const std::string& name);

// The nested code bundles of a scanned bundle: directories with a code
// extension below its Contents (below its top when it has no Contents), at
// any depth, deepest first.
std::vector<std::string> nestedBundles(const std::vector<TreeEntry>& entries);

// The signing identifier: CFBundleIdentifier of Contents/Info.plist, or of
// Resources/Info.plist in a versioned framework, else the directory's name.
std::string signingIdentifier(const std::string& bundle);

}  // namespace vael
