/*
 * Creates transactions and reads and writes the records through which the host and the installer
 * communicate. Each transaction is a directory holding request.json, written at creation,
 * command.json from the host and state.json, read here as the journal. Creation runs under a
 * folder-wide lock, so that checking for an unfinished transaction and adding a new one form a
 * single step. The listing and lookup functions also serve confirmation.
 */
#include "host/transactions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/error.h"
#include "platform/paths.h"
#include "records/phases.h"
#include "records/records.h"
#include "records/request_rules.h"
#include "storage/storage.h"

namespace vael {
namespace {

// This prefix is what tells a refusal from other errors of the same domain: refuse adds it and
// isRefusal looks for it, so both must use this constant.
constexpr const char* kRefusalPrefix = "refused: ";

// Eight random bytes become 16 lowercase hex digits; a byte of 10 gives "0a", not "a". Such a name
// never starts with a dot, so transactionDirectories does not skip it.
std::string randomName() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
    throw PlatformError::posix(errno, "getrandom", "transaction name");
  std::string name;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name;
}

// Holds an exclusive flock on a file for its life.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw PlatformError::posix(errno, "open", path);
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal can interrupt the wait for the lock; that is no failure, so the wait resumes.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd_);
      throw PlatformError::posix(error, "flock", path);
    }
  }
  ~FolderLock() { ::close(fd_); }
  // A copy would close the same descriptor a second time, so copying is ruled out.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Paths are compared as text elsewhere, so one spelling is required: "/a/../b" standardizes to
// "/b", differs from what was given, and is refused.
void checkStandardPath(const std::string& what, const std::string& path) {
  if (path.empty() || path[0] != '/') refuse("the " + what + " is not an absolute path");
  if (standardizePath(path, "/") != path)
    refuse("the " + what + " is not in standard form (no \".\", \"..\", repeated or trailing \"/\")");
}

// Refuses when another transaction for `target` has not ended.
void checkNoneInProgress(FileSystem& files, const HostPlaces& places, const std::string& target) {
  for (const auto& directory : transactionDirectories(files, places)) {
    // An unreadable request gives nullopt, which differs from any target, so that directory does
    // not block a new transaction.
    if (requestTarget(files, directory) != target) continue;
    std::optional<Journal> journal;
    try {
      journal = readJournal(files, directory);
    } catch (...) {
      // An unreadable journal may still belong to a running installer.
    }
    // A missing journal counts as in progress too: a transaction that was created but not yet
    // started already claims its target.
    if (!journal || !isTerminalPhase(journal->phase))
      refuse("another transaction for this target has not ended: " + directory);
  }
}

}  // namespace

// Climbs to the nearest folder that exists and creates the missing ones on the way back, each open
// to its owner only. An existing folder keeps its mode.
void makeFolders(const std::string& path) {
  if (path == "/") return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw PlatformError::posix(ENOTDIR, "mkdir", path);
    return;
  }
  makeFolders(parentPath(path));
  // EEXIST is accepted because another process may create the folder between the stat and this
  // call.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw PlatformError::posix(errno, "mkdir", path);
}

void refuse(const std::string& rule) { throw PlatformError(ErrorDomain::other, 0, kRefusalPrefix + rule); }

bool isRefusal(const PlatformError& error) {
  return error.domain() == ErrorDomain::other && error.message().starts_with(kRefusalPrefix);
}

bool isTerminalPhase(const std::string& phase) { return isOneOf(phase, terminalPhases); }

std::string createTransaction(FileSystem& files, const HostPlaces& places, const UpdateOrder& order) {
  checkStandardPath("target", order.target);
  checkStandardPath("archive", order.archive);
  // The agent stays empty for now, since the unit's path depends on a name not yet chosen.
  Request request{order.target, order.archive, order.version, order.bundleID, order.arguments, ""};
  if (auto rule = brokenRequestRule(request, order.target, files)) refuse(*rule);

  makeFolders(places.transactions);
  // Held until the function returns, so two processes cannot both find the target free and each
  // create a transaction. The leading dot keeps the lock file out of transactionDirectories.
  FolderLock lock(joinPath(places.transactions, ".create.lock"));
  checkNoneInProgress(files, places, order.target);
  std::string name, directory;
  for (;;) {
    name = randomName();
    directory = joinPath(places.transactions, name);
    // mkdir itself tests whether the name is taken: it fails with EEXIST on a used name, and
    // another is drawn.
    if (::mkdir(directory.c_str(), 0700) == 0) break;
    if (errno != EEXIST) throw PlatformError::posix(errno, "mkdir", directory);
  }
  request.agent = unitPath(places, name);
  try {
    durable(files, encodeRequest(request), joinPath(directory, "request.json"));
  } catch (...) {
    // A failure while removing the directory is swallowed so that the original write error is the
    // one reported.
    try {
      files.removeTree(directory);
    } catch (...) {
    }
    throw;
  }
  return directory;
}

void sendCommand(FileSystem& files, const std::string& directory, const std::string& action,
                 int parent) {
  if (action != "cancel" && action != "restart" && action != "quit")
    refuse("the action is not \"cancel\", \"restart\" or \"quit\"");
  // "cancel" is accepted in any phase, even before a journal exists; the other two need the
  // journal to say "prepared".
  if (action != "cancel") {
    const auto journal = readJournal(files, directory);
    const std::string phase = journal ? journal->phase : "not started";
    if (phase != "prepared")
      refuse("\"" + action + "\" waits until the journal says \"prepared\"; it says \"" + phase + "\"");
  }
  durable(files, encodeCommand({action, parent}), joinPath(directory, "command.json"));
}

std::optional<Journal> readJournal(FileSystem& files, const std::string& directory) {
  const std::string path = joinPath(directory, "state.json");
  std::string text;
  try {
    text = files.readFile(path);
  } catch (const PlatformError& e) {
    // Only a missing file means "not started". Other read errors and undecodable text are thrown,
    // so callers can tell the cases apart.
    if (e.domain() == ErrorDomain::posix && e.code() == ENOENT) return std::nullopt;
    throw;
  }
  State state = decodeState(text);
  return Journal{state.phase, state.error, state.errorPhase};
}

std::vector<std::string> transactionDirectories(FileSystem& files, const HostPlaces& places) {
  std::vector<std::string> entries;
  try {
    entries = files.listDirectory(places.transactions);
  } catch (const PlatformError& e) {
    // Before the first transaction the folder does not exist, which is the same as having none.
    if (e.domain() == ErrorDomain::posix && e.code() == ENOENT) return {};
    throw;
  }
  std::vector<std::string> directories;
  for (const auto& entry : entries) {
    struct stat st;
    if (lastComponent(entry).starts_with(".")) continue;
    // lstat does not follow links, so a symbolic link to a directory is not listed as a
    // transaction.
    if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) directories.push_back(entry);
  }
  // Gives callers a repeatable order. Names are random, so it says nothing about age.
  std::sort(directories.begin(), directories.end());
  return directories;
}

// Read and decoding errors both become nullopt, so one damaged request does not stop a caller's
// walk over the others.
std::optional<std::string> requestTarget(FileSystem& files, const std::string& directory) {
  try {
    return decodeRequest(files.readFile(joinPath(directory, "request.json"))).target;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vael
