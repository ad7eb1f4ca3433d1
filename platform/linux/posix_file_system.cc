#include "platform/linux/posix_file_system.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/linux/posix_trees.h"
#include "platform/linux/scoped_fd.h"
#include "platform/paths.h"

namespace vael {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw PlatformError::posix(errno, what, path);
}

// A name for the temporary file that no other writer picks: the process id
// keeps processes apart, the counter threads and calls, the clock restarts.
std::string temporaryName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%d-%u-%lx", static_cast<int>(getpid()),
                counter.fetch_add(1), static_cast<unsigned long>(now.tv_nsec));
  return joinPath(parentPath(path), "." + lastComponent(path) + suffix);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Removes the temporary file and throws `what` with the errno it failed with.
[[noreturn]] void abandon(int error, const std::string& temporary, const std::string& what,
                          const std::string& path) {
  ::unlink(temporary.c_str());
  throw PlatformError::posix(error, what, path);
}

}  // namespace

std::string PosixFileSystem::readFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) fail("open", path);
  struct stat st {};
  std::string content;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path);
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

void PosixFileSystem::writeFileAtomically(const std::string& path, std::string_view data) {
  std::string temporary;
  ScopedFd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    temporary = temporaryName(path);
    fd = ScopedFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid() && (errno != EEXIST || attempt == 100)) fail("open", temporary);
  }
  if (!writeAll(fd.get(), data)) {
    int error = errno;
    fd.reset();
    abandon(error, temporary, "write", path);
  }
  if (::fsync(fd.get()) != 0) {
    int error = errno;
    fd.reset();
    abandon(error, temporary, "fsync", path);
  }
  if (::close(fd.release()) != 0) abandon(errno, temporary, "close", path);
  if (::rename(temporary.c_str(), path.c_str()) != 0) abandon(errno, temporary, "rename", path);
}

int PosixFileSystem::openReadOnly(const std::string& path, bool noFollow) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
}

int PosixFileSystem::fsync(int fd) { return ::fsync(fd); }

// Linux has no request beyond fsync: fsync and fdatasync already make the
// drive empty its write cache, so the strongest flush is a second, cheap one.
int PosixFileSystem::fullFlush(int fd) { return ::fdatasync(fd); }

int PosixFileSystem::close(int fd) { return ::close(fd); }

int PosixFileSystem::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

bool PosixFileSystem::exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void PosixFileSystem::removeTree(const std::string& path) { posix::removeTree(path); }

void PosixFileSystem::copyTree(const std::string& from, const std::string& to) {
  posix::copyTree(from, to);
}

void PosixFileSystem::createDirectory(const std::string& path, std::optional<mode_t> mode) {
  if (::mkdir(path.c_str(), mode.value_or(0777)) != 0) fail("mkdir", path);
  if (!mode) return;
  // mkdir applies the umask; the mode asked for must be the exact one.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) fail("open", path);
  if (::fchmod(fd.get(), *mode) != 0) fail("chmod", path);
}

std::vector<std::string> PosixFileSystem::listDirectory(const std::string& path) {
  return posix::listDirectory(path);
}

std::unique_ptr<TreeWalk> PosixFileSystem::walk(const std::string& root) {
  return posix::walk(root);
}

EntryAttributes PosixFileSystem::attributes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail("lstat", path);
  EntryAttributes attributes;
  attributes.isRegularFile = S_ISREG(st.st_mode);
  attributes.isSymbolicLink = S_ISLNK(st.st_mode);
  if (S_ISREG(st.st_mode)) attributes.fileSize = static_cast<std::uint64_t>(st.st_size);
  return attributes;
}

// ext4, xfs and btrfs derive f_fsid from the file system's own UUID, so it
// survives unmounting and a different device. File systems without an on-disk
// UUID (overlay, and tmpfs on older kernels) encode st_dev instead, and tmpfs
// on recent kernels draws a new UUID at each mount: on those, a volume that
// comes back counts as another one.
VolumeAttributes PosixFileSystem::volumeAttributes(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) fail("statfs", path);
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) fail("statvfs", path);
  VolumeAttributes attributes;
  attributes.readOnly = (vfs.f_flag & ST_RDONLY) != 0;
  const auto high = static_cast<unsigned>(fs.f_fsid.__val[0]);
  const auto low = static_cast<unsigned>(fs.f_fsid.__val[1]);
  if (high != 0 || low != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%lx-%08x-%08x", static_cast<unsigned long>(fs.f_type), high,
                  low);
    attributes.identity = text;
  }
  return attributes;
}

std::optional<std::uint64_t> PosixFileSystem::availableCapacity(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) fail("statvfs", path);
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::string PosixFileSystem::resolveLinks(const std::string& path) {
  std::string head = path;
  std::string rest;
  for (;;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string resolved(real);
      std::free(real);
      return rest.empty() ? resolved : joinPath(resolved, rest);
    }
    std::string parent = parentPath(head);
    if (parent == head || parent == ".") return path;
    std::string last = lastComponent(head);
    rest = rest.empty() ? last : last + "/" + rest;
    head = parent;
  }
}

std::string PosixFileSystem::currentDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) fail("getcwd", ".");
  std::string result(cwd);
  std::free(cwd);
  return result;
}

std::string PosixFileSystem::homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (!found) throw PlatformError::posix(error ? error : ENOENT, "getpwuid", std::to_string(::getuid()));
  return entry.pw_dir;
}

}  // namespace vael
