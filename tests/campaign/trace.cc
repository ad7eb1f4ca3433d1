/*
 * Turns the strace output of one run into the fault points of a sweep. readDryRun hands each
 * tracee's file to readOne, which first decides what kind of process wrote it, then collects the
 * calls listed in kMutatingSyscalls and tags them with the journal phase current at that moment.
 * pointsOf lines the tracees up by call number and keeps the numbers at which one of them changes
 * something. The phase is followed from the journal saves in the same file, so it has meaning for
 * the worker alone.
 */
#include "tests/campaign/trace.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace vael::campaign {

const std::vector<std::string> kMutatingSyscalls = {
    "openat", "openat2", "write", "pwrite64", "fsync", "fdatasync", "rename", "renameat",
    "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "symlinkat", "linkat",
    "fchmod", "fchmodat", "utimensat", "copy_file_range", "ftruncate"};

namespace {

bool opensForWriting(const std::string& line) {
  return line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
         line.find("O_CREAT") != std::string::npos || line.find("O_TRUNC") != std::string::npos;
}

std::string phaseIn(const std::string& line) {
  // strace prints the written JSON as a quoted C string, so each quote in it has a backslash in
  // front. For \"phase\":\"armed\" the value starts right after the key and ends at the next
  // backslash, which gives armed.
  const std::string key = "\\\"phase\\\":\\\"";
  const auto at = line.find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  const auto end = line.find('\\', start);
  // If strace cut the buffer before the closing quote, end is npos and substr takes the rest of
  // the line.
  return line.substr(start, end - start);
}

std::string nextPhase(const std::string& phase) {
  static const char* road[] = {"preparing", "prepared", "armed", "replacing",
                               "installed", "confirming", "completed"};
  // The last entry is never compared, so completed comes back unchanged, as does a phase that is
  // not on the road, such as kCompletedSaved.
  for (std::size_t i = 0; i + 1 < std::size(road); ++i)
    if (phase == road[i]) return road[i + 1];
  return phase;
}

TraceeCalls readOne(const std::string& path) {
  TraceeCalls tracee;
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  bool execUpdate = false, execArchive = false, execApp = false, journal = false, zip = false;
  for (const auto& text : lines) {
    if (text.rfind("execve(", 0) == 0) {
      // The closing quote in the pattern ties the match to the end of a path, so a longer name
      // such as vael-update-txn does not count.
      execUpdate |= text.find("/vael-update\"") != std::string::npos;
      execArchive |= text.find("/vael-archive\"") != std::string::npos;
      execApp |= text.find("/vael-test-app\"") != std::string::npos;
    }
    journal |= text.find(".state.json.tmp") != std::string::npos && opensForWriting(text);
    zip |= text.find("update.zip\"") != std::string::npos;
  }
  // The last program a process ran names it (a spawned child first runs as a
  // copy of its parent).
  if (execApp) tracee.kind = Tracee::app;
  else if (execArchive) tracee.kind = Tracee::archiveTool;
  else if (execUpdate) tracee.kind = Tracee::installerMain;
  else if (journal) tracee.kind = Tracee::worker;
  else if (zip) tracee.kind = Tracee::archiveTool;
  else tracee.kind = Tracee::hasher;

  // The journal's phase in memory changes when save begins, which is the
  // open of its temporary file; the phase is in the write that follows.
  // A save whose temporary file cannot be created writes nothing: its phase
  // is the next one of the normal road. "completed" counts as saved only
  // once the renamed journal and its directory have been flushed.
  std::string phase = "preparing";
  int saves = 0;
  // Stays -1 until the first journal rename, so the fsyncs before it are not counted. A rename
  // sets it to 2, and two successful fsyncs take it to 1 and then 0.
  int flushesToGo = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& text = lines[i];
    // Tested before the filter below, because strace's closing line holds no call and is skipped
    // there.
    if (text.find("+++ killed by SIGKILL +++") != std::string::npos) tracee.killed = true;
    const auto paren = text.find('(');
    if (paren == std::string::npos || text[0] == '+' || text[0] == '-') continue;
    const std::string name = text.substr(0, paren);
    if (std::find(kMutatingSyscalls.begin(), kMutatingSyscalls.end(), name) ==
        kMutatingSyscalls.end())
      continue;
    if (name == "rename" && text.find(".state.json.tmp") != std::string::npos &&
        text.find("= 0") != std::string::npos) {
      ++saves;
      flushesToGo = 2;
    }
    if (name == "fsync" && flushesToGo > 0 && text.find("= 0") != std::string::npos &&
        --flushesToGo == 0 && phase == "completed")
      phase = kCompletedSaved;
    if (name == "openat" && text.find(".state.json.tmp") != std::string::npos &&
        text.find("= -1") != std::string::npos) {
      // After at least one save, a failed open in phase armed is tagged replacing, the phase that
      // save would have written.
      phase = saves == 0 ? "preparing" : nextPhase(phase);
    } else if (name == "openat" && text.find(".state.json.tmp") != std::string::npos) {
      // Looking ahead gives the open itself, and the calls between it and the write, the new
      // phase. If no later line names a phase, the old one stays.
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        const std::string next = phaseIn(lines[j]);
        if (!next.empty()) {
          phase = next;
          break;
        }
      }
    }
    // The injection mark is searched for in the whole line, since strace puts it at the end, where
    // the cut to 400 characters could drop it.
    Call call{name, true, phase, text.substr(0, 400), text.find("(INJECTED)") != std::string::npos};
    if (name == "openat" || name == "openat2") call.mutating = opensForWriting(text);
    if (call.injected) tracee.injected.push_back(call);
    // Read-only opens are stored too: strace counts them when it picks the N-th call, so leaving
    // them out would shift the later numbers.
    tracee.calls[name].push_back(call);
  }
  return tracee;
}

}  // namespace

std::vector<TraceeCalls> readDryRun(const std::string& prefix) {
  std::vector<TraceeCalls> result;
  const fs::path base(prefix);
  for (const auto& entry : fs::directory_iterator(base.parent_path())) {
    const std::string name = entry.path().filename();
    // The dot keeps a prefix ending in run1 from also matching run10.55.
    if (name.rfind(base.filename().string() + ".", 0) == 0) result.push_back(readOne(entry.path()));
  }
  return result;
}

std::vector<Point> pointsOf(const std::vector<TraceeCalls>& tracees,
                            const std::vector<std::string>& syscalls) {
  std::vector<Point> points;
  for (const auto& syscall : syscalls) {
    std::size_t most = 0;
    for (const auto& t : tracees) {
      auto it = t.calls.find(syscall);
      if (it != t.calls.end()) most = std::max(most, it->second.size());
    }
    // N counts from 1 as in strace. If two tracees made 5 and 3 openat calls, N runs to 5, and for
    // N = 4 the shorter one is passed over. A tracee whose N-th call is read-only is still listed
    // in reached, because the fault would strike it as well.
    for (std::size_t n = 1; n <= most; ++n) {
      Point point{syscall, static_cast<int>(n), "", false, "", {}};
      bool mutating = false;
      for (const auto& t : tracees) {
        auto it = t.calls.find(syscall);
        if (it == t.calls.end() || it->second.size() < n) continue;
        const Call& call = it->second[n - 1];
        point.reached.push_back(t.kind);
        mutating |= call.mutating;
        if (t.kind == Tracee::worker) {
          point.workerPhase = call.phase;
          point.workerMutates = call.mutating;
          point.workerCall = call.text;
        }
      }
      if (mutating) points.push_back(point);
    }
  }
  return points;
}

const char* traceeName(Tracee kind) {
  switch (kind) {
    case Tracee::installerMain: return "installer";
    case Tracee::worker: return "worker";
    case Tracee::hasher: return "hasher";
    case Tracee::archiveTool: return "archive";
    case Tracee::app: return "app";
    case Tracee::other: break;
  }
  return "other";
}

}  // namespace vael::campaign
