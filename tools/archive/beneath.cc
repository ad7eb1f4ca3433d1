/*
 * Creates directories, files and links below one root directory whose descriptor is held open.
 * Paths are resolved by openat2 from that descriptor, either for the file itself or for its parent
 * directory. Operations without an openat2 form, such as mkdirat and symlinkat, open the parent
 * that way first and then act on the bare last component.
 */
#include "tools/archive/beneath.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/error.h"

namespace vael {
namespace {

// glibc 2.36 has no wrapper for openat2.
int openBeneath(int dirfd, const std::string& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL when nothing is to be created, unlike open, which
  // ignores it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  return static_cast<int>(fd);
}

// Closes a descriptor when leaving scope.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::pair<std::string, std::string> splitParent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Beneath::Beneath(const std::string& root) : root_(root) {
  fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // If mkdir fails, fd_ stays -1 and the error thrown is that of mkdir, for example ENOENT when
  // the parent is missing too.
  if (fd_ < 0 && errno == ENOENT && ::mkdir(root.c_str(), 0755) == 0)
    fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw PlatformError::posix(errno, "cannot open destination", root);
}

Beneath::~Beneath() {
  if (fd_ >= 0) ::close(fd_);
}

int Beneath::open(const std::string& path, int flags, mode_t mode) const {
  int fd = openBeneath(fd_, path, flags, mode);
  if (fd < 0) throw PlatformError::posix(errno, "cannot open", root_ + "/" + path);
  return fd;
}

void Beneath::makeDirectory(const std::string& path, mode_t mode) const {
  auto [parent, leaf] = splitParent(path);
  Closer dir{open(parent, O_PATH | O_DIRECTORY)};
  if (::mkdirat(dir.fd, leaf.c_str(), mode) == 0) return;
  // Saved at once because fstatat may overwrite errno, and the error to report is that of mkdirat.
  int error = errno;
  struct stat st;
  // Without AT_SYMLINK_NOFOLLOW a link to a directory would pass as a directory. The mode of an
  // existing directory is left as it is.
  if (error == EEXIST && ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    return;
  throw PlatformError::posix(error, "cannot create directory", root_ + "/" + path);
}

int Beneath::createFile(const std::string& path, mode_t mode) const {
  // O_EXCL makes an existing name fail with EEXIST instead of being opened and overwritten.
  int fd = openBeneath(fd_, path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) throw PlatformError::posix(errno, "cannot create file", root_ + "/" + path);
  return fd;
}

void Beneath::makeLink(const std::string& path, const std::string& target, timespec mtime) const {
  auto [parent, leaf] = splitParent(path);
  Closer dir{open(parent, O_PATH | O_DIRECTORY)};
  if (::symlinkat(target.c_str(), dir.fd, leaf.c_str()) != 0)
    throw PlatformError::posix(errno, "cannot create link", root_ + "/" + path);
  if (mtime.tv_nsec == UTIME_OMIT) return;
  // The access time is left alone, and the flag below applies the time to the link and not to its
  // target.
  timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (::utimensat(dir.fd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw PlatformError::posix(errno, "cannot set time of link", root_ + "/" + path);
}

}  // namespace vael
