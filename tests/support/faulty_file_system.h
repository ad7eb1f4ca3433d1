#pragma once
// A FileSystem that passes every call on to another one, except the calls it
// has been told to fail, and that records what was asked of it.
//
//   PosixFileSystem disk;
//   FaultyFileSystem files(disk);
//   files.fail({.call = FsCall::fsync, .path = "state.json", .error = EIO});
//   files.fail({.call = FsCall::rename, .error = EXDEV, .nth = 2});
//   files.fail({.call = FsCall::writeFileAtomically, .error = ENOSPC});
//
// A failed call does nothing and reports `error` the way the method reports
// failures: descriptor calls return -1 with errno set (a failed close still
// releases the descriptor), throwing methods throw PlatformError::posix naming
// the call and path, walk returns null and exists returns false.
// resolveLinks, currentDirectory and homeDirectory are never failed.
// Safe to use from several threads.
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_system.h"

namespace vael::testing {

enum class FsCall {
  readFile, writeFileAtomically, openReadOnly, fsync, fullFlush, close, rename, exists,
  removeTree, copyTree, createDirectory, listDirectory, walk, attributes, volumeAttributes,
  availableCapacity,
};

struct FsFault {
  FsCall call;
  // Only calls whose path contains this text count (any call when empty).
  // Descriptor calls match the path the descriptor was opened with; rename
  // and copyTree match either path.
  std::string path;
  int error = EIO;
  // The matching call that fails, counted from 1 from the moment the fault
  // is set; with `repeat`, it and every later matching call fail.
  int nth = 1;
  bool repeat = false;
  // writeFileAtomically only: fail as a failed flush of the temporary file
  // (the "fsync" error that isFlushError recognises) instead of a failed write.
  bool asFlush = false;
};

// One call as it reached the wrapper, failed or not.
struct FsCallRecord {
  FsCall call;
  std::string path;  // for rename: "from -> to"
  bool failed;
};

class FaultyFileSystem : public FileSystem {
 public:
  // `inner` must outlive the wrapper.
  explicit FaultyFileSystem(FileSystem& inner) : inner_(inner) {}

  void fail(FsFault fault);
  void clearFaults();
  std::vector<FsCallRecord> history() const;
  // The paths of the recorded calls of one kind, in order.
  std::vector<std::string> paths(FsCall call) const;

  std::string readFile(const std::string& path) override;
  void writeFileAtomically(const std::string& path, std::string_view data) override;
  int openReadOnly(const std::string& path, bool noFollow) override;
  int fsync(int fd) override;
  int fullFlush(int fd) override;
  int close(int fd) override;
  int rename(const std::string& from, const std::string& to) override;
  bool exists(const std::string& path) override;
  void removeTree(const std::string& path) override;
  void copyTree(const std::string& from, const std::string& to) override;
  void createDirectory(const std::string& path, std::optional<mode_t> mode) override;
  std::vector<std::string> listDirectory(const std::string& path) override;
  std::unique_ptr<TreeWalk> walk(const std::string& root) override;
  EntryAttributes attributes(const std::string& path) override;
  VolumeAttributes volumeAttributes(const std::string& path) override;
  std::optional<std::uint64_t> availableCapacity(const std::string& path) override;
  std::string resolveLinks(const std::string& path) override { return inner_.resolveLinks(path); }
  std::string currentDirectory() override { return inner_.currentDirectory(); }
  std::string homeDirectory() override { return inner_.homeDirectory(); }

 private:
  struct ActiveFault {
    FsFault fault;
    int seen = 0;
  };
  // Records the call; the fault that fails it, if any.
  std::optional<FsFault> check(FsCall call, const std::string& path, const std::string& other = "");
  // Throws the fault's error for a throwing method, if there is one.
  void throwIfFailed(FsCall call, const char* what, const std::string& path,
                     const std::string& other = "");
  std::string pathOf(int fd);

  FileSystem& inner_;
  mutable std::mutex mutex_;
  std::vector<ActiveFault> faults_;
  std::vector<FsCallRecord> history_;
  std::unordered_map<int, std::string> openPaths_;
};

}  // namespace vael::testing
