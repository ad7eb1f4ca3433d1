#include "platform/linux/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace vael {
namespace {

// Errors that will be the same at every later start; anything else may pass.
bool lasting(int error) {
  switch (error) {
    case EWOULDBLOCK: case ENOENT: case ENOTDIR: case ELOOP: case EACCES: case EPERM:
    case EISDIR: case ENAMETOOLONG: case ENXIO: case ETXTBSY:
      return true;
    default:
      return false;
  }
}

}  // namespace

LockOutcome lockTransaction(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return lasting(errno) ? LockOutcome::refused : LockOutcome::deferred;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return lasting(error) ? LockOutcome::refused : LockOutcome::deferred;
  }
  return LockOutcome::held;
}

}  // namespace vael
