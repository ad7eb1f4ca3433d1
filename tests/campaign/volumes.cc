/*
 * Runs the installer against an Applications folder on its own ext4 image and takes that volume
 * away while the installer waits. runVolumeCases holds the table of cases, each a pair of
 * functions that disturb and restore the mount, and gives each case a numbered folder. runCase
 * builds the world on the mounted image, starts the installer, waits for the wanted phase,
 * disturbs the volume and then lets the update go ahead. It checks that the installer keeps
 * waiting, restores the volume and expects a completed update. A case passes when its list of
 * problems is empty.
 */
#include "tests/campaign/volumes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "tests/campaign/checks.h"
#include "tests/campaign/run.h"
#include "tests/campaign/volume.h"

namespace fs = std::filesystem;

namespace vael::campaign {
namespace {

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  // The search resumes one character after each match, so overlapping matches count too: aa occurs
  // twice in aaa.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Polls until `condition` holds; false after `seconds` (a safety net for a
// hung installer, not a measure of speed).
bool eventually(const std::function<bool()>& condition, int seconds = 60) {
  // Ten tries a second, so the default of 60 seconds means 600 tries with 100 ms between them.
  for (int i = 0; i < seconds * 10; ++i) {
    if (condition()) return true;
    ::usleep(100000);
  }
  // One last look after the final sleep, so a condition that came true during it is not reported
  // as a timeout.
  return condition();
}

std::string phaseOf(const World& world) {
  // The journal may not exist yet while this is being polled, so what readJournal finds wrong is
  // dropped and a missing phase reads as an empty string.
  Findings ignored;
  return readJournal(world, ignored).phase.value_or("");
}

bool running(int pid) { return !hasEnded(pid); }

// One case: the Applications folder is its own volume; `away` takes it away
// once the installer waits in `phase`, `during` runs while it must go on
// waiting, and the same volume comes back at the end.
struct VolumeCase {
  const char* name;
  // Compared with the journal's phase twice: before the volume is taken away, and again while it
  // is gone.
  const char* waitPhase;
  bool withParent;  // the command names a live host process that ends after `away`
  std::function<void(const std::string& image, const std::string& mount)> away;
  std::function<void(const std::string& image, const std::string& mount)> back;
};

std::vector<std::string> runCase(const Campaign& campaign, const VolumeCase& c, const std::string& base) {
  Findings findings;
  fs::create_directories(base + "/Applications");
  const std::string image = base + "/apps.img";
  const std::string mount = base + "/Applications";
  makeImage(image, 160);
  // Mounted before makeWorld runs, so that the old bundle is copied onto the image and not into
  // the plain folder beneath the mount point. The journal, the log and the request lie outside the
  // mount and stay readable while it is away.
  mountImage(image, mount);
  int parent = 0;
  // The sleep stands in for the host application. Its process id goes into the command, and it
  // runs until it is killed below.
  if (c.withParent) parent = startProgram({"/bin/sleep", "600"}, "");
  World world = makeWorld(campaign.tmpl, base,
                          c.withParent ? R"({"action":"restart","parent":)" + std::to_string(parent) + "}"
                                       : "");
  syncVolume(mount);
  const std::string log = base + "/installer.log";
  const int installer = startProgram({campaign.tools.update(), world.txn}, log, world.env());
  if (!eventually([&] { return phaseOf(world) == c.waitPhase; }))
    findings.add(std::string("never reached ") + c.waitPhase);
  c.away(image, mount);
  // Either branch gives the installer its reason to go ahead while the volume is already away. The
  // host process is killed and also reaped, since a zombie would still hold its process id;
  // without a host, the command is written only now.
  if (c.withParent) {
    ::kill(parent, SIGTERM);
    ::waitpid(parent, nullptr, 0);
  } else {
    writeFile(world.txn + "/command.json", R"({"action":"restart","parent":0})");
  }
  if (!eventually([&] { return countOf(readFile(log), "waiting-for-volume") > 0; }))
    findings.add("never logged waiting-for-volume");
  // Three polls of the volume: the installer must still be waiting, in the
  // same phase, having said so once.
  ::sleep(5);
  if (!running(installer)) findings.add("the installer did not keep waiting");
  if (phaseOf(world) != c.waitPhase) findings.add("the phase moved to " + phaseOf(world) + " while away");
  c.back(image, mount);
  // Waits for the installer before the log is counted, so a second waiting-for-volume line written
  // after the volume's return would be caught as well.
  const Outcome outcome = waitFor(installer);
  if (!outcome.exited || outcome.status != 0) findings.add("the installer did not finish when the volume came back");
  if (countOf(readFile(log), "waiting-for-volume") != 1)
    findings.add("waiting-for-volume logged " + std::to_string(countOf(readFile(log), "waiting-for-volume")) + " times");
  checkAtEnd(world, campaign.tmpl, {"completed"}, findings);
  // Remaining children are ended before the unmount, because a process still using the volume
  // would make umount fail.
  endChildren();
  if (!unmount(mount)) findings.add("cannot unmount " + mount);
  return findings.problems;
}

void umountOrThrow(const std::string& mount) {
  if (!unmount(mount)) throw std::runtime_error("cannot unmount " + mount);
}

}  // namespace

std::vector<Row> runVolumeCases(const Campaign& campaign) {
  auto gone = [](const std::string&, const std::string& mount) { umountOrThrow(mount); };
  auto sameBack = [](const std::string& image, const std::string& mount) { mountImage(image, mount); };
  // The installer finds a writable volume at the same path, but one with an empty file system. A
  // mere test that something is mounted there would not tell it from the right one.
  auto otherInPlace = [](const std::string& image, const std::string& mount) {
    umountOrThrow(mount);
    makeImage(image + ".other", 32);
    mountImage(image + ".other", mount);
  };
  auto otherGoesSameBack = [](const std::string& image, const std::string& mount) {
    umountOrThrow(mount);
    mountImage(image, mount);
  };
  auto readOnly = [](const std::string&, const std::string& mount) {
    mustRun({"/bin/mount", "-o", "remount,ro", mount});
  };
  auto writableAgain = [](const std::string&, const std::string& mount) {
    mustRun({"/bin/mount", "-o", "remount,rw", mount});
  };
  const VolumeCase cases[] = {
      {"unmounted while armed", "armed", true, gone, sameBack},
      {"unmounted while prepared, then the command", "prepared", false, gone, sameBack},
      {"another volume in its place", "prepared", false, otherInPlace, otherGoesSameBack},
      {"remounted read-only", "prepared", false, readOnly, writableAgain},
  };
  int passed = 0;
  int index = 0;
  for (const auto& c : cases) {
    const std::string base = campaign.root + "/volume-" + std::to_string(index++);
    std::vector<std::string> problems;
    try {
      problems = runCase(campaign, c, base);
    } catch (const std::exception& error) {
      problems.push_back(error.what());
      // The case may have stopped halfway, so its processes and its mount are cleared here before
      // the next case starts.
      endChildren();
      unmount(base + "/Applications");
    }
    std::cout << (problems.empty() ? "  ok    " : "  FAULT ") << c.name;
    for (const auto& p : problems) std::cout << " -- " << p;
    std::cout << "\n";
    if (problems.empty()) {
      ++passed;
      // Only a passing case removes its folder; after a fault the log, the image and the
      // transaction stay for inspection.
      removeTree(base);
    }
  }
  return {Row{"volume cases", static_cast<int>(std::size(cases)), passed, 0,
              "away while armed/prepared, replaced, read-only"}};
}

}  // namespace vael::campaign
