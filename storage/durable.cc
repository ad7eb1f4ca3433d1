#include "records/failure.h"
#include "records/phases.h"
#include "platform/paths.h"
#include "storage/storage.h"

namespace vael {

void durable(FileSystem& files, std::string_view data, const std::string& path) {
  try {
    files.writeFileAtomically(path, data);
  } catch (const PlatformError& error) {
    // The bytes were written but could not be flushed: the old content is
    // still in place, and the failure is one of stable storage.
    if (isFlushError(error)) throw Failure(code::journalSync);
    throw;
  }
  const int fd = files.openReadOnly(path, /*noFollow=*/true);
  if (fd < 0) throw Failure(code::journalWrite);
  if (files.fsync(fd) != 0) {
    files.close(fd);
    throw Failure(code::journalSync);
  }
  files.fullFlush(fd);
  // The rename that put the file in place lives in its directory: until
  // that is flushed, a power loss can bring the old content back, so a
  // directory that cannot be flushed is a failed flush like the file's own.
  const int dir = files.openReadOnly(parentPath(path), /*noFollow=*/false);
  const bool dirSynced = dir >= 0 && files.fsync(dir) == 0;
  if (dir >= 0) files.close(dir);
  files.close(fd);
  if (!dirSynced) throw Failure(code::journalSync);
}

}  // namespace vael
