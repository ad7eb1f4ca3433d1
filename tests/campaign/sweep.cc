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

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the failure path gives for an error that hits the worker in `phase`.
std::string expectedPhase(const std::string& phase) {
  if (phase == "preparing" || phase == "prepared" || phase == "armed") return "failed";
  if (phase == "completed") return "completed";
  return "rolled-back";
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
  makeImage(base + "/harness/volume.img", 48);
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
         (point.workerPhase.empty() ? "-" : point.workerPhase);
}

PointResult runPoint(const Campaign& campaign, const SweepPlan& plan, const Point& point,
                     const std::string& base) {
  PointResult result;
  const bool onVolume = plan.fault == Fault::power;
  World world = pointWorld(campaign, base, onVolume);
  const std::string log = base + "/harness/installer.log";
  const std::string trace = base + "/harness/fault.trace";
  const std::string when = ":when=" + std::to_string(point.n);
  const std::string inject = plan.fault == Fault::error
                                 ? point.syscall + ":error=" + plan.errorName + when
                                 : point.syscall + ":signal=KILL" + when;
  std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-o", trace, "-e",
                                   "trace=" + point.syscall, "-e", "inject=" + inject};
  for (auto& arg : installer(campaign, world)) argv.push_back(arg);
  runProgram(argv, log, world.env());
  const std::string traced = readFile(trace);
  result.tried = plan.fault == Fault::error ? contains(traced, "(INJECTED)")
                                            : contains(traced, "+++ killed by SIGKILL +++");
  Findings findings;
  if (onVolume) {
    cutPower(world.apps);
    endChildren();
    if (!unmount(base + "/vol")) throw std::runtime_error("cannot unmount " + base + "/vol");
    mountImage(base + "/harness/volume.img", base + "/vol");
  }
  checkAfterStart(world, campaign.tmpl, findings);
  restartUntilDone(campaign, world, log, findings);
  endChildren();

  // Which tracees the fault can have hit decides how exactly the outcome is
  // known: an error that reached the worker alone ends as the failure path
  // says for the phase it fell in; one that reached only the archive tool
  // fails the extraction; anything else must still end consistently.
  std::vector<std::string> allowed = {"completed", "rolled-back"};
  std::optional<std::string> code;
  const auto& reached = point.reached;
  const bool onlyWorker = reached.size() == 1 && reached[0] == Tracee::worker;
  const bool onlyArchive = !reached.empty() && std::all_of(reached.begin(), reached.end(), [](Tracee k) {
    return k == Tracee::archiveTool;
  });
  if (plan.fault == Fault::error) {
    if (onlyWorker && point.workerMutates) {
      result.exact = true;
      allowed = {expectedPhase(point.workerPhase)};
      if (allowed[0] != "completed") code = codeOf(plan.errorName);
    } else if (onlyArchive) {
      result.exact = true;
      allowed = {"failed"};
      code = "extract-failed";
    } else {
      allowed.push_back("failed");
    }
  } else if (std::find(reached.begin(), reached.end(), Tracee::archiveTool) != reached.end()) {
    allowed.push_back("failed");  // a killed archive tool rightly fails the extraction
  }
  const Journal journal = checkAtEnd(world, campaign.tmpl, allowed, findings);
  if (code && journal.phase && *journal.phase != "completed" && journal.error != code)
    findings.add("error \"" + journal.error.value_or("") + "\", expected \"" + *code + "\"");
  if (onVolume && !unmount(base + "/vol")) findings.add("cannot unmount the volume");
  result.recovered = findings.problems.empty();
  result.lost = findings.lost;
  result.detail = describe(point) + ": " + journal.phase.value_or("(none)") + "/" +
                  journal.error.value_or("-") +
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
