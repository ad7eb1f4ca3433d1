#pragma once
// Starting and reaping the programs of one campaign point. Every point runs in
// a process of its own that is a child subreaper, so the applications an
// installer leaves behind when it is killed come back to it and are reaped
// there, never by init (which reaps nothing on these machines).
#include <string>
#include <vector>

namespace vael::campaign {

struct Outcome {
  bool exited = false;  // normal exit (status valid) rather than a signal
  int status = 0;       // exit status, or the signal number
};

// Runs `argv` with `extraEnv` ("NAME=value") added to the environment,
// standard output and error appended to `logPath` (or discarded when empty),
// and waits for it. Orphans reaped on the way are not reported.
Outcome runProgram(const std::vector<std::string>& argv, const std::string& logPath,
                   const std::vector<std::string>& extraEnv = {});

// Starts `argv` without waiting; returns its pid. Reap it with waitFor.
int startProgram(const std::vector<std::string>& argv, const std::string& logPath,
                 const std::vector<std::string>& extraEnv = {});
Outcome waitFor(int pid);
// Whether the child `pid` has ended, without reaping it.
bool hasEnded(int pid);

// Makes the calling process a child subreaper.
void becomeSubreaper();

// SIGKILLs every child of this process (leftover applications) and reaps
// them, so that nothing runs from a volume that is about to be unmounted.
void endChildren();

// Runs a shell-free command line and throws std::runtime_error unless it
// exits 0; the text names the command.
void mustRun(const std::vector<std::string>& argv);

}  // namespace vael::campaign
