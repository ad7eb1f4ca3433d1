#pragma once
// Starting a program as a direct child with a clean descriptor table.
#include <string>
#include <vector>

namespace vael {

struct SpawnOptions {
  bool newSession = false;      // the child leads a session of its own (setsid)
  bool outputToStandardError = false;  // the child's fd 1 becomes a copy of our fd 2
};

// Starts `program` (a path; no search in PATH) with argv = [program,
// arguments...], the inherited environment and working directory, signal
// mask empty and every signal at its default action, and no descriptor but
// 0, 1 and 2. Returns the child's pid; the caller must reap it. Throws
// PlatformError: launch domain for an argument holding a NUL byte (it could
// not reach the child intact), posix domain with the errno of the failure
// otherwise, including exec failures (ENOENT, EACCES, ENOEXEC), which glibc's
// posix_spawn reports through its result rather than as a child that exits.
int spawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const SpawnOptions& options);

// waitpid for `pid`, retried on EINTR. Returns the exit status, or 128 + N
// for a death by signal N; -1 when waitpid fails for another reason.
int waitForExit(int pid);

}  // namespace vael
