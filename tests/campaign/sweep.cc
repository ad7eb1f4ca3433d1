#include "tests/campaign/sweep.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "tests/campaign/checks.h"
#include "tests/campaign/run.h"
#include "tests/campaign/volume.h"

namespace fs = std::filesystem;

namespace vael::campaign {

int SweepResult::tried() const {
  return static_cast<int>(std::count_if(points.begin(), points.end(), [](auto& p) { return p.tried; }));
}
int SweepResult::recovered() const {
  return static_cast<int>(
      std::count_if(points.begin(), points.end(), [](auto& p) { return p.tried && p.recovered; }));
}
int SweepResult::lost() const {
  return static_cast<int>(std::count_if(points.begin(), points.end(), [](auto& p) { return p.lost; }));
}
int SweepResult::exact() const {
  return static_cast<int>(
      std::count_if(points.begin(), points.end(), [](auto& p) { return p.tried && p.exact; }));
}

namespace {

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}


// What the failure path gives for an error that hits the worker while the
// journal's phase in memory is `phase`.
std::string expectedPhase(const std::string& phase) {
  if (phase == "preparing" || phase == "prepared" || phase == "armed") return "failed";
  if (phase == kCompletedSaved) return "completed";
  return "rolled-back";  // from "replacing" on, a failed save of "completed" included
}

std::string codeOf(const std::string& errorName) {
  if (errorName == "ENOSPC") return "disk-full";
  if (errorName == "EACCES") return "access-denied";
  if (errorName == "EIO") return "journal-sync";
  return "filesystem-error";
}

// The world of one point: on a fresh ext4 image for power cuts.
World pointWorld(const Campaign& campaign, const std::string& base, bool onVolume) {
  fs::create_directories(base + "/harness");
  if (!onVolume) return makeWorld(campaign.tmpl, base);
  fs::create_directories(base + "/vol");
  makeImage(base + "/harness/volume.img", 160);
  mountImage(base + "/harness/volume.img", base + "/vol");
  World world = makeWorld(campaign.tmpl, base + "/vol");
  world.appLog = base + "/harness/app.log";
  syncVolume(world.apps);
  return world;
}

std::vector<std::string> installer(const Campaign& campaign, const World& world) {
  return {campaign.tools.update(), world.txn};
}

std::vector<Point> dryRun(const Campaign& campaign, const SweepPlan& plan, const std::string& base) {
  const bool onVolume = plan.fault == Fault::power;
  World world = pointWorld(campaign, base, onVolume);
  std::vector<std::string> argv = {"/usr/bin/strace", "-ff", "-s", "200", "-o",
                                   base + "/harness/dry", "-e",
                                   "trace=" + join(kMutatingSyscalls, ",")};
  for (auto& arg : installer(campaign, world)) argv.push_back(arg);
  const Outcome outcome = runProgram(argv, base + "/harness/dry.log", world.env());
  endChildren();
  Findings findings;
  const Journal journal = checkAtEnd(world, campaign.tmpl, {"completed"}, findings);
  if (onVolume) unmount(base + "/vol");
  if (!outcome.exited || outcome.status != 0 || !findings.problems.empty())
    throw std::runtime_error("the uninterrupted run did not complete: " +
                             join(findings.problems, "; ") + " (see " + base + ")");
  return pointsOf(readDryRun(base + "/harness/dry"), plan.syscalls);
}

std::string describe(const Point& point) {
  std::vector<std::string> kinds;
  for (auto kind : point.reached) kinds.push_back(traceeName(kind));
  return point.syscall + "#" + std::to_string(point.n) + " [" + join(kinds, ",") + "] worker in " +
         (point.workerPhase.empty() ? "-" : point.workerPhase) +
         (point.workerCall.empty() ? "" : " {" + point.workerCall + "}");
}

// The place of a phase on the road of one update: -1 for no journal, 100
// for the phases off the road (failure, rollback, cancel), which come after.
int roadRank(const std::string& phase) {
  static const char* road[] = {"preparing", "prepared", "armed", "replacing",
                               "installed", "confirming", "completed"};
  if (phase.empty()) return -1;
  for (std::size_t i = 0; i < std::size(road); ++i)
    if (phase == road[i]) return static_cast<int>(i);
  return 100;
}

std::string lastLoggedPhase(const std::string& log) {
  const std::string marker = "Vael update: ";
  std::string last;
  for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const auto start = at + marker.size();
    const std::string phase = log.substr(start, log.find('\n', start) - start);
    if (roadRank(phase) >= 0 && roadRank(phase) < 100) last = phase;
  }
  return last;
}

std::string pathIn(const std::string& text) {
  const auto start = text.find('"');
  if (start == std::string::npos) return "";
  const auto end = text.find('"', start + 1);
  return end == std::string::npos ? text.substr(start + 1) : text.substr(start + 1, end - start - 1);
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What the failure path gives for an error injected into `call` of the
// installer. Ignored by design: a log line that cannot be written, the full
// flush after a successful fsync, a poll of the host's or the application's
// file. A lock or request that cannot be read leaves the transaction
// untouched. Reads of a bundle fail its verification; reading back the
// journal or opening a directory to flush it fails the flush. Everything
// else fails before the swap and rolls back after "replacing" began.
void expectForInstaller(const World& world, const Call& call, const std::string& errorName,
                        std::vector<std::string>& allowed, std::vector<std::string>& codes) {
  const std::string path = pathIn(call.text);
  const bool opening = call.name == "openat" || call.name == "openat2";
  if (call.text.rfind("write(2,", 0) == 0 || call.name == "fdatasync" ||
      (opening && endsWith(path, "command.json"))) {
    allowed = {"completed"};
    return;
  }
  // A confirmation that cannot be read counts as none yet; an application
  // that confirmed and already ended is then gone before the next read.
  if (opening && endsWith(path, "boot.json")) {
    allowed = {"completed", "rolled-back"};
    codes = {"launch-failed"};
    return;
  }
  if (opening && (endsWith(path, "/lock") || endsWith(path, "request.json"))) {
    allowed = {"(none)"};
    return;
  }
  allowed = {expectedPhase(call.phase)};
  if (allowed[0] == "completed") return;
  // A system file read on the way (the zone for a log line's time stamp,
  // the loader's libraries) may be done without.
  if (opening && !call.mutating && (path.rfind("/etc/", 0) == 0 || path.rfind("/usr/", 0) == 0 ||
                                    path.rfind("/lib", 0) == 0 || path.rfind("/proc", 0) == 0))
    allowed.push_back("completed");
  if (opening && !call.mutating) {
    if (endsWith(path, "state.json") || endsWith(path, "write-check")) codes = {"journal-write"};
    else if ((path == world.txn || path == world.apps || path == world.workspace()) &&
             call.text.find("O_NOFOLLOW") == std::string::npos)
      codes = {"journal-sync"};  // the open of a directory to flush it
    else codes = {"access-denied", "signature-invalid"};
    return;
  }
  codes = {codeOf(errorName)};
}

PointResult runPoint(const Campaign& campaign, const SweepPlan& plan, const Point& point,
                     const std::string& base) {
  PointResult result;
  const bool onVolume = plan.fault == Fault::power;
  World world = pointWorld(campaign, base, onVolume);
  const std::string log = base + "/harness/installer.log";
  const std::string prefix = base + "/harness/fault";
  const std::string when = ":when=" + std::to_string(point.n);
  const std::string inject = plan.fault == Fault::error
                                 ? point.syscall + ":error=" + plan.errorName + when
                                 : point.syscall + ":signal=KILL" + when;
  std::vector<std::string> argv = {"/usr/bin/strace", "-ff", "-s", "200", "-o", prefix, "-e",
                                   "trace=" + join(kMutatingSyscalls, ","), "-e",
                                   "inject=" + inject};
  if (point.appOnly) {
    argv.push_back("-P");
    argv.push_back(world.appLog);
  }
  for (auto& arg : installer(campaign, world)) argv.push_back(arg);
  runProgram(argv, log, world.env());
  Findings findings;
  if (onVolume) {
    // A status line is logged only once its phase is on stable storage: the
    // journal that survives the cut must not be older than the last one.
    const std::string logged = lastLoggedPhase(readFile(log));
    cutPower(world.apps);
    endChildren();
    if (!unmount(base + "/vol")) throw std::runtime_error("cannot unmount " + base + "/vol");
    mountImage(base + "/harness/volume.img", base + "/vol");
    const std::string survived = readJournal(world, findings).phase.value_or("");
    if (roadRank(survived) < roadRank(logged))
      findings.add("the journal says \"" + survived + "\" after the cut, though \"" + logged +
                   "\" was logged as saved");
  }
  checkAfterStart(world, campaign.tmpl, findings);
  restartUntilDone(campaign, world, log, findings);
  endChildren();

  // What the fault really hit, read from this run's own trace, decides the
  // outcome: an error that hit only the worker ends as the failure path says
  // for the call and phase it fell on; one that hit only the archive tool
  // fails the extraction; a kill, or an error that hit several tracees, must
  // still end in a terminal phase consistent with the installed version.
  std::vector<Tracee> hit;
  std::vector<Call> installerHits;
  for (const auto& tracee : readDryRun(prefix)) {
    if (plan.fault == Fault::error ? tracee.injected.empty() : !tracee.killed) continue;
    // With -P only the application's own calls are traced, its start
    // included, so every tracee that died is (a thread of) the application.
    hit.push_back(point.appOnly ? Tracee::app : tracee.kind);
    if (tracee.kind == Tracee::worker || tracee.kind == Tracee::installerMain)
      installerHits = tracee.injected;
  }
  result.tried = !hit.empty();
  std::vector<std::string> allowed = {"completed", "rolled-back"};
  std::vector<std::string> codes;
  const bool onlyArchive = !hit.empty() && std::all_of(hit.begin(), hit.end(), [](Tracee k) {
    return k == Tracee::archiveTool;
  });
  if (point.appOnly) {
    // Killed before it confirmed, the new version is rolled back; killed
    // after, it stays.
    result.exact = true;
    allowed = {point.n == 1 ? "rolled-back" : "completed"};
  } else if (plan.fault == Fault::error && hit.size() == 1 && installerHits.size() == 1) {
    result.exact = true;
    expectForInstaller(world, installerHits[0], plan.errorName, allowed, codes);
  } else if (plan.fault == Fault::error && onlyArchive) {
    result.exact = true;
    allowed = {"failed"};
    codes = {"extract-failed"};
  } else if (plan.fault == Fault::error ||
             std::find(hit.begin(), hit.end(), Tracee::archiveTool) != hit.end()) {
    allowed.push_back("failed");  // a failed or killed archive tool rightly fails the extraction
  }
  const Journal journal = checkAtEnd(world, campaign.tmpl, allowed, findings);
  if (!codes.empty() && journal.phase && *journal.phase != "completed" &&
      std::find(codes.begin(), codes.end(), journal.error.value_or("")) == codes.end())
    findings.add("error \"" + journal.error.value_or("") + "\", expected \"" + join(codes, "\" or \"") + "\"");
  if (onVolume && !unmount(base + "/vol")) findings.add("cannot unmount the volume");
  result.recovered = findings.problems.empty();
  result.lost = findings.lost;
  std::vector<std::string> kinds;
  for (auto kind : hit) kinds.push_back(traceeName(kind));
  result.detail = point.syscall + "#" + std::to_string(point.n) +
                  (point.appOnly ? " of the application's log" : "") + " hit [" + join(kinds, ",") + "]" +
                  (installerHits.empty() ? ""
                                         : " in " + installerHits[0].phase + " {" +
                                               installerHits[0].text + "}") +
                  ": " + journal.phase.value_or("(none)") + "/" + journal.error.value_or("-") +
                  (findings.problems.empty() ? "" : " -- " + join(findings.problems, "; "));
  return result;
}

void writeResult(const std::string& path, const PointResult& result) {
  std::ofstream out(path);
  out << result.tried << ' ' << result.recovered << ' ' << result.lost << ' ' << result.exact << ' '
      << result.detail << '\n';
}

PointResult readResult(const std::string& path, const std::string& what) {
  PointResult result;
  std::ifstream in(path);
  if (!(in >> result.tried >> result.recovered >> result.lost >> result.exact)) {
    result.tried = true;
    result.detail = what + ": the point's harness process failed (see " + path + ")";
    return result;
  }
  std::getline(in >> std::ws, result.detail);
  return result;
}

}  // namespace

int restartUntilDone(const Campaign& campaign, const World& world, const std::string& log,
                     Findings& findings) {
  for (int start = 1; start <= 40; ++start) {
    const Outcome outcome = runProgram(installer(campaign, world), log, world.env());
    checkAfterStart(world, campaign.tmpl, findings);
    if (outcome.exited && outcome.status == 0) return start;
    // A rollback waits while a copy of the application still runs.
    ::usleep(100000);
  }
  findings.add("no start exited 0 in 40 starts");
  return 40;
}

SweepResult runSweep(const Campaign& campaign, const SweepPlan& plan, const std::string& name,
                     int stride) {
  SweepResult sweep{name, {}};
  const std::string root = campaign.root + "/" + name;
  fs::create_directories(root);
  std::vector<Point> points = dryRun(campaign, plan, root + "/dry");
  removeTree(root + "/dry");
  if (plan.fault == Fault::kill) {
    // The relaunched application opens and writes its log once as it starts
    // and once after it confirmed: killed at the first, it never confirms.
    for (const char* call : {"openat", "write"})
      for (int n = 1; n <= 2; ++n) points.push_back(Point{call, n, "", false, "", {}, true});
  }
  if (stride > 1) {
    std::vector<Point> kept;
    for (std::size_t i = 0; i < points.size(); ++i)
      if (i % stride == 0) kept.push_back(points[i]);
    points = kept;
  }
  std::map<int, std::size_t> running;  // pid -> point index
  sweep.points.resize(points.size());
  std::size_t next = 0;
  auto base = [&](std::size_t i) { return root + "/p" + std::to_string(i); };
  auto reapOne = [&] {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) throw std::runtime_error("waitpid");
    auto it = running.find(pid);
    if (it == running.end()) return;
    const std::size_t i = it->second;
    running.erase(it);
    sweep.points[i] = readResult(base(i) + ".result", describe(points[i]));
    if (sweep.points[i].recovered || !campaign.keepFailures) removeTree(base(i));
  };
  while (next < points.size() || !running.empty()) {
    if (next < points.size() && static_cast<int>(running.size()) < campaign.jobs) {
      const std::size_t i = next++;
      const pid_t pid = ::fork();
      if (pid == 0) {
        int rc = 0;
        try {
          becomeSubreaper();
          writeResult(base(i) + ".result", runPoint(campaign, plan, points[i], base(i)));
        } catch (const std::exception& error) {
          std::ofstream(base(i) + ".result") << "garbled " << error.what() << '\n';
          rc = 1;
        }
        endChildren();
        if (plan.fault == Fault::power) unmount(base(i) + "/vol");
        ::_exit(rc);
      }
      running[pid] = i;
      continue;
    }
    reapOne();
  }
  for (std::size_t i = 0; i < points.size(); ++i) ::unlink((base(i) + ".result").c_str());
  return sweep;
}

}  // namespace vael::campaign
