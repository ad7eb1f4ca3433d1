#include <cerrno>

#include "platform/paths.h"
#include "records/failure.h"
#include "records/phases.h"
#include "storage/storage.h"

namespace vael {

void move(FileSystem& files, const std::string& from, const std::string& to) {
  if (files.rename(from, to) != 0) {
    throw PlatformError::posix(errno, "rename", from + " to " + to);
  }
  // A rename is stable only once both directories that it changed are.
  const std::string source = parentPath(from);
  const std::string destination = parentPath(to);
  for (const std::string* dir : {&source, &destination}) {
    if (dir == &destination && destination == source) break;
    // The entry is already under `to`; a directory that cannot be flushed
    // leaves the rename undone by a power loss, and the caller must know.
    const int fd = files.openReadOnly(*dir, /*noFollow=*/false);
    if (fd < 0) throw Failure(code::journalSync);
    const int synced = files.fsync(fd);
    files.fullFlush(fd);
    files.close(fd);
    if (synced != 0) throw Failure(code::journalSync);
  }
}

}  // namespace vael
