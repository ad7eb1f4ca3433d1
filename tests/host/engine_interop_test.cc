// The toolkit's files read back by the installer itself: a transaction
// created, commanded and confirmed through the toolkit runs to "completed"
// in the real Installer (with fakes for signing, launching and the clock).
#include <gtest/gtest.h>

#include <filesystem>

#include "host/confirmation.h"
#include "host/transactions.h"
#include "tests/engine/world.h"
#include "tests/host/host_fixture.h"

namespace vael::testing {
namespace {

TEST(EngineInterop, AnUpdateOrderedThroughTheToolkitCompletes) {
  for (const std::string action : {"quit", "restart"}) {
    SCOPED_TRACE(action);
    World w;
    const HostPlaces places{w.root + "/state/vael/transactions", w.services.agentDirectory,
                            w.root + "/autostart"};
    const UpdateOrder order{w.target, w.archive, "2.0", "com.tallowbright.vael", {"--fresh-start=9"}};
    const std::string directory = createTransaction(w.files, places, order);
    const std::string name = std::filesystem::path(directory).filename();

    Installer installer(w.services, directory);  // the installer's own rules accept it
    EXPECT_EQ(installer.request().agent, unitPath(places, name));
    EXPECT_EQ(installer.state().workspace, w.root + "/Applications/.vael-update-" + name);
    EXPECT_NE(refusalOf([&] { sendCommand(w.files, directory, action, 0); }), "");

    installer.prepare();
    EXPECT_EQ(readJournal(w.files, directory)->phase, "prepared");
    sendCommand(w.files, directory, action, 0);
    installer.arm();
    EXPECT_EQ(installer.state().phase, "armed");
    EXPECT_EQ(installer.state().relaunch, action == "restart");
    installer.commit();
    ASSERT_EQ(readJournal(w.files, directory)->phase, "installed");

    if (action == "restart") {
      installer.launch(true);
      ASSERT_EQ(w.launcher.opened.size(), 1u);
      std::vector<std::string> argv = {"vael"};
      argv.insert(argv.end(), w.launcher.opened[0].arguments.begin(), w.launcher.opened[0].arguments.end());
      EXPECT_EQ(confirmStart(w.files, places, argv, "2.0", w.launcher.opened[0].bundle),
                std::vector<std::string>{directory});
    } else {
      // After "quit" nobody passes the argument: the next start confirms.
      EXPECT_EQ(confirmStart(w.files, places, {"vael"}, "2.0", w.target), std::vector<std::string>{directory});
    }
    installer.confirm();
    EXPECT_EQ(readJournal(w.files, directory)->phase, "completed");
    EXPECT_EQ(w.installedVersion(), "2.0");
  }
}

}  // namespace
}  // namespace vael::testing
