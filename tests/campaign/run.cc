/*
 * Spawns programs with their output redirected and turns their wait statuses into an Outcome.
 * runProgram is startProgram followed by waitFor, and mustRun throws on any result but exit 0.
 * waitFor reaps whichever child ends, so it also collects the orphans that becomeSubreaper routes
 * to this process. endChildren looks for remaining children through /proc and reaches orphaned
 * grandchildren only if becomeSubreaper was called earlier.
 */
#include "tests/campaign/run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace vael::campaign {
namespace {

// The pointers borrow the strings' own storage, so `texts` must outlive the result and stay
// unchanged. The closing null ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::vector<int> childrenOf(int parent) {
  std::vector<int> result;
  DIR* proc = ::opendir("/proc");
  if (!proc) return result;
  while (dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    // Names that are not numbers, such as "self", give 0 and are skipped.
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::atoi(line.c_str() + 5) == parent) result.push_back(pid);
        break;
      }
    }
  }
  ::closedir(proc);
  return result;
}

}  // namespace

int startProgram(const std::vector<std::string>& argv, const std::string& logPath,
                 const std::vector<std::string>& extraEnv) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  auto argp = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = logPath.empty() ? "/dev/null" : logPath;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Descriptor 1 must be open by now: 2 becomes its duplicate, so both streams append to one log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so args[0] must be a path.
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

Outcome waitFor(int pid) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("lost child " + std::to_string(pid));
    }
    // The status of another program started with startProgram would be dropped here too.
    if (done != pid) continue;  // an orphan handed to us: reaped, nothing more
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    return {false, WTERMSIG(status)};
  }
}

bool hasEnded(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by waitFor. A failing call, as for a pid already reaped,
  // counts as ended.
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

Outcome runProgram(const std::vector<std::string>& argv, const std::string& logPath,
                   const std::vector<std::string>& extraEnv) {
  return waitFor(startProgram(argv, logPath, extraEnv));
}

void becomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("PR_SET_CHILD_SUBREAPER");
}

void endChildren() {
  // Killing a child can hand its own children to this process, so the scan repeats until it finds
  // none, at most 50 times.
  for (int round = 0; round < 50; ++round) {
    const auto children = childrenOf(::getpid());
    if (children.empty()) break;
    for (int pid : children) ::kill(pid, SIGKILL);
    for (int pid : children) ::waitpid(pid, nullptr, 0);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void mustRun(const std::vector<std::string>& argv) {
  const Outcome outcome = runProgram(argv, "");
  if (!outcome.exited || outcome.status != 0) {
    std::string text;
    for (const auto& arg : argv) text += arg + " ";
    throw std::runtime_error("command failed: " + text);
  }
}

}  // namespace vael::campaign
