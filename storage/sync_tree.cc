#include "records/failure.h"
#include "records/phases.h"
#include "storage/storage.h"

namespace vael {

void syncTree(FileSystem& files, const std::string& root) {
  std::unique_ptr<TreeWalk> walk = files.walk(root);
  if (!walk) throw Failure(code::filesystemError);
  while (std::optional<std::string> path = walk->next()) {
    const EntryAttributes attributes = files.attributes(*path);
    // Only regular files are opened: a link may lead out of the tree, and a
    // FIFO would block the open.
    const bool regular = attributes.isRegularFile.value_or(false) &&
                         !attributes.isSymbolicLink.value_or(false);
    if (!regular) continue;
    const int fd = files.openReadOnly(*path, /*noFollow=*/true);
    if (fd < 0) throw Failure(code::filesystemError);
    const int flushed = files.fsync(fd);
    files.close(fd);
    if (flushed != 0) throw Failure(code::journalSync);
  }
}

}  // namespace vael
