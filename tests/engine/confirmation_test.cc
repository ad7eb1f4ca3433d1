/*
 * Drives the installer past the swap: launching the new version, waiting for its boot file, and
 * putting the old bundle back when something fails. Installed runs prepare, arm and commit in that
 * order, with the command written before arm. The tests then steer the fakes through hooks: the
 * launcher's runs as the application opens, the clock's before each sleep is counted. A confirming
 * launch saves "confirming", confirm ends in "completed" and recover in "rolled-back", which the
 * tests read back from the journal on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "records/phases.h"
#include "records/failure.h"
#include "tests/engine/world.h"
#include "tests/support/faulty_file_system.h"

namespace vael::testing {
namespace {

// A world whose bundles have been swapped: "installed" saved.
struct Installed : World {
  explicit Installed(const char* action = "restart") : installer(World::installer()) {
    installer.prepare();
    // Parent 0 names no host to wait for, so the setup takes no sleep and the tests can count
    // sleeps from zero.
    writeCommand(action, 0);
    installer.arm();
    installer.commit();
  }
  Installer installer;
};

TEST(Launch, PassesTheArgumentsAndRecordsTheProcess) {
  for (bool confirming : {true, false}) {
    SCOPED_TRACE(confirming);
    Installed w;
    w.writeRequest("--fresh-start=7");
    // The request is read at construction, so the new arguments need a second installer, which
    // picks up the journal at "installed".
    Installer installer = w.World::installer();
    installer.launch(confirming);
    ASSERT_EQ(w.launcher.opened.size(), 1u);
    EXPECT_EQ(w.launcher.opened[0].bundle, w.target);
    std::vector<std::string> expected = {"--fresh-start=7"};
    if (confirming) expected.push_back("--vael-update=" + w.directory);
    EXPECT_EQ(w.launcher.opened[0].arguments, expected);
    EXPECT_EQ(installer.state().launchPID, 4242);
    EXPECT_EQ(w.journal().phase, confirming ? "confirming" : "installed");
  }
}

TEST(Launch, FailsWithoutAProcess) {
  struct Case {
    const char* name;
    std::optional<std::pair<int, std::exception_ptr>> answer;
  };
  const Case cases[] = {
      {"process id 0", std::make_pair(0, nullptr)},
      {"an error", std::make_pair(4242, std::make_exception_ptr(std::runtime_error("no")))},
      {"no completion", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed w;
    w.launcher.answer = c.answer;
    const double before = w.clock.now();
    EXPECT_EQ(failureOf([&] { w.installer.launch(true); }), "launch-failed");
    EXPECT_EQ(w.journal().phase, "installed");
    if (!c.answer) {
      // No signal comes, so the fake clock's wait moves the time on by the whole limit and
      // returns; no real minute passes.
      EXPECT_DOUBLE_EQ(w.clock.now() - before, 60.0);
      // The completion that comes after the deadline changes nothing.
      ASSERT_EQ(w.launcher.pending.size(), 1u);
      // launch has already returned, so a late completion must not write its process id into the
      // installer.
      w.launcher.pending[0](999, nullptr);
      EXPECT_EQ(w.installer.state().launchPID, 0);
    }
  }
}

TEST(Confirm, CompletesOnAMatchingBootFile) {
  Installed w;
  w.launcher.onOpen = [&](const FakeLauncher::Opened&) {
    w.processes.alive.insert(4242);
    w.writeBoot("2.0", w.target);
  };
  w.installer.confirm();
  EXPECT_EQ(w.journal().phase, "completed");
  EXPECT_EQ(w.journal().launchPID, 4242);
  EXPECT_FALSE(w.exists(w.installer.workspace()));
  EXPECT_EQ(w.clock.sleeps, 0);
}

TEST(Confirm, OnlyAnExactBootFileConfirms) {
  struct Case {
    const char* name;
    std::string boot;
  };
  Installed probe;
  const std::string t = probe.target;
  const Case cases[] = {
      {"trailing separator", "{\"version\":\"2.0\",\"target\":\"" + t + "/\"}"},
      {"version as number", "{\"version\":2.0,\"target\":\"" + t + "\"}"},
      {"old version", "{\"version\":\"1.0\",\"target\":\"" + t + "\"}"},
      {"half written", "{\"version\":\"2.0\",\"tar"},
      {"array", "[\"2.0\"]"},
      {"bare string", "\"2.0\""},
      {"missing target", "{\"version\":\"2.0\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed w;
    w.processes.alive.insert(4242);
    w.launcher.onOpen = [&](const FakeLauncher::Opened&) {
      w.writeFile(w.directory + "/boot.json", c.boot);
    };
    // Process 4242 stays alive, so only the time limit ends the wait. A boot file that cannot be
    // decoded counts as not there yet and raises no error of its own.
    EXPECT_EQ(failureOf([&] { w.installer.confirm(); }), "launch-unconfirmed");
    EXPECT_GT(w.clock.slept, 120.0);
    EXPECT_LT(w.clock.slept, 120.5);
  }
  // Unknown keys are ignored, and no process is marked alive here: a matching boot file is enough.
  Installed w;
  w.launcher.onOpen = [&](const FakeLauncher::Opened&) {
    w.writeFile(w.directory + "/boot.json",
                "{\"extra\":[1],\"version\":\"2.0\",\"target\":\"" + w.target + "\"}");
  };
  w.installer.confirm();
  EXPECT_EQ(w.journal().phase, "completed");
}

TEST(Confirm, FailsWhenTheLaunchedProcessEnds) {
  Installed w;
  w.processes.alive.insert(4242);
  w.clock.onSleep = [&] {
    // Cleared during the third sleep. The look after it ends the wait long before the time limit,
    // with "launch-failed" instead of "launch-unconfirmed".
    if (w.clock.sleeps == 2) w.processes.alive.clear();
  };
  EXPECT_EQ(failureOf([&] { w.installer.confirm(); }), "launch-failed");
  EXPECT_EQ(w.clock.sleeps, 3);
}

TEST(Confirm, AfterQuitWaitsWithoutLimitForTheNextStart) {
  Installed w("quit");
  w.clock.onSleep = [&] {
    // This runs in the 2001st sleep, past the 120 seconds that bound the wait after a restart.
    if (w.clock.sleeps == 2000) w.writeBoot("2.0", w.target);
  };
  w.installer.confirm();
  EXPECT_TRUE(w.launcher.opened.empty());
  EXPECT_EQ(w.journal().phase, "completed");
  EXPECT_GT(w.clock.slept, 120.0);
}

TEST(Confirm, ARestartedConfirmationDoesNotLaunchAgain) {
  Installed w;
  w.processes.alive.insert(4242);
  w.installer.launch(true);
  // The new installer finds "confirming" in the journal and must watch the process already
  // started; launching again would open the application twice.
  Installer again = w.World::installer();
  w.launcher.opened.clear();
  w.clock.onSleep = [&] {
    if (w.clock.sleeps == 4) w.processes.alive.clear();
  };
  EXPECT_EQ(failureOf([&] { again.confirm(); }), "launch-failed");
  EXPECT_TRUE(w.launcher.opened.empty());
}

TEST(Confirm, AConfirmedBundleThatFailsItsCheckIsThrown) {
  Installed w;
  w.writeBoot("2.0", w.target);
  w.writeFile(w.target + "/Contents/_seal", "tampered");
  // Changed in memory only, so that confirm skips the launch and goes straight to the boot file,
  // which already matches. The bundle is still checked before "completed" can be saved.
  w.installer.state().phase = "confirming";
  EXPECT_EQ(failureOf([&] { w.installer.confirm(); }), "signature-invalid");
}

// The save of "completed" fails: the journal on disk still says
// "confirming", the new bundle is in place, and the failure path must roll
// back instead of recording "failed" over a replaced bundle.
TEST(Confirm, AFailedSaveOfCompletedRollsBack) {
  Installed w;
  FaultyFileSystem files(w.files);
  const Services faulty = w.servicesWith(files);
  // The first write is the "confirming" save, the second the "completed" one.
  files.fail({.call = FsCall::writeFileAtomically, .path = "state.json", .error = ENOSPC, .nth = 2});
  w.launcher.onOpen = [&](const FakeLauncher::Opened&) {
    w.processes.alive.insert(4242);
    w.writeBoot("2.0", w.target);
  };
  Installer installer(faulty, w.directory);
  try {
    installer.execute();
    FAIL() << "the save of completed did not fail";
  } catch (...) {
    // save sets the phase in memory before it writes, which is why errorPhase is "completed".
    // Process 4242 is still alive, yet the rollback goes ahead: it looks at the running bundles,
    // and none is listed.
    installer.fail(std::current_exception());
  }
  EXPECT_EQ(w.journal().phase, "rolled-back");
  EXPECT_EQ(w.journal().error, "disk-full");
  EXPECT_EQ(w.journal().errorPhase, "completed");
  EXPECT_EQ(w.installedVersion(), "1.0");
}

TEST(Recover, PutsTheOldBundleBackForEachStateOfTheDisk) {
  struct Case {
    const char* name;
    bool backup, target;
    std::string expected;
  };
  const Case cases[] = {
      {"both moves done", true, true, ""},
      {"between the moves", true, false, ""},
      {"before the first move", false, true, ""},
      {"nothing left", false, false, "signature-invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed w("quit");
    // Undoes both moves, so the target holds 1.0 again. In the last case the next step removes
    // that too, and no bundle is left to restore.
    if (!c.backup) {
      std::filesystem::remove_all(w.target);
      std::filesystem::rename(w.installer.backup(), w.target);
    }
    if (!c.target) std::filesystem::remove_all(w.target);
    w.installer.save("rolling-back");
    EXPECT_EQ(failureOf([&] { w.installer.recover(); }), c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(w.journal().phase, "rolled-back");
      EXPECT_EQ(w.installedVersion(), "1.0");
      EXPECT_FALSE(w.exists(w.installer.backup()));
      EXPECT_EQ(w.exists(w.installer.workspace() + "/rejected.app"), c.backup && c.target);
    }
  }
}

TEST(Recover, ReplacesALeftoverRejectedBundleAndReopens) {
  Installed w;
  w.makeBundle(w.installer.workspace() + "/rejected.app", "0.9");
  w.installer.recover();
  EXPECT_EQ(w.read(w.installer.workspace() + "/rejected.app/Contents/MacOS/vael"), "program 2.0");
  ASSERT_EQ(w.launcher.opened.size(), 1u);
  EXPECT_TRUE(w.launcher.opened[0].arguments.empty());
}

TEST(Recover, LeavesARunningApplicationAlone) {
  Installed w;
  w.processes.running = {w.target};
  EXPECT_EQ(failureOf([&] { w.installer.recover(); }), "application-running");
  EXPECT_EQ(w.installedVersion(), "2.0");
  EXPECT_TRUE(w.exists(w.installer.backup()));
}

TEST(Recover, RestoresABackupOfAnotherVersionAndLogsAFailedReopen) {
  Installed w;
  // A version other than the recorded 1.0 must not stop the rollback. The failed reopen is only
  // logged, since the old bundle is already back in place.
  w.makeBundle(w.installer.backup(), "0.5");
  w.launcher.answer = std::make_pair(0, nullptr);
  w.installer.recover();
  EXPECT_EQ(w.journal().phase, "rolled-back");
  EXPECT_EQ(w.installedVersion(), "0.5");
  EXPECT_TRUE(w.log.contains("Restored application could not reopen: Failure(code: \"launch-failed\")"));
}

TEST(Recover, ASecondRunAfterAnUnsavedRollbackMovesNothing) {
  Installed w("quit");
  w.installer.recover();
  // The run stopped before its save: the journal still says rolling-back.
  State s = w.journal();
  s.phase = "rolling-back";
  w.writeFile(w.directory + "/state.json", encodeState(s));
  Installer again = w.World::installer();
  w.signing.checks = 0;
  again.recover();
  // The one check is of the bundle already at the target; with the backup gone there is nothing to
  // move.
  EXPECT_EQ(w.signing.checks, 1);
  EXPECT_EQ(w.journal().phase, "rolled-back");
  EXPECT_EQ(w.installedVersion(), "1.0");
}

}  // namespace
}  // namespace vael::testing
