// vael-campaign: the crash, power-cut, error, volume and hostile-input
// campaign against the built installer. Needs root (strace injection into
// children, loop mounts); exits 77 (skipped) otherwise.
//
//   vael-campaign [--full] [--jobs N] [--out DIR] PART...
//   PART: kill | power | errors | volumes | hostile
//   vael-campaign [--out DIR] summary     prints the table of the last runs
//
// Without --full the power-cut sweep takes every other point; --full takes
// every point of it and runs the kill and error sweeps three times. The table of figures is written to
// DIR/campaign-summary.txt (DIR defaults to the build folder's "campaign").
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/campaign/hostile.h"
#include "tests/campaign/run.h"
#include "tests/campaign/summary.h"
#include "tests/campaign/sweep.h"
#include "tests/campaign/volumes.h"

namespace fs = std::filesystem;
using namespace vael::campaign;

namespace {

// The sweeps again and again with --full: which call the N-th one is depends
// on how often the installer polled, so every round meets other calls.
SweepResult rounds(const Campaign& campaign, const SweepPlan& plan, const std::string& name,
                   int stride, int count) {
  SweepResult all = runSweep(campaign, plan, name, stride);
  for (int round = 1; round < count; ++round) {
    SweepResult more = runSweep(campaign, plan, name + "-" + std::to_string(round), stride);
    all.points.insert(all.points.end(), more.points.begin(), more.points.end());
  }
  return all;
}

std::string outDir;

Row rowOf(const SweepResult& sweep, const std::string& what, const std::string& note) {
  fs::create_directories(outDir);
  std::ofstream details(outDir + "/" + sweep.name + ".points");
  for (const auto& point : sweep.points) details << (point.tried ? "" : "(not reached) ") << point.detail << "\n";
  for (const auto& point : sweep.points)
    if (point.tried && !point.recovered) std::cout << "  FAULT " << point.detail << "\n";
  const int untried = static_cast<int>(sweep.points.size()) - sweep.tried();
  std::cout << what << ": " << sweep.recovered() << " of " << sweep.tried() << " (" << untried
            << " points not reached)\n";
  return Row{what, sweep.tried(), sweep.recovered(), sweep.lost(), note};
}

bool allGood(const std::vector<Row>& rows) {
  for (const auto& row : rows)
    if (row.good != row.tried || row.lost != 0) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  // Points spend most of their time waiting on polls and flushes: run twice
  // as many as there are processors.
  int jobs = static_cast<int>(std::max(4L, 2 * ::sysconf(_SC_NPROCESSORS_ONLN)));
  const std::string bin = fs::canonical("/proc/self/exe").parent_path();
  std::string out = fs::path(bin).parent_path() / "campaign";
  std::vector<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--full")) full = true;
    else if (!std::strcmp(argv[i], "--jobs") && i + 1 < argc) jobs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
    else parts.push_back(argv[i]);
  }
  if (parts.empty()) {
    std::cerr << "usage: vael-campaign [--full] [--jobs N] [--out DIR] kill|power|errors|volumes|hostile...\n";
    return 2;
  }
  if (parts.size() == 1 && parts[0] == "summary") {
    std::cout << writeSummary(out);
    return 0;
  }
  if (::geteuid() != 0) {
    // No stale figures of an earlier run stand in for a part that did not run.
    for (const auto& part : parts) fs::remove(out + "/" + part + ".rows");
    std::cout << "skipped: the campaign needs root (strace fault injection, loop mounts)\n";
    return 77;
  }
  bool ok = true;
  outDir = out;
  try {
    becomeSubreaper();
    Campaign campaign;
    campaign.tools.bin = bin;
    campaign.jobs = jobs;
    campaign.root = makeScratch("vael-campaign");
    campaign.tmpl = makeTemplate(campaign.tools, campaign.root + "/template");
    for (const auto& part : parts) {
      std::vector<Row> rows;
      if (part == "kill") {
        SweepPlan plan{Fault::kill, "", kMutatingSyscalls};
        rows.push_back(rowOf(rounds(campaign, plan, "kill", 1, full ? 3 : 1), "kill points",
                             full ? "SIGKILL at the N-th call, 3 rounds" : "SIGKILL at the N-th call"));
      } else if (part == "power") {
        SweepPlan plan{Fault::power, "", kMutatingSyscalls};
        rows.push_back(rowOf(runSweep(campaign, plan, "power", full ? 1 : 2), "power-cut points",
                             full ? "every point" : "every other point"));
      } else if (part == "errors") {
        const std::pair<const char*, std::vector<std::string>> kinds[] = {
            {"ENOSPC", {"write", "pwrite64"}},
            {"EIO", {"fsync", "fdatasync"}},
            {"EACCES", {"openat", "openat2"}},
            {"EXDEV", {"rename", "renameat2"}}};
        for (const auto& [error, syscalls] : kinds) {
          SweepPlan plan{Fault::error, error, syscalls};
          const SweepResult sweep = rounds(campaign, plan, std::string("errors-") + error, 1, full ? 3 : 1);
          rows.push_back(rowOf(sweep, std::string("error points ") + error,
                               std::to_string(sweep.exact()) + " with the outcome derived exactly"));
        }
      } else if (part == "volumes") {
        rows = runVolumeCases(campaign);
      } else if (part == "hostile") {
        rows = runHostileInputs(campaign);
      } else {
        std::cerr << "unknown part " << part << "\n";
        return 2;
      }
      ok &= allGood(rows);
      writeRows(out, part, rows);
    }
    std::cout << "\n" << writeSummary(out);
    endChildren();
    removeTree(campaign.root);
  } catch (const std::exception& error) {
    std::cout << "campaign stopped: " << error.what() << "\n";
    endChildren();
    return 1;
  }
  return ok ? 0 : 1;
}
