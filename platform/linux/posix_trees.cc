#include "platform/linux/posix_trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "platform/linux/scoped_fd.h"
#include "platform/paths.h"

namespace vael::posix {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw PlatformError::posix(errno, what, path);
}

// A directory stream that closes itself.
class Directory {
 public:
  // Takes over `fd`; null stream when fdopendir fails (the fd is closed).
  explicit Directory(ScopedFd fd) : dir_(::fdopendir(fd.get())) {
    if (dir_) fd.release();
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (dir_) ::closedir(dir_);
  }
  bool valid() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and "..", or null at the end or on error
  // (errno tells which: 0 at the end).
  dirent* next() {
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir_);
      if (!entry) return nullptr;
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      return entry;
    }
  }

 private:
  DIR* dir_;
};

// The file type of an entry, from readdir when it says, else from lstat.
mode_t entryType(int dirFd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_UNKNOWN: break;
    default: return S_IFIFO;  // some special file; its exact kind does not matter
  }
  struct stat st {};
  if (::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

std::string trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// ---- copy ----

// Starts the write-back of finished copies on a thread of its own. A staging
// copy is flushed file by file right after it is made; with its data already
// on the way to the disk, each of those fsyncs waits for far less. That costs
// the copy a little (it shares the disk with its own write-back) and saves
// the flush much more. Only a hint: its failures are ignored, and without a
// thread the copies are simply closed.
class Writeback {
 public:
  Writeback() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;
  // Hints the files still queued, then joins.
  ~Writeback() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Takes over the descriptor of a written file; waits while the queue is
  // full, so that the copy never holds more than a few descriptors open.
  void add(ScopedFd fd) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(fd));
    ready_.notify_one();
  }

 private:
  static constexpr size_t kQueued = 64;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return finished_ || !queue_.empty(); });
      if (queue_.empty()) return;
      ScopedFd fd = std::move(queue_.front());
      queue_.pop_front();
      space_.notify_one();
      lock.unlock();
      ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      fd.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<ScopedFd> queue_;
  bool finished_ = false;
  std::thread thread_;
};

class Copier {
 public:
  // Copies the entry `name` of `srcDir` to the new entry `name` of `dstDir`;
  // the paths only name them in errors.
  void entry(int srcDir, const char* srcName, const std::string& srcPath, int dstDir,
             const char* dstName, const std::string& dstPath, mode_t type) {
    switch (type) {
      case S_IFDIR: directory(srcDir, srcName, srcPath, dstDir, dstName, dstPath); return;
      case S_IFREG: file(srcDir, srcName, srcPath, dstDir, dstName, dstPath); return;
      case S_IFLNK: link(srcDir, srcName, srcPath, dstDir, dstName, dstPath); return;
      case 0: fail("lstat", srcPath);
      default: throw PlatformError::posix(ENOTSUP, "copy (special file)", srcPath);
    }
  }

 private:
  void directory(int srcDir, const char* srcName, const std::string& srcPath, int dstDir,
                 const char* dstName, const std::string& dstPath) {
    ScopedFd src(::openat(srcDir, srcName, kDirectoryFlags));
    if (!src.valid()) fail("open", srcPath);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) fail("fstat", srcPath);
    // Owner-writable while it fills; its own mode is set once it is full.
    if (::mkdirat(dstDir, dstName, 0700) != 0) fail("mkdir", dstPath);
    ScopedFd dst(::openat(dstDir, dstName, kDirectoryFlags));
    if (!dst.valid()) fail("open", dstPath);
    Directory entries(std::move(src));
    if (!entries.valid()) fail("fdopendir", srcPath);
    while (dirent* e = entries.next()) {
      entry(entries.fd(), e->d_name, joinPath(srcPath, e->d_name), dst.get(), e->d_name,
            joinPath(dstPath, e->d_name), entryType(entries.fd(), *e));
    }
    if (errno != 0) fail("readdir", srcPath);
    attributes(entries.fd(), st, srcPath, dst.get(), dstPath);
  }

  void file(int srcDir, const char* srcName, const std::string& srcPath, int dstDir,
            const char* dstName, const std::string& dstPath) {
    // O_NONBLOCK: should a FIFO have taken the file's place, opening it must
    // not wait for a writer; fstat then refuses it.
    ScopedFd src(::openat(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!src.valid()) fail("open", srcPath);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) fail("fstat", srcPath);
    if (!S_ISREG(st.st_mode)) throw PlatformError::posix(ENOTSUP, "copy (special file)", srcPath);
    ScopedFd dst(::openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!dst.valid()) fail("open", dstPath);
    content(src.get(), srcPath, dst.get(), dstPath, static_cast<size_t>(st.st_size));
    attributes(src.get(), st, srcPath, dst.get(), dstPath);
    if (st.st_size > 0) writeback_.add(std::move(dst));
  }

  void link(int srcDir, const char* srcName, const std::string& srcPath, int dstDir,
            const char* dstName, const std::string& dstPath) {
    struct stat st {};
    if (::fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("lstat", srcPath);
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(srcDir, srcName, target.data(), target.size());
      if (n < 0) fail("readlink", srcPath);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), dstDir, dstName) != 0) fail("symlink", dstPath);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(dstDir, dstName, times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", dstPath);
  }

  void content(int src, const std::string& srcPath, int dst, const std::string& dstPath,
               size_t size) {
    size_t copied = 0;
    while (copied < size) {
      ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, size - copied, 0);
      if (n == 0) return;  // the file shrank meanwhile
      if (n > 0) {
        copied += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
        return readWrite(src, srcPath, dst, dstPath);
      }
      fail("copy_file_range", dstPath);
    }
  }

  void readWrite(int src, const std::string& srcPath, int dst, const std::string& dstPath) {
    if (buffer_.empty()) buffer_.resize(1 << 20);
    for (;;) {
      ssize_t n = ::read(src, buffer_.data(), buffer_.size());
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("read", srcPath);
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(dst, buffer_.data() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          fail("write", dstPath);
        }
        done += w;
      }
    }
  }

  // Extended attributes, then permission bits, then times: the mode may take
  // away the write access the other two need, and every change touches the
  // times.
  void attributes(int src, const struct stat& st, const std::string& srcPath, int dst,
                  const std::string& dstPath) {
    extendedAttributes(src, srcPath, dst, dstPath);
    if (::fchmod(dst, st.st_mode & 07777) != 0) fail("chmod", dstPath);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dst, times) != 0) fail("utimensat", dstPath);
  }

  // Copies every attribute. Only the user namespace must come along: the
  // others (security, trusted, system) follow the policy of the destination
  // and may be refused there.
  void extendedAttributes(int src, const std::string& srcPath, int dst,
                          const std::string& dstPath) {
    char small[1024];
    std::vector<char> large;
    char* names = small;
    ssize_t length = ::flistxattr(src, small, sizeof small);
    if (length < 0 && errno == ERANGE) {
      ssize_t needed = ::flistxattr(src, nullptr, 0);
      if (needed < 0) fail("listxattr", srcPath);
      large.resize(static_cast<size_t>(needed) + 256);
      names = large.data();
      length = ::flistxattr(src, names, large.size());
    }
    if (length < 0) {
      if (errno == ENOTSUP) return;
      fail("listxattr", srcPath);
    }
    for (ssize_t i = 0; i < length; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
      const char* name = names + i;
      const bool required = std::strncmp(name, "user.", 5) == 0;
      ssize_t size = ::fgetxattr(src, name, nullptr, 0);
      if (size >= 0) {
        value_.resize(static_cast<size_t>(size));
        size = ::fgetxattr(src, name, value_.data(), value_.size());
      }
      if (size < 0) {
        if (required) fail(std::string("getxattr ") + name, srcPath);
        continue;
      }
      if (::fsetxattr(dst, name, value_.data(), static_cast<size_t>(size), 0) != 0 && required)
        fail(std::string("setxattr ") + name, dstPath);
    }
  }

  std::vector<char> buffer_;
  std::vector<char> value_;
  Writeback writeback_;
};

// ---- removal ----

void removeEntries(int dirFd, const std::string& path) {
  // Names first, removal after: a directory that changes while it is read
  // may hide entries from the reader.
  std::vector<std::pair<std::string, mode_t>> names;
  {
    ScopedFd fd(::openat(dirFd, ".", kDirectoryFlags));
    if (!fd.valid()) fail("open", path);
    Directory entries(std::move(fd));
    if (!entries.valid()) fail("fdopendir", path);
    while (dirent* e = entries.next()) names.emplace_back(e->d_name, entryType(entries.fd(), *e));
    if (errno != 0) fail("readdir", path);
  }
  for (const auto& [name, type] : names) {
    const std::string child = joinPath(path, name);
    if (type == S_IFDIR) {
      ScopedFd sub(::openat(dirFd, name.c_str(), kDirectoryFlags));
      if (!sub.valid()) fail("open", child);
      removeEntries(sub.get(), child);
    }
    if (::unlinkat(dirFd, name.c_str(), type == S_IFDIR ? AT_REMOVEDIR : 0) != 0)
      fail(type == S_IFDIR ? "rmdir" : "unlink", child);
  }
}

// ---- walk ----

class PosixTreeWalk : public TreeWalk {
 public:
  explicit PosixTreeWalk(const std::string& root) : root_(trimmed(root)) {}

  bool start() {
    ScopedFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    auto level = std::make_unique<Directory>(std::move(fd));
    if (!level->valid()) return false;
    levels_.push_back({std::move(level), root_});
    return true;
  }

  std::optional<std::string> next() override {
    descend();
    while (!levels_.empty()) {
      Level& top = levels_.back();
      dirent* e = top.dir->next();
      if (!e) {  // the end, or an unreadable rest: passed over either way
        levels_.pop_back();
        continue;
      }
      std::string path = joinPath(top.path, e->d_name);
      if (entryType(top.dir->fd(), *e) == S_IFDIR) pending_ = e->d_name;
      return path;
    }
    return std::nullopt;
  }

 private:
  struct Level {
    std::unique_ptr<Directory> dir;
    std::string path;
  };

  // Enters the directory yielded last, after its caller has seen it; one that
  // cannot be opened is passed over.
  void descend() {
    if (!pending_) return;
    std::string name = std::move(*pending_);
    pending_.reset();
    Level& top = levels_.back();
    ScopedFd fd(::openat(top.dir->fd(), name.c_str(), kDirectoryFlags));
    if (!fd.valid()) return;
    auto level = std::make_unique<Directory>(std::move(fd));
    if (level->valid()) levels_.push_back({std::move(level), joinPath(top.path, name)});
  }

  std::string root_;
  std::vector<Level> levels_;
  std::optional<std::string> pending_;
};

}  // namespace

void copyTree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) fail("lstat", from);
  Copier().entry(AT_FDCWD, from.c_str(), from, AT_FDCWD, to.c_str(), to, st.st_mode & S_IFMT);
}

void removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail("lstat", path);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) fail("unlink", path);
    return;
  }
  {
    ScopedFd fd(::open(path.c_str(), kDirectoryFlags));
    if (!fd.valid()) fail("open", path);
    removeEntries(fd.get(), path);
  }
  if (::rmdir(path.c_str()) != 0) fail("rmdir", path);
}

std::vector<std::string> listDirectory(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) fail("open", path);
  Directory entries(std::move(fd));
  if (!entries.valid()) fail("fdopendir", path);
  std::vector<std::string> result;
  while (dirent* e = entries.next()) result.push_back(joinPath(path, e->d_name));
  if (errno != 0) fail("readdir", path);
  return result;
}

std::unique_ptr<TreeWalk> walk(const std::string& root) {
  auto walk = std::make_unique<PosixTreeWalk>(root);
  if (!walk->start()) return nullptr;
  return walk;
}

}  // namespace vael::posix
