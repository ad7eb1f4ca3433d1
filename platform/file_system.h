#pragma once
// Files and volumes: every file-system service the installer uses goes through
// this one interface, so tests can substitute a fake or a fault-injecting
// wrapper. Paths are absolute texts. Unless a method says otherwise, failures
// throw PlatformError in the POSIX domain whose text names the call and path.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vael {

// What lstat says an entry is, without following a final symbolic link.
struct EntryAttributes {
  std::optional<bool> isRegularFile;  // absent when the type cannot be told
  std::optional<bool> isSymbolicLink;
  std::optional<std::uint64_t> fileSize;  // regular files only
};

// A recursive walk below a root: hidden entries included, directories
// descended into, symbolic links never followed. Entries that cannot be read
// are passed over.
class TreeWalk {
 public:
  virtual ~TreeWalk() = default;
  // The next entry's absolute path, or nullopt when the walk is exhausted.
  virtual std::optional<std::string> next() = 0;
};

struct VolumeAttributes {
  std::optional<std::string> identity;  // stable text naming the volume itself
  std::optional<bool> readOnly;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Whole-file read, following links.
  virtual std::string readFile(const std::string& path) = 0;
  // Atomic whole-file write: a temporary file beside `path`, written, flushed,
  // then renamed over `path`. On failure the temporary file is removed and
  // `path` keeps its old content. A failed flush of the temporary file throws
  // PlatformError::posix(errno, "fsync", path), which isFlushError tells from
  // a failed write (any other PlatformError).
  virtual void writeFileAtomically(const std::string& path, std::string_view data) = 0;

  // Raw descriptor calls for the durable primitives. They never throw: open
  // returns a descriptor or -1, the others 0 or -1, with errno set.
  virtual int openReadOnly(const std::string& path, bool noFollow) = 0;
  virtual int fsync(int fd) = 0;
  // The strongest flush the platform offers beyond fsync.
  virtual int fullFlush(int fd) = 0;
  virtual int close(int fd) = 0;
  // rename(2): 0, or -1 with errno set.
  virtual int rename(const std::string& from, const std::string& to) = 0;

  // Whether anything exists at `path`, following a final symbolic link.
  virtual bool exists(const std::string& path) = 0;
  // Removes `path` and everything below it; a link is removed, never followed.
  // A missing entry is an error.
  virtual void removeTree(const std::string& path) = 0;
  // Recursive copy; `to` must not exist. Links are copied as links; files keep
  // content, permission bits, modification times and extended attributes.
  virtual void copyTree(const std::string& from, const std::string& to) = 0;
  // Creates one directory (the parent must exist, `path` must not). With a
  // mode, that is the directory's exact mode whatever the umask.
  virtual void createDirectory(const std::string& path, std::optional<mode_t> mode) = 0;
  // Immediate entries as absolute paths, hidden ones included, no "." or "..".
  virtual std::vector<std::string> listDirectory(const std::string& path) = 0;
  // A recursive walk below `root`, or null when no walk can be started.
  virtual std::unique_ptr<TreeWalk> walk(const std::string& root) = 0;
  // lstat of one entry.
  virtual EntryAttributes attributes(const std::string& path) = 0;

  // The volume that holds `path`.
  virtual VolumeAttributes volumeAttributes(const std::string& path) = 0;
  // Bytes available to an unprivileged user on the volume of `path`.
  virtual std::optional<std::uint64_t> availableCapacity(const std::string& path) = 0;

  // `path` with every symbolic link resolved: the real path of its longest
  // existing part with the rest appended as it is. Never throws.
  virtual std::string resolveLinks(const std::string& path) = 0;
  virtual std::string currentDirectory() = 0;
  // $HOME, else the password database's home of the current user.
  virtual std::string homeDirectory() = 0;
};

// Whether `error`, thrown by writeFileAtomically, reports a failed flush of
// the temporary file rather than a failed write.
inline bool isFlushError(const PlatformError& error) {
  return error.domain() == ErrorDomain::posix && error.message().starts_with("fsync ");
}

}  // namespace vael
