#pragma once
// Timing and process helpers of the benchmark driver. Failures throw
// std::runtime_error.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vael::bench {

struct Stats {
  double median = 0, min = 0, max = 0;
};
// Of at least one value.
Stats summarize(std::vector<double> values);

double monotonicSeconds();
long long realtimeNanoseconds();

struct ProcessResult {
  double seconds = 0;   // from fork to reaping
  double maxRssMiB = 0; // the largest resident set of the process or any child it reaped
  int status = -1;      // exit status, or 128 + signal
};

// Starts `argv` with standard output (and, when `quiet`, standard error) on
// /dev/null; the program is looked up in PATH.
pid_t startProcess(const std::vector<std::string>& argv, bool quiet = true);
// Waits for `pid`, started at `started` (monotonicSeconds).
ProcessResult waitProcess(pid_t pid, double started);
ProcessResult runProcess(const std::vector<std::string>& argv, bool quiet = true);
// /bin/sh -c `command`; throws unless it exits with 0.
ProcessResult runShell(const std::string& command);
// Runs `argv` and returns its standard output; throws unless it exits with 0.
std::string captureOutput(const std::vector<std::string>& argv);

// 'text' for /bin/sh.
std::string shellQuoted(const std::string& text);

}  // namespace vael::bench
