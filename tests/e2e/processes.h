#pragma once
// Child processes for end-to-end tests: started with extra environment,
// standard error to a file, and always reaped.
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vael::testing {

// Starts argv[0] with `argv` and the environment plus `environment`;
// standard output and error are appended to `output` when it is not empty.
pid_t startProcess(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& environment, const std::string& output);

// Waits for `pid` for at most `limit` seconds; kills it after that. Returns
// its exit status, 128 + N for a death by signal N, or -1 when it was killed
// for overrunning.
int waitForExit(pid_t pid, double limit);

// Reaps `pid` on a thread of its own as soon as it exits, so that it never
// lingers as a zombie that kill(pid, 0) still sees.
void reapInBackground(pid_t pid);

// Polls `condition` every 20 ms for at most `limit` seconds.
bool eventually(const std::function<bool()>& condition, double limit);

}  // namespace vael::testing
