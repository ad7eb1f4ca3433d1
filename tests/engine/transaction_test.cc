/*
 * Runs whole transactions through runTransaction and checks its return value, the journal and what
 * is left on disk. Finished sets up a journal that already stands at some phase, for the cleanup
 * tests; the last two tests start from a plain World and go through all the phases. Cleanup makes
 * two separate decisions, one for the workspace and one for the agent file, so a test can expect
 * one to stay while the other goes. The fake clock jumps instead of waiting, so timeouts cost no
 * real time.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/transaction.h"
#include "storage/storage.h"
#include "tests/engine/world.h"

namespace vael::testing {
namespace {

struct Finished : World {
  // A journal at `phase` with the volume and requirement recorded, a
  // workspace with some leftover in it, and the agent's file in place.
  explicit Finished(const std::string& phase, bool recordVolume = true) {
    // The qualified call is needed because the new variable hides the member function of the same
    // name.
    Installer installer = World::installer();
    // The starting state comes from the installer, so the workspace path is the one the engine
    // itself would choose. The changed copy takes effect only through state.json.
    State s = installer.state();
    s.phase = phase;
    if (recordVolume) s.volume = volumeID(files, root + "/Applications");
    s.requirement = kRequirement;
    writeFile(directory + "/state.json", encodeState(s));
    workspace = s.workspace;
    // Something inside the workspace means that its removal has to be recursive.
    std::filesystem::create_directories(workspace + "/rejected.app");
    std::filesystem::create_directories(root + "/agents");
    writeFile(agent, "[Unit]");
  }
  std::string workspace;
  // The World base is built first, so root is already set here. The path must stay equal to the
  // one World::writeRequest records, or the removal checks would look at the wrong file.
  std::string agent = root + "/agents/com.tallowbright.vael.update.7f3c.service";
};

TEST(RunTransaction, CleansUpATerminalTransaction) {
  Finished w("completed");
  EXPECT_EQ(runTransaction(w.services, w.directory), 0);
  EXPECT_FALSE(w.exists(w.workspace));
  EXPECT_FALSE(w.exists(w.agent));
  // The workspace and the agent file are already gone by now, so cleanup has to accept that they
  // are missing.
  EXPECT_EQ(runTransaction(w.services, w.directory), 0) << "a second start passes through";
}

TEST(RunTransaction, KeepsTheWorkspaceUnlessItIsSafeToRemove) {
  struct Case {
    const char* name;
    std::function<void(Finished&)> change;
  };
  // Each row takes away a reason to believe the installed bundle can stand alone: a backup is
  // still waiting, its seal does not match, or it is absent. The agent file goes regardless.
  const Case cases[] = {
      {"backup still there", [](Finished& w) { w.makeBundle(w.workspace + "/old.app", "1.0"); }},
      {"installed bundle invalid", [](Finished& w) { w.writeFile(w.target + "/Contents/_seal", "x"); }},
      {"installed bundle missing", [](Finished& w) { std::filesystem::remove_all(w.target); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finished w("rolled-back");
    c.change(w);
    EXPECT_EQ(runTransaction(w.services, w.directory), 0);
    EXPECT_TRUE(w.exists(w.workspace));
    EXPECT_FALSE(w.exists(w.agent));
  }
  Finished w("failed", false);
  EXPECT_EQ(runTransaction(w.services, w.directory), 0);
  EXPECT_TRUE(w.exists(w.workspace)) << "no volume recorded";
}

TEST(RunTransaction, RemovesOnlyItsOwnAgentFile) {
  struct Case {
    const char* name;
    std::string agent;  // below the world's root
    bool removed;
  };
  // The file must lie directly in the agent directory, carry the update name prefix and be spelled
  // without "..". The last row does lead into the right folder but is refused for its spelling.
  // The first shows that no .service ending is needed.
  const Case cases[] = {
      {"own file", "/agents/com.tallowbright.vael.update.other", true},
      {"other folder", "/elsewhere/com.tallowbright.vael.update.7f3c.service", false},
      {"other name", "/agents/com.example.other.service", false},
      {"not standardized", "/agents/../agents/com.tallowbright.vael.update.x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finished w("cancelled");
    const std::string agent = w.root + c.agent;
    std::filesystem::create_directories(std::filesystem::path(agent).parent_path());
    w.writeFile(agent, "unit");
    // Decoding and encoding the existing request changes the agent path and leaves the other
    // fields as they were.
    Request r = decodeRequest(w.read(w.directory + "/request.json"));
    r.agent = agent;
    w.writeFile(w.directory + "/request.json", encodeRequest(r));
    EXPECT_EQ(runTransaction(w.services, w.directory), 0);
    EXPECT_EQ(w.exists(agent), !c.removed);
  }
}

TEST(RunTransaction, UnfinishedAndUnusableTransactions) {
  // A phase the engine does not know counts as unfinished: the result is 1 and the agent file
  // stays.
  Finished unknown("sideways");
  EXPECT_EQ(runTransaction(unknown.services, unknown.directory), 1);
  EXPECT_TRUE(unknown.exists(unknown.agent));

  World missing;
  std::filesystem::remove(missing.directory + "/request.json");
  EXPECT_EQ(runTransaction(missing.services, missing.directory), 0);
  ASSERT_EQ(missing.log.lines.size(), 1u);
  // rfind with position 0 tests for a prefix, so the reason after the colon is free to vary.
  EXPECT_EQ(missing.log.lines[0].rfind("Invalid update transaction: ", 0), 0u);
  EXPECT_FALSE(missing.exists(missing.directory + "/state.json"));
}

TEST(RunTransaction, CarriesAnUpdateToTheEnd) {
  World w;
  // The command is on disk before the start, so the armed phase finds it without a second thread.
  w.writeCommand("restart", 0);
  // Plays the relaunched application, which reports its version and location in boot.json. Without
  // that report the update is rolled back, as the next test shows.
  w.launcher.onOpen = [&](const FakeLauncher::Opened&) { w.writeBoot("2.0", w.target); };
  EXPECT_EQ(runTransaction(w.services, w.directory), 0);
  EXPECT_EQ(w.journal().phase, "completed");
  EXPECT_EQ(w.installedVersion(), "2.0");
  EXPECT_FALSE(w.exists(w.journal().workspace));
  const std::vector<std::string> expected = {
      "Vael update: preparing", "Vael update: prepared",   "Vael update: armed",
      "Vael update: replacing", "Vael update: installed",  "Vael update: confirming",
      "Vael update: completed"};
  EXPECT_EQ(w.log.lines, expected);
}

TEST(RunTransaction, RollsBackAnUnconfirmedRelaunch) {
  World w;
  w.writeCommand("restart", 0);
  // 4242 is the process number the fake launcher answers with. Keeping it alive means the relaunch
  // fails for want of a boot report and not because the process ended.
  w.processes.alive.insert(4242);
  EXPECT_EQ(runTransaction(w.services, w.directory), 0);
  const State s = w.journal();
  // The journal ends at rolled-back but still names the error and the phase in which it arose.
  EXPECT_EQ(s.phase, "rolled-back");
  EXPECT_EQ(s.error, "launch-unconfirmed");
  EXPECT_EQ(s.errorPhase, "confirming");
  EXPECT_EQ(w.installedVersion(), "1.0");
  // Reopened once to confirm, once after the rollback, without the argument.
  ASSERT_EQ(w.launcher.opened.size(), 2u);
  EXPECT_TRUE(w.launcher.opened[1].arguments.empty());
  EXPECT_FALSE(w.exists(s.workspace)) << "the rejected bundle goes with the workspace";
}

}  // namespace
}  // namespace vael::testing
