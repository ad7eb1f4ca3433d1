#pragma once
// Building ZIP archives entry by entry for tests, hostile ones included:
// names, types, modes and sizes are whatever the test says.
#include <string>
#include <sys/types.h>
#include <vector>

namespace vael::test {

struct CraftedEntry {
  std::string name;
  mode_t mode;               // type and permission bits, e.g. S_IFREG | 0644
  std::string data;          // a file's content
  std::string linkTarget;    // for S_IFLNK
  std::string hardlink;      // when set, the entry is a hard link to this name
};

// Writes `entries` as a ZIP to `path` with libarchive's writer.
void writeZip(const std::string& path, const std::vector<CraftedEntry>& entries);

std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);

// Rewrites, everywhere the archive records it (central directory, local header,
// data descriptor), the uncompressed size of the entry called `name`.
void setDeclaredSize(std::string& zip, const std::string& name, uint32_t size);

// Replaces every occurrence of `from` in `bytes` by `to` (same length).
void replaceAll(std::string& bytes, const std::string& from, const std::string& to);

}  // namespace vael::test

namespace vael::test {
// Rewrites the Unix mode (type and permission bits) the central directory
// records for the entry called `name`.
void setStoredMode(std::string& zip, const std::string& name, uint16_t mode);
}  // namespace vael::test
