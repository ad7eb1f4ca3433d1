/*
 * Starts a child through posix_spawn and collects its exit status with waitpid. spawnProgram
 * builds the argument vector, lets SpawnSetup gather the attributes and file actions, and spawns
 * only if that preparation had no error. The pid it returns goes to waitForExit, which folds a
 * normal exit and a death by signal into one int.
 */
#include "platform/linux/spawn_program.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"

extern char** environ;

namespace vael {
namespace {

// posix_spawn's attribute and action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int error = 0;

  explicit SpawnSetup(const SpawnOptions& options) {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    // Without these flags the mask and default set given below would be ignored, and the child
    // would inherit the caller's blocked and ignored signals, which survive exec.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    keep(posix_spawnattr_setflags(&attributes, flags));
    keep(posix_spawnattr_setsigmask(&attributes, &none));
    keep(posix_spawnattr_setsigdefault(&attributes, &all));
    if (options.outputToStandardError)
      keep(posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO));
    // Closes whatever another thread opened without O_CLOEXEC, too.
    keep(posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Keeps the first error and lets the constructor run on, so the destructor still releases both
  // objects; spawnProgram checks the result before spawning.
  void keep(int result) {
    if (result != 0 && error == 0) error = result;
  }
};

}  // namespace

int spawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const SpawnOptions& options) {
  std::vector<char*> argv;
  // Two extra slots, for the program and the closing null: three arguments need five. The entries
  // borrow the strings' own storage, so those must stay unchanged until the spawn returns.
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos)
      throw PlatformError(ErrorDomain::launch, EINVAL,
                          "Cannot start " + program + ": an argument holds a NUL byte");
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  if (program.find('\0') != std::string::npos)
    throw PlatformError(ErrorDomain::launch, EINVAL, "Cannot start a program path holding a NUL byte");

  SpawnSetup setup(options);
  if (setup.error != 0) throw PlatformError::posix(setup.error, "Cannot prepare to start", program);
  pid_t pid = 0;
  // The failure comes back as the result, not through errno.
  const int error = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                  argv.data(), environ);
  if (error != 0) throw PlatformError::posix(error, "Cannot start", program);
  return pid;
}

int waitForExit(int pid) {
  int status = 0;
  pid_t result;
  do result = ::waitpid(pid, &status, 0); while (result < 0 && errno == EINTR);
  if (result < 0) return -1;
  // Death by SIGKILL (9) gives 137, which a program exiting with 137 by itself also gives.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace vael
