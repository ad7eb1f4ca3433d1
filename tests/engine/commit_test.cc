/*
 * Checks how the installer takes the host's command and then swaps the bundles, with fakes for the
 * clock, the processes and the signing. Prepared runs prepare, Armed adds a restart command and
 * arm, and the tests then call arm or commit and read the journal back from disk. Hooks on the
 * clock change the world between two looks at it. A hook runs before its sleep is counted, so
 * sleeps == 3 means the fourth sleep is under way.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "records/phases.h"
#include "records/failure.h"
#include "tests/engine/world.h"

namespace vael::testing {
namespace {

// A world prepared for the update: the new bundle staged, "prepared" saved.
struct Prepared : World {
  // World is built before the installer member, so its services exist by then. The qualified call
  // is needed because that member hides World's function of the same name.
  Prepared() : installer(World::installer()) { installer.prepare(); }
  Installer installer;
};

TEST(Arm, RecordsTheCommand) {
  struct Case {
    const char* action;
    const char* phase;
    bool relaunch;
  };
  for (const Case& c : {Case{"restart", "armed", true}, Case{"quit", "armed", false},
                        Case{"cancel", "cancelled", false}}) {
    SCOPED_TRACE(c.action);
    Prepared w;
    w.writeCommand(c.action, 77);
    w.installer.arm();
    EXPECT_EQ(w.journal().phase, c.phase);
    EXPECT_EQ(w.journal().relaunch, c.relaunch);
    EXPECT_EQ(w.journal().parent, std::string(c.action) == "cancel" ? 0 : 77);
    EXPECT_EQ(w.clock.sleeps, 0) << "a command already there arms at once";
  }
}

TEST(Arm, IgnoresWhatIsNoCommandUntilOneArrives) {
  Prepared w;
  // In turn: no parent, wrong letter case, a parent one above the largest 32-bit int, a cut-off
  // file, and no object. None may end the wait or raise an error.
  const std::vector<std::string> noCommands = {
      "{\"action\":\"cancel\"}", "{\"action\":\"RESTART\",\"parent\":1}",
      "{\"action\":\"restart\",\"parent\":2147483648}", "{\"action\":\"rest", "[]"};
  w.clock.onSleep = [&] {
    const size_t i = static_cast<size_t>(w.clock.sleeps);
    if (i < noCommands.size())
      w.writeFile(w.directory + "/command.json", noCommands[i]);
    else
      w.writeCommand("quit", 5);
  };
  w.installer.arm();
  EXPECT_EQ(w.journal().phase, "armed");
  // Five sleeps bring the bad files and the sixth brings "quit"; at 0.25 seconds each that makes
  // 1.5.
  EXPECT_EQ(w.clock.sleeps, 6);
  EXPECT_DOUBLE_EQ(w.clock.slept, 1.5);
}

TEST(Arm, ReturnsAtOnceInAnotherPhase) {
  Prepared w;
  w.installer.state().phase = "armed";
  w.writeFile(w.directory + "/command.json", "{}");
  std::filesystem::remove(w.directory + "/command.json");
  w.installer.arm();
  EXPECT_EQ(w.installer.state().phase, "armed");
  EXPECT_EQ(w.clock.sleeps, 0);
}

TEST(Arm, FailsWhenTheInstalledBundleChanged) {
  Prepared w;
  w.makeBundle(w.target, "1.5");
  w.writeCommand("restart");
  try {
    w.installer.arm();
    FAIL() << "armed over a changed bundle";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code(), "version-mismatch");
  }
  EXPECT_EQ(w.journal().phase, "prepared");
}

struct Armed : Prepared {
  Armed() {
    writeCommand("restart", 77);
    installer.arm();
  }
};

TEST(Commit, SwapsOnceTheHostAndTheApplicationAreGone) {
  Armed w;
  w.processes.alive = {77};
  w.processes.running = {w.target};
  // Sleeps 1 to 4 wait for process 77, sleeps 5 to 7 for the application. The listings come after
  // sleeps 4, 5, 6 and 7, which makes four. An entry without a path and a bundle elsewhere must
  // not hold up the swap.
  w.clock.onSleep = [&] {
    if (w.clock.sleeps == 3) w.processes.alive.clear();
    if (w.clock.sleeps == 6) w.processes.running = {std::nullopt, w.root + "/Elsewhere.app"};
  };
  const int listingsBefore = w.processes.listings;
  w.installer.commit();
  EXPECT_EQ(w.journal().phase, "installed");
  EXPECT_EQ(w.clock.sleeps, 7);
  // While the host lives the running applications are not even listed.
  EXPECT_EQ(w.processes.listings - listingsBefore, 4);
  EXPECT_EQ(w.installedVersion(), "2.0");
  EXPECT_EQ(w.read(w.installer.backup() + "/Contents/MacOS/vael"), "program 1.0");
  EXPECT_FALSE(w.exists(w.installer.staged()));
}

TEST(Commit, SeesTheApplicationThroughALink) {
  Armed w;
  std::filesystem::create_directory_symlink(w.root + "/Applications", w.root + "/Linked");
  // As text this path differs from the target, so a plain comparison would miss the application
  // and swap without a sleep.
  w.processes.running = {w.root + "/Linked/Vael.app"};
  w.clock.onSleep = [&] { w.processes.running.clear(); };
  w.installer.commit();
  EXPECT_EQ(w.clock.sleeps, 1);
}

TEST(Commit, HonoursACancelAtEachCheckpoint) {
  struct Case {
    const char* name;
    bool hostAlive;
    int cancelAfterChecks;  // -1: the cancel is there from the start
    int checksInCommit;
  };
  const Case cases[] = {
      {"while the host lives", true, -1, 0},
      {"before the last checks", false, -1, 0},
      {"after the last checks", false, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Armed w;
    if (c.hostAlive) w.processes.alive = {77};
    if (c.cancelAfterChecks < 0) w.writeCommand("cancel", 77);
    w.signing.checks = 0;
    w.signing.onCheck = [&] {
      // The check under way is already counted, so at 2 the cancel arrives during the second
      // check, and commit must look for it once more before it moves anything.
      if (w.signing.checks == c.cancelAfterChecks) w.writeCommand("cancel", 77);
    };
    w.installer.commit();
    EXPECT_EQ(w.journal().phase, "cancelled");
    EXPECT_EQ(w.signing.checks, c.checksInCommit);
    EXPECT_EQ(w.installedVersion(), "1.0");
    EXPECT_TRUE(w.exists(w.installer.staged()));
  }
}

TEST(Commit, ACancelAfterTheLastCheckpointHasNoEffect) {
  Armed w;
  w.installer.commit();
  w.writeCommand("cancel", 77);
  EXPECT_EQ(w.journal().phase, "installed");
}

TEST(Commit, ALaterCommandChangesNothing) {
  Armed w;
  w.processes.alive = {77};
  w.clock.onSleep = [&] {
    w.writeCommand("quit", 99);
    w.processes.alive.clear();
  };
  w.installer.commit();
  EXPECT_TRUE(w.journal().relaunch);
  EXPECT_EQ(w.journal().parent, 77);
}

}  // namespace
}  // namespace vael::testing
