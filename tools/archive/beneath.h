#pragma once
// A directory that everything is written beneath. Every path handed to it is
// relative and is resolved against the directory's descriptor by the kernel
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, so no symbolic link (planted by
// an archive or already there) and no ".." can lead a write outside it.
// All failures throw vael::PlatformError (POSIX domain) naming the path.
#include <string>
#include <sys/types.h>
#include <ctime>

namespace vael {

class Beneath {
 public:
  // Opens `root` (creating it, one level, when missing). Throws on failure.
  explicit Beneath(const std::string& root);
  ~Beneath();
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;

  const std::string& root() const { return root_; }
  int descriptor() const { return fd_; }

  // Opens `path` beneath the root; `flags` as for open(2). The caller owns the
  // returned descriptor. A symbolic link anywhere in `path` fails with ELOOP.
  int open(const std::string& path, int flags, mode_t mode = 0) const;
  // Creates the directory `path`; an existing real directory is accepted.
  void makeDirectory(const std::string& path, mode_t mode) const;
  // Creates a new regular file (never an existing one) and returns its
  // descriptor, open for writing; the caller owns it.
  int createFile(const std::string& path, mode_t mode) const;
  // Creates the symbolic link `path` holding `target`; the target is stored,
  // never followed. Then gives the link itself the modification time `mtime`
  // (none when its tv_nsec is UTIME_OMIT).
  void makeLink(const std::string& path, const std::string& target, timespec mtime) const;

 private:
  std::string root_;
  int fd_ = -1;
};

// "a/b/c" -> {"a/b", "c"}; "c" -> {".", "c"}.
std::pair<std::string, std::string> splitParent(const std::string& path);

}  // namespace vael
