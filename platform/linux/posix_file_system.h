#pragma once
// The file system of a Linux host, over POSIX and Linux calls. Every
// descriptor it opens is close-on-exec and released on every path; every
// PlatformError it throws is in the POSIX domain and names the call and path.
#include "platform/file_system.h"

namespace vael {

class PosixFileSystem : public FileSystem {
 public:
  std::string readFile(const std::string& path) override;
  // A failed write or rename throws PlatformError::posix naming "write",
  // "open" or "rename"; a failed fsync of the temporary file throws one naming
  // "fsync" (see isFlushError). The temporary file is gone in both cases.
  void writeFileAtomically(const std::string& path, std::string_view data) override;

  int openReadOnly(const std::string& path, bool noFollow) override;
  int fsync(int fd) override;
  int fullFlush(int fd) override;
  int close(int fd) override;
  int rename(const std::string& from, const std::string& to) override;

  bool exists(const std::string& path) override;
  void removeTree(const std::string& path) override;
  // Throws for a FIFO, device or socket in the tree (ENOTSUP); what was copied
  // before a failure stays at `to`.
  void copyTree(const std::string& from, const std::string& to) override;
  void createDirectory(const std::string& path, std::optional<mode_t> mode) override;
  std::vector<std::string> listDirectory(const std::string& path) override;
  std::unique_ptr<TreeWalk> walk(const std::string& root) override;
  EntryAttributes attributes(const std::string& path) override;

  // identity: f_type and the two words of f_fsid in hex, as
  // "ef53-1234abcd-5678ef01"; none when f_fsid is zero.
  VolumeAttributes volumeAttributes(const std::string& path) override;
  std::optional<std::uint64_t> availableCapacity(const std::string& path) override;

  std::string resolveLinks(const std::string& path) override;
  std::string currentDirectory() override;
  std::string homeDirectory() override;
};

}  // namespace vael
