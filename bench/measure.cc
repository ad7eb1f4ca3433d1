/*
 * Summarizes samples, reads the clocks and runs child processes. Every start goes through spawn,
 * and waitProcess reaps the child with wait4, which yields its exit status and resource usage
 * together. Whoever calls startProcess owns the pid and must reap it once; the start time handed
 * to waitProcess should be read before the fork.
 */
#include "bench/measure.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vael::bench {

// Sorts its own copy. For 4, 1, 3, 2 the median is (2 + 3) / 2 = 2.5, the minimum 1 and the
// maximum 4.
Stats summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

double monotonicSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Stays an integer because a double cannot hold present-day nanoseconds since 1970 exactly.
long long realtimeNanoseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

namespace {

pid_t spawn(const std::vector<std::string>& argv, bool quiet, int outputFd) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the fork; the child then works on its own copy
  // of the memory.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so a pipe end opened with O_CLOEXEC still works as
    // standard output. If execvp fails, _exit leaves with 127 without flushing stdio buffers
    // inherited from the parent.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(outputFd >= 0 ? outputFd : null, 1);
    if (quiet) ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

pid_t startProcess(const std::vector<std::string>& argv, bool quiet) { return spawn(argv, quiet, -1); }

ProcessResult waitProcess(pid_t pid, double started) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
  }
  ProcessResult result;
  result.seconds = monotonicSeconds() - started;
  result.maxRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // A child killed by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, bool quiet) {
  const double started = monotonicSeconds();
  return waitProcess(startProcess(argv, quiet), started);
}

ProcessResult runShell(const std::string& command) {
  ProcessResult result = runProcess({"/bin/sh", "-c", command}, false);
  if (result.status != 0)
    throw std::runtime_error("exit status " + std::to_string(result.status) + " of: " + command);
  return result;
}

std::string captureOutput(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const double started = monotonicSeconds();
  // The parent must close its write end after this, or the read loop would never see the end of
  // the output.
  pid_t pid = spawn(argv, false, pipeFds[1]);
  ::close(pipeFds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // Waits only after reading everything: a child with more output than the pipe holds would block
  // and never exit.
  if (waitProcess(pid, started).status != 0) throw std::runtime_error("failed: " + argv[0]);
  return output;
}

std::string shellQuoted(const std::string& text) {
  std::string result = "'";
  // A single quote closes the string, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

}  // namespace vael::bench
