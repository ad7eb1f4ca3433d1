// vael-update TRANSACTION_DIR: the installer's process. The main thread runs
// the loop that opens applications; one worker thread carries the transaction
// and ends the process.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/transaction.h"
#include "platform/codesign/seal_code_signing.h"
#include "platform/linux/file_lock.h"
#include "platform/linux/main_loop.h"
#include "platform/linux/posix_child_processes.h"
#include "platform/linux/posix_file_system.h"
#include "platform/linux/posix_launcher.h"
#include "platform/linux/posix_processes.h"
#include "platform/linux/real_clock.h"
#include "platform/linux/system_log.h"
#include "platform/paths.h"

namespace {

std::string ownDirectory() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the current directory stands in.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  return vael::parentPath(std::string(buffer, static_cast<size_t>(n)));
}

// On Linux the per-user agent is a systemd user unit.
std::string agentDirectory(vael::FileSystem& files) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; an unset, empty or relative one falls back to .config
  // in the home directory.
  std::string base = (config && config[0] == '/') ? std::string(config)
                                                   : vael::joinPath(files.homeDirectory(), ".config");
  return vael::joinPath(vael::joinPath(base, "systemd"), "user");
}

}  // namespace

int main(int argc, char** argv) {
  vael::PosixFileSystem files;
  vael::SealCodeSigning signing;
  vael::PosixProcesses processes;
  vael::PosixLauncher launcher;
  vael::MainLoop mainLoop;
  vael::RealClock clock;
  vael::PosixChildProcesses children;
  vael::SystemLog log("vael-update");

  if (argc != 2) return 2;
  const std::string transaction = vael::standardizePath(argv[1], files.currentDirectory());
  // The exit status steers the systemd unit written by host/agent_files.cc, which restarts on
  // failure except for status 2. A refused lock therefore ends quietly with 0, while a deferred
  // one returns 1 to be started again.
  switch (vael::lockTransaction(vael::joinPath(transaction, "lock"))) {
    case vael::LockOutcome::held: break;
    case vael::LockOutcome::refused: return 0;
    case vael::LockOutcome::deferred: return 1;
  }

  vael::Services services{files, signing, processes, launcher, mainLoop, clock, children, log,
                          vael::joinPath(ownDirectory(), "vael-archive"), agentDirectory(files)};
  // The worker borrows services, and through it the objects above, from main's stack, so main has
  // to stay in mainLoop.run() until std::exit ends the process. The transaction path is copied
  // into the thread.
  std::thread([&services, transaction] {
    const int status = vael::runTransaction(services, transaction);
    std::fflush(nullptr);
    std::exit(status);
  }).detach();
  mainLoop.run();
}
