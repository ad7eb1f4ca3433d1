#pragma once
// The dry run: one uninterrupted update under strace -ff, read back per
// tracee. strace counts injection points per tracee (thread or process), so
// the points of a sweep are (syscall, N) pairs for which some tracee's N-th
// call of that syscall changes something on disk.
#include <map>
#include <string>
#include <vector>

namespace vael::campaign {

// The syscalls a real run uses to create, write, rename, remove or flush.
extern const std::vector<std::string> kMutatingSyscalls;

// The worker's phase once the journal says "completed" on stable storage.
inline constexpr const char* kCompletedSaved = "completed (saved)";

enum class Tracee { installerMain, worker, hasher, archiveTool, app, other };

struct Call {
  std::string name;
  bool mutating = false;
  std::string phase;  // worker only: the journal phase in memory at this call
  std::string text;   // the traced line, shortened
  bool injected = false;  // strace made this call fail
};

struct TraceeCalls {
  Tracee kind = Tracee::other;
  std::map<std::string, std::vector<Call>> calls;  // per syscall, in order
  bool killed = false;  // the tracee died by SIGKILL
  std::vector<Call> injected;  // the calls strace made fail
};

struct Point {
  std::string syscall;
  int n = 0;
  // What the dry run saw at this N: the worker's phase when the worker makes
  // the call, and the kinds of tracee that reach an N-th call at all.
  std::string workerPhase;
  bool workerMutates = false;
  std::string workerCall;  // the worker's traced line
  std::vector<Tracee> reached;
  // Counted only on calls that touch the application's own log, so that the
  // fault falls on the relaunched application rather than the installer.
  bool appOnly = false;
};

// Reads PREFIX.<tid> files written by strace -ff -s 200 (a dry run, or a
// faulted run whose injected calls and SIGKILLs are then marked).
std::vector<TraceeCalls> readDryRun(const std::string& prefix);

// The points of `syscalls` (every N up to the highest count), keeping only
// the N at which some tracee's call is mutating.
std::vector<Point> pointsOf(const std::vector<TraceeCalls>& tracees,
                            const std::vector<std::string>& syscalls);

const char* traceeName(Tracee kind);

}  // namespace vael::campaign
