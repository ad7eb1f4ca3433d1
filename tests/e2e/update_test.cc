// The real installer, run as a process on real transaction directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/processes.h"
#include "tests/e2e/update_world.h"

namespace vael::testing {
namespace {

using UpdateTest = UpdateWorld;

// The host waits in the background for the prepared phase and then writes the restart command, so
// it has to be started before runToTheEnd, which blocks until the installer is done.
TEST_F(UpdateTest, RestartInstallsRelaunchesAndCleansUp) {
  const std::string txn = createTransaction();
  // The request is decoded before the run because the agent path is needed afterwards, to check
  // that the file is gone.
  const Request request = decodeRequest(files.readFile(txn + "/request.json"));
  startHost(txn, "restart");
  EXPECT_EQ(runToTheEnd(txn), 0) << installerOutput();
  const State s = journal(txn);
  EXPECT_EQ(s.phase, "completed");
  EXPECT_EQ(installedVersion(), "2.0");
  const auto starts = applicationStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("version=2.0 argv=[\"--fresh-start=e2e\",\"--vael-update=" + txn + "\"]"),
            std::string::npos)
      << starts[0];
  // The space after the number keeps a pid such as 12 from matching 123.
  EXPECT_NE(starts[0].find("pid=" + std::to_string(s.launchPID) + " "), std::string::npos);
  EXPECT_FALSE(exists(s.workspace));
  EXPECT_FALSE(exists(txn + "/extracted"));
  EXPECT_FALSE(exists(request.agent));
  EXPECT_NE(installerOutput().find("Vael update: completed"), std::string::npos);
}

// After a quit the installer puts the new version in place and then keeps waiting. It completes
// once the application is started by someone else and confirms.
TEST_F(UpdateTest, QuitWaitsForTheNextStartOfTheApplication) {
  const std::string txn = createTransaction();
  startHost(txn, "quit");
  const pid_t installer = startInstallerInBackground(txn);
  // The journal does not exist until the installer first saves it, so its presence is tested
  // before it is decoded. The other waits in these tests do the same.
  ASSERT_TRUE(eventually([&] { return exists(txn + "/state.json") && journal(txn).phase == "installed"; }, 60));
  EXPECT_TRUE(applicationStarts().empty()) << "no relaunch after quit";
  // Someone starts the application without the argument; it confirms.
  const pid_t app = startProcess({target + "/Contents/MacOS/vael-test-app"}, environment, "");
  reapInBackground(app);
  EXPECT_EQ(waitForExit(installer, 60), 0) << installerOutput();
  EXPECT_EQ(journal(txn).phase, "completed");
  EXPECT_EQ(installedVersion(), "2.0");
}

TEST_F(UpdateTest, CancelLeavesTheInstalledBundleUntouched) {
  for (bool armedFirst : {false, true}) {
    SCOPED_TRACE(armedFirst);
    const std::string txn = createTransaction();
    if (armedFirst) {
      // The host arms with "restart" and stays alive; then cancels.
      const pid_t host = startHost(txn, "restart", 30);
      const pid_t installer = startInstallerInBackground(txn);
      ASSERT_TRUE(eventually([&] { return exists(txn + "/state.json") && journal(txn).phase == "armed"; }, 60));
      // The command is written under another name and then renamed, so the running installer
      // cannot read half of it. The parent is the same host pid that the earlier restart command
      // carried.
      std::ofstream(txn + "/command.tmp") << "{\"action\":\"cancel\",\"parent\":" << host << "}";
      std::filesystem::rename(txn + "/command.tmp", txn + "/command.json");
      EXPECT_EQ(waitForExit(installer, 60), 0) << installerOutput();
      EXPECT_EQ(journal(txn).phase, "cancelled");
      // The host would otherwise go on sleeping for the rest of its 30 seconds.
      kill(host, SIGKILL);
    } else {
      // No installer is running yet, so the command can be written in place.
      std::ofstream(txn + "/command.json") << "{\"action\":\"cancel\",\"parent\":0}";
      EXPECT_EQ(runToTheEnd(txn), 0);
      EXPECT_EQ(journal(txn).phase, "cancelled");
    }
    EXPECT_EQ(installedVersion(), "1.0");
    EXPECT_TRUE(applicationStarts().empty());
    ASSERT_TRUE(eventually([&] { return !exists(journal(txn).workspace); }, 60));
  }
}

TEST_F(UpdateTest, ALiveHostOrARunningCopyHoldsTheSwapBack) {
  const std::string txn = createTransaction();
  // A copy of the installed application keeps running until told to stop.
  std::map<std::string, std::string> lingering = environment;
  // The mode is set in a copy of the environment, so the application that the installer relaunches
  // does not inherit it.
  lingering["VAEL_TEST_APP_MODE"] = "silent";
  const pid_t copy = startProcess({target + "/Contents/MacOS/vael-test-app"}, lingering, "");
  const pid_t host = startHost(txn, "restart", 1.0);
  const pid_t installer = startInstallerInBackground(txn);
  ASSERT_TRUE(eventually([&] { return exists(txn + "/state.json") && journal(txn).phase == "armed"; }, 60));
  // The host exits after a second; the copy still runs, so nothing moves.
  ASSERT_TRUE(eventually([&] { return kill(host, 0) != 0; }, 30));
  // Gives the installer time, with the host gone, to make the swap too early; the two checks that
  // follow would then fail.
  usleep(600000);
  EXPECT_EQ(journal(txn).phase, "armed");
  EXPECT_EQ(installedVersion(), "1.0");
  kill(copy, SIGTERM);
  // The copy was not handed to reapInBackground, so it is reaped here; until then it would remain
  // as a zombie.
  waitForExit(copy, 10);
  EXPECT_EQ(waitForExit(installer, 60), 0) << installerOutput();
  EXPECT_EQ(journal(txn).phase, "completed");
}

// Each case spoils one input, and the journal must then show the failure's phase and code with
// version 1.0 still installed. The cases run in one world, so what a case changes in the installed
// bundle carries over to those after it.
TEST_F(UpdateTest, ABadNewBundleFailsWithoutTouchingTheInstalledOne) {
  struct Case {
    const char* name;
    std::function<void(UpdateWorld&)> make;
    // The version that the transaction asks for. The wrong version case asks for 3.0 while the
    // archive holds 2.0.
    std::string version;
    const char* phase;
    const char* code;
  };
  const Case cases[] = {
      {"other signer",
       [](UpdateWorld& w) {
         // The bundle is validly sealed and has the right identifier; the key is the one thing
         // that differs.
         TestSigner other = makeSigner(w.root, "other");
         w.makeApplication(w.root + "/src/Vael.app", "2.0", "com.tallowbright.vael", &other);
       },
       "2.0", "preparing", "signature-invalid"},
      {"wrong identifier",
       [](UpdateWorld& w) {
         // Only a requirement that leaves the identifier open lets the
         // identifier check itself refuse the bundle.
         signWith(w.target, w.signer, "key \"" + w.signer.publicKey + "\"");
         // The installed bundle keeps the looser requirement signed just above for the cases that
         // follow, since the end of the loop restores only the source bundle and the archive.
         w.makeApplication(w.root + "/src/Vael.app", "2.0", "com.tallowbright.vael.nightly");
       },
       "2.0", "preparing", "identity-mismatch"},
      {"wrong version", [](UpdateWorld&) {}, "3.0", "preparing", "version-mismatch"},
      {"damaged archive",
       [](UpdateWorld& w) { std::ofstream(w.archive, std::ios::trunc) << "PK not really"; },
       "2.0", "preparing", "extract-failed"},
      {"missing archive", [](UpdateWorld& w) { std::filesystem::remove(w.archive); },
       "2.0", "preparing", "extract-failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(*this);
    // The two archive cases spoil the archive itself, and packing again would undo that. The
    // choice rests on the case's name, so a new case must contain "archive" only when it does the
    // same.
    const bool archiveMade = std::string(c.name).find("archive") != std::string::npos;
    if (!archiveMade) pack(root + "/src/Vael.app");
    const std::string txn = createTransaction(c.version);
    // A failed update still exits with 0, because the outcome is in the journal. Status 1 would
    // ask for another start.
    EXPECT_EQ(runToTheEnd(txn), 0);
    const State s = journal(txn);
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.errorPhase, c.phase);
    EXPECT_EQ(s.error, c.code);
    EXPECT_EQ(installedVersion(), "1.0");
    EXPECT_FALSE(exists(s.workspace));
    if (archiveMade) {
      EXPECT_NE(installerOutput().find("vael-archive: "), std::string::npos);
    }
    // Puts back a good 2.0 bundle and archive for the next case.
    makeApplication(root + "/src/Vael.app", "2.0");
    pack(root + "/src/Vael.app");
  }
}

TEST_F(UpdateTest, ARelaunchThatExitsBeforeConfirmingIsRolledBack) {
  // Set before the installer starts, because the installer gets this environment and the
  // application it launches is meant to see the mode.
  environment["VAEL_TEST_APP_MODE"] = "exit";
  const std::string txn = createTransaction();
  startHost(txn, "restart");
  EXPECT_EQ(runToTheEnd(txn), 0) << installerOutput();
  const State s = journal(txn);
  EXPECT_EQ(s.phase, "rolled-back");
  EXPECT_EQ(s.error, "launch-failed");
  EXPECT_EQ(s.errorPhase, "confirming");
  EXPECT_EQ(installedVersion(), "1.0");
  const auto starts = applicationStarts();
  // Two starts are expected: the new version, which exits without confirming, and then the old one
  // after the rollback.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].find("version=2.0"), std::string::npos);
  // The closing bracket right after the first argument shows that the restored version is started
  // without the --vael-update argument.
  EXPECT_NE(starts[1].find("version=1.0 argv=[\"--fresh-start=e2e\"]"), std::string::npos) << starts[1];
}

TEST_F(UpdateTest, AnInstallerKilledBetweenTheMovesIsRolledBackAtTheNextStart) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  const std::string txn = createTransaction();
  startHost(txn, "restart");
  // Renames of one run: the journal's saves (preparing, prepared, armed,
  // replacing) and the probe before the first move, then the two moves.
  const pid_t tracee = startProcess({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=/^rename",
                                     "-e", "inject=/^rename:signal=KILL:when=7", VAEL_UPDATE, txn},
                                    traced(), installerLog);
  // By that count the four saves and the probe are renames 1 to 5, the sixth moves the installed
  // bundle away and the seventh would bring in the new one. One more or one fewer save in the
  // installer shifts the count, and the value given to strace must follow.
  waitForExit(tracee, 60);
  State s = journal(txn);
  // Stops the test if the kill landed at another point, since the rollback checks below would then
  // prove nothing.
  ASSERT_EQ(s.phase, "replacing") << installerOutput();
  ASSERT_FALSE(exists(target)) << "killed between the two moves";
  // The second run finds the replacing phase in the journal and no bundle at the target, and has
  // to bring version 1.0 back.
  EXPECT_EQ(runToTheEnd(txn), 0) << installerOutput();
  s = journal(txn);
  EXPECT_EQ(s.phase, "rolled-back");
  EXPECT_EQ(s.error, "installer-interrupted");
  EXPECT_EQ(s.errorPhase, "replacing");
  EXPECT_EQ(installedVersion(), "1.0");
}

TEST_F(UpdateTest, ExitStatusesAndTheLock) {
  EXPECT_EQ(waitForExit(startProcess({VAEL_UPDATE}, environment, installerLog), 10), 2);
  EXPECT_EQ(waitForExit(startProcess({VAEL_UPDATE, root, root}, environment, installerLog), 10), 2);
  // With two arguments the installer must stop before it creates a lock in the directory it was
  // given.
  EXPECT_FALSE(exists(root + "/lock"));

  const std::string txn = createTransaction();
  // While one installer waits for a command, a second start exits 0 at once.
  const pid_t first = startInstallerInBackground(txn);
  ASSERT_TRUE(eventually([&] { return exists(txn + "/state.json") && journal(txn).phase == "prepared"; }, 60));
  // Kept to show that neither the second start nor the failed lock attempts below write to the
  // journal.
  const std::string before = files.readFile(txn + "/state.json");
  EXPECT_EQ(startInstaller(txn, 10), 0);
  EXPECT_EQ(files.readFile(txn + "/state.json"), before);
  kill(first, SIGKILL);
  EXPECT_EQ(waitForExit(first, 10), 128 + SIGKILL);

  // A "lock" that is a link is never opened.
  std::filesystem::remove(txn + "/lock");
  std::filesystem::create_symlink(root + "/elsewhere", txn + "/lock");
  EXPECT_EQ(startInstaller(txn, 10), 0);
  // Had the installer created its lock through the link, the link's target would now exist.
  EXPECT_FALSE(exists(root + "/elsewhere"));

  // A lock that cannot be had for a passing reason is retried (status 1); a
  // lasting one is given up (status 0).
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  // The link has to go first, so that the injected error is what stops the installer. With -P
  // strace touches just the calls on the lock's path, and other files open as usual.
  std::filesystem::remove(txn + "/lock");
  for (const auto& [error, status] : {std::pair{"EMFILE", 1}, {"EIO", 1}, {"EROFS", 1},
                                      {"EACCES", 0}, {"ENOENT", 0}}) {
    SCOPED_TRACE(error);
    const pid_t pid = startProcess({"/usr/bin/strace", "-f", "-o", "/dev/null", "-P", txn + "/lock",
                                    "-e", "trace=openat", "-e", std::string("inject=openat:error=") + error,
                                    VAEL_UPDATE, txn},
                                   traced(), installerLog);
    EXPECT_EQ(waitForExit(pid, 30), status);
  }
  EXPECT_EQ(files.readFile(txn + "/state.json"), before);

  // An unusable transaction: one log line, status 0, nothing written.
  const std::string bad = root + "/bad";
  std::filesystem::create_directory(bad);
  // The target is a number instead of a path, and the other fields are absent.
  std::ofstream(bad + "/request.json") << "{\"target\":1}";
  EXPECT_EQ(startInstaller(bad, 10), 0);
  EXPECT_NE(installerOutput().find("Invalid update transaction: "), std::string::npos);
  EXPECT_FALSE(exists(bad + "/state.json"));
}

}  // namespace
}  // namespace vael::testing
