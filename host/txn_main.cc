// vael-txn: the host's toolkit as a command.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "host/confirmation.h"
#include "host/housekeeping.h"
#include "host/installer_start.h"
#include "host/places.h"
#include "host/supervisor.h"
#include "host/transactions.h"
#include "host/watch.h"
#include "platform/error.h"
#include "platform/linux/posix_file_system.h"
#include "platform/paths.h"

namespace vael {
namespace {

constexpr const char* kUsage =
    "usage: vael-txn create --target APP --archive ZIP --version V --bundle-id ID [--argument A]...\n"
    "       vael-txn command DIR cancel|restart|quit [--parent PID]\n"
    "       vael-txn status DIR [--json]\n"
    "       vael-txn watch DIR [--json]\n"
    "       vael-txn start DIR [--installer PATH]\n"
    "       vael-txn supervise DIR --installer PATH\n";

struct Usage {};

// Options after the positional words: "--name value" pairs and flags.
class Options {
 public:
  // Parsing starts at word `from`, after the verb and positional words: create passes 1, status 2,
  // command 3. `--target /a --version 2` becomes the pairs (--target, /a) and (--version, 2).
  Options(const std::vector<std::string>& words, size_t from, std::vector<std::string> flags)
      : flags_(std::move(flags)) {
    for (size_t i = from; i < words.size(); ++i) {
      if (!words[i].starts_with("--")) throw Usage{};
      if (isFlag(words[i])) {
        pairs_.emplace_back(words[i], "");
      } else {
        // The next word is taken as the value even when it begins with "--", so `--argument
        // --verbose` passes `--verbose` on; a name in last place has no value and is a usage
        // error.
        if (i + 1 >= words.size()) throw Usage{};
        pairs_.emplace_back(words[i], words[i + 1]);
        ++i;
      }
    }
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : pairs_)
      if (n == name) values.push_back(v);
    return values;
  }
  // A repeated option is a usage error instead of the last one winning. An absent optional option
  // gives "", the same as one given an empty value.
  std::string one(const std::string& name, bool required) const {
    auto values = all(name);
    if (values.size() > 1 || (required && values.empty())) throw Usage{};
    return values.empty() ? "" : values[0];
  }
  bool flag(const std::string& name) const { return !all(name).empty(); }
  // Parsing accepts unknown names, so each verb calls this to reject options that are not its own.
  void allowOnly(const std::vector<std::string>& names) const {
    for (const auto& [n, v] : pairs_)
      if (std::find(names.begin(), names.end(), n) == names.end()) throw Usage{};
  }

 private:
  bool isFlag(const std::string& word) const {
    return std::find(flags_.begin(), flags_.end(), word) != flags_.end();
  }
  std::vector<std::string> flags_;
  // Kept in command-line order with duplicates, so all() returns repeated --argument values as
  // they were given.
  std::vector<std::pair<std::string, std::string>> pairs_;
};

std::string absolute(FileSystem& files, const std::string& path) {
  return standardizePath(path, files.currentDirectory());
}

// The transaction directory named on the command line; one without a request
// is no transaction (perhaps one already cleared away).
std::string transaction(FileSystem& files, const std::vector<std::string>& words) {
  if (words.size() < 2) throw Usage{};
  const std::string directory = absolute(files, words[1]);
  if (!files.exists(joinPath(directory, "request.json")))
    throw PlatformError(ErrorDomain::other, 0, "no transaction at " + directory);
  return directory;
}

void printJournal(const std::optional<Journal>& journal, bool json) {
  std::cout << (json ? journalJson(journal) : describeJournal(journal)) << std::endl;
}

// Call this only once the journal has been printed, because the directory may be gone afterwards;
// the callback is empty for the same reason.
void clearAway(FileSystem& files, const std::string& directory) {
  removeIfFinished(files, placesFromEnvironment(), directory, [](const Journal&) {});
}

int create(FileSystem& files, const std::vector<std::string>& words) {
  Options options(words, 1, {});
  options.allowOnly({"--target", "--archive", "--version", "--bundle-id", "--argument"});
  // The paths go on as typed, without absolute(), so the rule that they be absolute applies to the
  // caller's own text.
  UpdateOrder order{options.one("--target", true), options.one("--archive", true),
                    options.one("--version", true), options.one("--bundle-id", true),
                    options.all("--argument")};
  const HostPlaces places = placesFromEnvironment();
  // Finished transactions are cleared before the new one is made. Their last journals go to
  // standard error, which leaves standard output with nothing but the new directory's path for a
  // script to capture.
  for (const auto& directory : transactionDirectories(files, places))
    removeIfFinished(files, places, directory, [&](const Journal& journal) {
      std::cerr << "vael-txn: " << directory << " ended: " << describeJournal(journal) << "\n";
    });
  std::cout << createTransaction(files, places, order) << std::endl;
  return 0;
}

int command(FileSystem& files, const std::vector<std::string>& words) {
  const std::string directory = transaction(files, words);
  if (words.size() < 3) throw Usage{};
  Options options(words, 3, {});
  options.allowOnly({"--parent"});
  const std::string parent = options.one("--parent", false);
  // The default is the process that ran this command. When a host goes through a shell, that is
  // the shell, so such a host has to pass its own id with --parent.
  int pid = ::getppid();
  if (!parent.empty()) {
    size_t used = 0;
    try {
      pid = std::stoi(parent, &used);
    } catch (...) {
      throw Usage{};
    }
    // stoi stops at the first character that is no digit: "123abc" gives 123 with `used` 3 of 6,
    // which is rejected here. Text without a number, or one out of range, throws above.
    if (used != parent.size()) throw Usage{};
  }
  sendCommand(files, directory, words[2], pid);
  return 0;
}

int status(FileSystem& files, const std::vector<std::string>& words) {
  const std::string directory = transaction(files, words);
  Options options(words, 2, {"--json"});
  options.allowOnly({"--json"});
  const auto journal = readJournal(files, directory);
  printJournal(journal, options.flag("--json"));
  clearAway(files, directory);
  return 0;
}

// Returns 0 for every terminal phase, "failed" included, so a script has to read the last line
// printed to learn the result.
int watch(FileSystem& files, const std::vector<std::string>& words) {
  const std::string directory = transaction(files, words);
  Options options(words, 2, {"--json"});
  options.allowOnly({"--json"});
  const bool json = options.flag("--json");
  watchJournal(
      files, directory, [&](const std::optional<Journal>& journal) { printJournal(journal, json); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); });
  clearAway(files, directory);
  return 0;
}

// The path of the running executable, or "" when it cannot be read. readlink cuts a long path
// without an error, so a completely filled buffer counts as failure.
std::string ownProgram() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

int start(FileSystem& files, const std::vector<std::string>& words) {
  const std::string directory = transaction(files, words);
  Options options(words, 2, {});
  options.allowOnly({"--installer"});
  std::string installer = options.one("--installer", false);
  const std::string self = ownProgram();
  // By default the installer is the vael-update beside this program. A path given by the user is
  // resolved now, while the working directory it refers to is still known.
  installer = installer.empty() ? joinPath(parentPath(self), "vael-update") : absolute(files, installer);
  // This very program supervises where no user manager runs.
  const StartedBy by = startInstaller(files, placesFromEnvironment(), directory, {installer, self});
  std::cerr << "vael-txn: installer started by "
            << (by == StartedBy::userManager ? "the user manager" : "the supervisor") << "\n";
  return 0;
}

// Detaches (the caller's wait ends once the lock is held or found taken),
// sends its own and the installer's output to the transaction's
// supervisor.log and supervises the installer.
int supervise(FileSystem& files, const std::vector<std::string>& words) {
  if (words.size() < 2) throw Usage{};
  const std::string directory = absolute(files, words[1]);
  Options options(words, 2, {});
  options.allowOnly({"--installer"});
  const std::string installer = absolute(files, options.one("--installer", true));
  // The child holds the write end until it is ready. Close-on-exec keeps programs started later
  // from inheriting it, which would leave the parent waiting for them.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw PlatformError::posix(errno, "pipe", directory);
  const pid_t pid = ::fork();
  if (pid < 0) throw PlatformError::posix(errno, "fork", directory);
  if (pid > 0) {
    ::close(ready[1]);
    // No byte is ever sent: read returns 0 once the last write end is closed, by signalReady or by
    // the child's death, so a child that dies early cannot leave the parent blocked. The parent
    // had to close its own copy first.
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
  }
  ::close(ready[0]);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string logPath = joinPath(directory, "supervisor.log");
  // Appending keeps the output of earlier runs, and a symbolic link in the log's place is not
  // followed. If the open fails, output stays where it was. The copies made by dup2 lose
  // close-on-exec, so the installer inherits them as its standard streams.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (null >= 0) ::dup2(null, 0);
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
  }
  // Runs at least once more after superviseInstaller returns; setting -1 keeps a second call from
  // closing a descriptor number that may have been reused.
  const auto signalReady = [&] {
    if (ready[1] >= 0) ::close(ready[1]);
    ready[1] = -1;
  };
  superviseInstaller(
      placesFromEnvironment(), directory, [&] { return runProgram(installer, {directory}); },
      [](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }, signalReady);
  signalReady();
  // The child ends here without returning through main, so exit handlers and stdio buffers copied
  // at the fork are not run or flushed a second time.
  std::_Exit(0);
}

// Hands the words on whole, so index 0 is still the verb and index 1 the first positional word in
// each handler.
int dispatch(const std::vector<std::string>& words) {
  PosixFileSystem files;
  if (words.empty()) throw Usage{};
  const std::string& verb = words[0];
  if (verb == "create") return create(files, words);
  if (verb == "command") return command(files, words);
  if (verb == "status") return status(files, words);
  if (verb == "watch") return watch(files, words);
  if (verb == "start") return start(files, words);
  if (verb == "supervise") return supervise(files, words);
  throw Usage{};
}

}  // namespace
}  // namespace vael

// Exit status 2 means a malformed command line, 1 any other reported failure. Usage needs its own
// handler because it does not derive from std::exception.
int main(int argc, char** argv) {
  try {
    return vael::dispatch(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const vael::Usage&) {
    std::cerr << vael::kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "vael-txn: " << e.what() << "\n";
    return 1;
  }
}
