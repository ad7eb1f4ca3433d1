/*
 * Removes what a finished transaction leaves behind, once its journal is terminal and both locks
 * are free. Start files go before the directory, since the journal inside is what lets an
 * interrupted cleanup be tried again.
 */
#include "host/housekeeping.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace vael {
namespace {

// lstat looks at the entry itself, so a dangling symbolic link still counts as present and is
// removed.
void removeIfPresent(FileSystem& files, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  files.removeTree(path);
}

}  // namespace

bool lockIsFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file counts as free. Other failures, such as a symbolic link rejected by
  // O_NOFOLLOW, count as held, so the cleanup holds off.
  if (fd < 0) return errno == ENOENT;
  // A shared request fails while another process holds the exclusive lock, and LOCK_NB makes it
  // return at once. Closing the descriptor drops the lock this test took.
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::optional<Journal> removeIfFinished(FileSystem& files, const HostPlaces& places,
                                        const std::string& directory,
                                        const std::function<void(const Journal&)>& report) {
  std::optional<Journal> journal;
  try {
    journal = readJournal(files, directory);
  } catch (...) {
    return std::nullopt;
  }
  // A terminal journal never changes again, so the locks are tested after it:
  // an installer started from here on only passes through.
  if (!journal || !isTerminalPhase(journal->phase)) return std::nullopt;
  if (!lockIsFree(joinPath(directory, kInstallerLock)) ||
      !lockIsFree(joinPath(directory, kSupervisorLock)))
    return std::nullopt;
  // Reported while everything is still in place, so if the callback throws, nothing has been
  // removed.
  report(*journal);
  const std::string name = lastComponent(directory);
  struct stat st;
  const std::string link = enablementLink(places, name);
  // Only a symbolic link is removed here; another kind of file under that name is left alone.
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) files.removeTree(link);
  removeIfPresent(files, unitPath(places, name));
  removeIfPresent(files, autostartPath(places, name));
  files.removeTree(directory);
  return journal;
}

}  // namespace vael
