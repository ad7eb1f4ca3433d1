/*
 * Puts chosen failures in front of a real file system. Each overridden call here first goes
 * through check(), which counts it against the pending faults, records it and returns the fault
 * that applies; without one, the call moves on to the inner file system. Descriptor calls carry no
 * path, so openReadOnly remembers one for each descriptor and close forgets it. One mutex guards
 * faults, history and open paths, and it is not held while the inner file system works.
 */
#include "tests/support/faulty_file_system.h"

namespace vael::testing {

void FaultyFileSystem::fail(FsFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back({std::move(fault), 0});
}

void FaultyFileSystem::clearFaults() {
  std::lock_guard lock(mutex_);
  // Only the faults go; the history and the paths of open descriptors stay.
  faults_.clear();
}

std::vector<FsCallRecord> FaultyFileSystem::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

std::vector<std::string> FaultyFileSystem::paths(FsCall call) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& record : history_)
    if (record.call == call) result.push_back(record.path);
  return result;
}

std::optional<FsFault> FaultyFileSystem::check(FsCall call, const std::string& path,
                                               const std::string& other) {
  std::lock_guard lock(mutex_);
  std::optional<FsFault> hit;
  for (auto& active : faults_) {
    const FsFault& f = active.fault;
    if (f.call != call) continue;
    // An empty fault path matches at once. The second path is searched only when the call has one.
    const bool matches = f.path.empty() || path.find(f.path) != std::string::npos ||
                         (!other.empty() && other.find(f.path) != std::string::npos);
    if (!matches) continue;
    // The loop goes on after a hit so that the other faults keep counting. With two fsync faults,
    // nth 1 and nth 2, the first call fails by the first fault and moves the second to 1, so the
    // second call fails too. Stopping at the hit would delay that failure to the third call.
    ++active.seen;
    const bool fails = f.repeat ? active.seen >= f.nth : active.seen == f.nth;
    // When several faults fall on the same call, the one set first decides the error.
    if (fails && !hit) hit = f;
  }
  history_.push_back({call, other.empty() ? path : path + " -> " + other, hit.has_value()});
  return hit;
}

void FaultyFileSystem::throwIfFailed(FsCall call, const char* what, const std::string& path,
                                     const std::string& other) {
  // For copyTree the error names only the source, even when the fault matched the destination.
  if (auto fault = check(call, path, other)) throw PlatformError::posix(fault->error, what, path);
}

std::string FaultyFileSystem::pathOf(int fd) {
  std::lock_guard lock(mutex_);
  auto found = openPaths_.find(fd);
  // An unknown descriptor yields an empty path, which only faults without a path can match. The
  // lock is released on return, before check() takes the same non-recursive mutex.
  return found == openPaths_.end() ? std::string() : found->second;
}

std::string FaultyFileSystem::readFile(const std::string& path) {
  throwIfFailed(FsCall::readFile, "open", path);
  return inner_.readFile(path);
}

void FaultyFileSystem::writeFileAtomically(const std::string& path, std::string_view data) {
  if (auto fault = check(FsCall::writeFileAtomically, path))
    throw PlatformError::posix(fault->error, fault->asFlush ? "fsync" : "write", path);
  inner_.writeFileAtomically(path, data);
}

int FaultyFileSystem::openReadOnly(const std::string& path, bool noFollow) {
  if (auto fault = check(FsCall::openReadOnly, path)) {
    errno = fault->error;
    return -1;
  }
  const int fd = inner_.openReadOnly(path, noFollow);
  if (fd >= 0) {
    std::lock_guard lock(mutex_);
    openPaths_[fd] = path;
  }
  return fd;
}

int FaultyFileSystem::fsync(int fd) {
  if (auto fault = check(FsCall::fsync, pathOf(fd))) {
    errno = fault->error;
    return -1;
  }
  return inner_.fsync(fd);
}

int FaultyFileSystem::fullFlush(int fd) {
  if (auto fault = check(FsCall::fullFlush, pathOf(fd))) {
    errno = fault->error;
    return -1;
  }
  return inner_.fullFlush(fd);
}

int FaultyFileSystem::close(int fd) {
  // The lookup has to come before the erase below, or the fault could no longer match by path.
  auto fault = check(FsCall::close, pathOf(fd));
  {
    std::lock_guard lock(mutex_);
    // Erased before the real close: once the number is free, another thread may open a file under
    // it, and a later erase would drop that new entry.
    openPaths_.erase(fd);
  }
  const int result = inner_.close(fd);
  if (!fault) return result;
  // Set after the inner close, which could otherwise overwrite errno.
  errno = fault->error;
  return -1;
}

int FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  if (auto fault = check(FsCall::rename, from, to)) {
    errno = fault->error;
    return -1;
  }
  return inner_.rename(from, to);
}

bool FaultyFileSystem::exists(const std::string& path) {
  if (check(FsCall::exists, path)) return false;
  return inner_.exists(path);
}

void FaultyFileSystem::removeTree(const std::string& path) {
  throwIfFailed(FsCall::removeTree, "remove", path);
  inner_.removeTree(path);
}

void FaultyFileSystem::copyTree(const std::string& from, const std::string& to) {
  throwIfFailed(FsCall::copyTree, "copy", from, to);
  inner_.copyTree(from, to);
}

void FaultyFileSystem::createDirectory(const std::string& path, std::optional<mode_t> mode) {
  throwIfFailed(FsCall::createDirectory, "mkdir", path);
  inner_.createDirectory(path, mode);
}

std::vector<std::string> FaultyFileSystem::listDirectory(const std::string& path) {
  throwIfFailed(FsCall::listDirectory, "open", path);
  return inner_.listDirectory(path);
}

std::unique_ptr<TreeWalk> FaultyFileSystem::walk(const std::string& root) {
  if (check(FsCall::walk, root)) return nullptr;
  return inner_.walk(root);
}

EntryAttributes FaultyFileSystem::attributes(const std::string& path) {
  throwIfFailed(FsCall::attributes, "lstat", path);
  return inner_.attributes(path);
}

VolumeAttributes FaultyFileSystem::volumeAttributes(const std::string& path) {
  throwIfFailed(FsCall::volumeAttributes, "statfs", path);
  return inner_.volumeAttributes(path);
}

std::optional<std::uint64_t> FaultyFileSystem::availableCapacity(const std::string& path) {
  throwIfFailed(FsCall::availableCapacity, "statvfs", path);
  return inner_.availableCapacity(path);
}

}  // namespace vael::testing
