/*
 * Tests the toolkit's library calls directly on real files in a scratch home: creating
 * transactions, sending commands, reading the journal, clearing away finished transactions and
 * confirming a start. Each test builds its own scratch home and plays the installer by writing
 * state.json through journal(), so a phase changes only when the test says so. The checks then
 * read back the files in the transaction directory or look at the text of the refusal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "host/confirmation.h"
#include "host/housekeeping.h"
#include "host/transactions.h"
#include "records/records.h"
#include "tests/host/host_fixture.h"

namespace vael::testing {
namespace {

TEST(Create, WritesARequestTheInstallerDecodes) {
  HostScratch s;
  UpdateOrder order = s.order();
  // An empty value after the equals sign is accepted too, and both arguments must come back in
  // this order.
  order.arguments = {"--fresh-start=1", "--fresh-start="};
  const std::string directory = createTransaction(s.files, s.places, order);
  EXPECT_EQ(std::filesystem::path(directory).parent_path(), s.places.transactions);
  struct stat st;
  ASSERT_EQ(::stat(directory.c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must be exactly
  // 0700, open to the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const Request request = decodeRequest(s.read(directory + "/request.json"));
  EXPECT_EQ(request.target, order.target);
  EXPECT_EQ(request.archive, order.archive);
  EXPECT_EQ(request.version, "2.0");
  EXPECT_EQ(request.bundleID, "com.tallowbright.vael");
  EXPECT_EQ(request.arguments, order.arguments);
  // The unit is named after the last component of the directory: a transaction in `transactions/X`
  // gets `com.tallowbright.vael.update.X.service`.
  EXPECT_EQ(request.agent, s.places.units + "/com.tallowbright.vael.update." +
                               std::filesystem::path(directory).filename().string() + ".service");
  // Creation writes no journal. Its absence is what later reads as "not started".
  EXPECT_FALSE(HostScratch::present(directory + "/state.json"));
}

TEST(Create, RefusesARequestThatBreaksARule) {
  HostScratch s;
  // The bundle behind the link really exists, so the link in the path is all that is wrong with
  // that case.
  std::filesystem::create_directories(s.root + "/Real/Vael.app");
  std::filesystem::create_symlink(s.root + "/Real", s.root + "/Linked");
  struct Case {
    const char* name;
    std::function<void(UpdateOrder&)> change;
    // A piece of the expected message, so that a case also fails when it is refused for a
    // different reason.
    const char* rule;
  };
  // Each case spoils one field of an otherwise acceptable order. In the last one the first
  // argument is fine, which shows that checking only the first would not do.
  const Case cases[] = {
      {"relative target", [](UpdateOrder& o) { o.target = "Applications/Vael.app"; }, "target is not an absolute path"},
      {"trailing separator", [](UpdateOrder& o) { o.target += "/"; }, "target is not in standard form"},
      {"dot-dot", [&](UpdateOrder& o) { o.target = s.root + "/x/../Applications/Vael.app"; }, "target is not in standard form"},
      {"archive not standard", [](UpdateOrder& o) { o.archive += "/."; }, "archive is not in standard form"},
      {"upper-case extension", [&](UpdateOrder& o) { o.target = s.root + "/Applications/Vael.APP"; }, "extension"},
      {"through a link", [&](UpdateOrder& o) { o.target = s.root + "/Linked/Vael.app"; }, "symbolic link"},
      {"other identifier", [](UpdateOrder& o) { o.bundleID = "com.tallowbright.vael.beta"; }, "bundle identifier"},
      {"other argument", [](UpdateOrder& o) { o.arguments = {"--fresh-start=1", "--verbose"}; }, "--fresh-start="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOrder order = s.order();
    c.change(order);
    const std::string refusal = refusalOf([&] { createTransaction(s.files, s.places, order); });
    EXPECT_NE(refusal.find(c.rule), std::string::npos) << refusal;
  }
  // None of the eight refusals may leave a transaction directory behind.
  EXPECT_TRUE(transactionDirectories(s.files, s.places).empty());
}

TEST(Create, OneTransactionPerTargetUntilItEnds) {
  HostScratch s;
  const std::string first = s.create();
  // The empty phase means no journal at all: a transaction blocks its target from its creation on,
  // before the installer has run. The refusal has to name the directory that is in the way.
  for (const char* phase : {"", "preparing", "prepared", "installed", "rolling-back"}) {
    SCOPED_TRACE(phase);
    if (*phase) s.journal(first, phase);
    EXPECT_NE(refusalOf([&] { s.create(); }).find(first), std::string::npos);
  }
  UpdateOrder other = s.order();
  // The block holds per target, so a second bundle in the same folder is free. Its folder is not
  // made here, so creation does not need the target to exist.
  other.target = s.root + "/Applications/Other.app";
  EXPECT_NO_THROW(createTransaction(s.files, s.places, other));
  // "rolled-back" is terminal and frees the target, even with an error recorded. The next
  // transaction gets a directory of its own.
  s.journal(first, "rolled-back", "launch-unconfirmed");
  EXPECT_NE(s.create(), first);
}

TEST(Command, RestartAndQuitWaitForPrepared) {
  HostScratch s;
  const std::string directory = s.create();
  const std::string command = directory + "/command.json";
  for (const char* action : {"restart", "quit"}) {
    SCOPED_TRACE(action);
    // These phases lie on both sides of "prepared": too early for the first two, too late for
    // "armed" and "failed".
    for (const char* phase : {"", "preparing", "armed", "failed"}) {
      SCOPED_TRACE(phase);
      if (*phase) s.journal(directory, phase);
      EXPECT_NE(refusalOf([&] { sendCommand(s.files, directory, action, 42); }).find("prepared"),
                std::string::npos);
      EXPECT_FALSE(HostScratch::present(command));
    }
    // Removes the "failed" journal so that the second action starts again from no journal.
    std::filesystem::remove(directory + "/state.json");
  }
  EXPECT_NE(refusalOf([&] { sendCommand(s.files, directory, "Restart", 42); }), "");

  sendCommand(s.files, directory, "cancel", 42);  // allowed before preparation ends
  Command sent = decodeCommand(s.read(command));
  EXPECT_EQ(sent.action, "cancel");
  EXPECT_EQ(sent.parent, 42);
  s.journal(directory, "prepared");
  // A later command replaces the earlier one: command.json held "cancel" with parent 42 and now
  // holds only this one.
  sendCommand(s.files, directory, "quit", 4711);
  sent = decodeCommand(s.read(command));
  EXPECT_EQ(sent.action, "quit");
  EXPECT_EQ(sent.parent, 4711);
}

TEST(Journal, ReadsPhaseAndFirstFailure) {
  HostScratch s;
  const std::string directory = s.create();
  EXPECT_EQ(readJournal(s.files, directory), std::nullopt);
  s.journal(directory, "failed", "signature-invalid");
  const Journal journal = readJournal(s.files, directory).value();
  EXPECT_EQ(journal, (Journal{"failed", "signature-invalid", "preparing"}));
  // A cut-off journal must throw. If it read as empty, a damaged transaction would pass for one
  // that has not started.
  HostScratch::write(directory + "/state.json", "{\"phase\":");
  EXPECT_THROW(readJournal(s.files, directory), PlatformError);
}

// A transaction with everything that may need clearing away: unit, enablement link, autostart
// entry and extracted bundle. The base is constructed first, so create() can already use its
// places and files.
struct Finished : HostScratch {
  Finished() : directory(create()), name(std::filesystem::path(directory).filename()) {
    std::filesystem::create_directories(places.units + "/default.target.wants");
    std::filesystem::create_directories(places.autostart);
    write(unitPath(places, name), "[Unit]\n");
    std::filesystem::create_symlink(unitPath(places, name), enablementLink(places, name));
    write(autostartPath(places, name), "[Desktop Entry]\n");
    std::filesystem::create_directories(directory + "/extracted/Vael.app");
  }
  // present() does not follow links, so an enablement link still counts as left when the unit it
  // points to is gone.
  bool anyLeft() {
    return present(directory) || present(enablementLink(places, name)) ||
           present(unitPath(places, name)) || present(autostartPath(places, name));
  }
  // Members are initialised in this order, and `name` is derived from `directory`, so the two must
  // not be swapped.
  std::string directory, name;
};

TEST(Housekeeping, ClearsAwayATerminalTransactionAfterReportingIt) {
  Finished f;
  f.journal(f.directory, "rolled-back", "launch-unconfirmed");
  std::vector<Journal> reported;
  const auto removed = removeIfFinished(f.files, f.places, f.directory, [&](const Journal& j) {
    EXPECT_TRUE(HostScratch::present(f.directory + "/state.json"));  // reported before removal
    reported.push_back(j);
  });
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].error, "launch-unconfirmed");
  EXPECT_EQ(removed, reported[0]);
  EXPECT_FALSE(f.anyLeft());
}

TEST(Housekeeping, LeavesARunningOrUnfinishedTransaction) {
  // An empty `lock` means that none is held. Either lock keeps even a "completed" transaction in
  // place; without one, only the unfinished phases do. Of the nine combinations, eight are run.
  for (const char* lock : {"", "lock", "supervisor.lock"}) {
    for (const char* phase : {"", "prepared", "completed"}) {
      SCOPED_TRACE(std::string(lock) + " " + phase);
      if (!*lock && std::string(phase) == "completed") continue;  // that one goes
      Finished f;
      if (*phase) f.journal(f.directory, phase);
      int fd = -1;
      if (*lock) {
        fd = ::open((f.directory + "/" + lock).c_str(), O_RDWR | O_CREAT, 0600);
        // A flock lock belongs to the open file description, so a separate open of the same file
        // meets it even within this process.
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      }
      bool reported = false;
      EXPECT_EQ(removeIfFinished(f.files, f.places, f.directory, [&](const Journal&) { reported = true; }),
                std::nullopt);
      EXPECT_FALSE(reported);
      EXPECT_TRUE(HostScratch::present(f.directory + "/extracted/Vael.app"));
      EXPECT_TRUE(HostScratch::present(enablementLink(f.places, f.name)));
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST(Confirm, WithTheArgumentWritesTheRequestsExactTarget) {
  HostScratch s;
  const std::string directory = s.create();
  std::filesystem::create_symlink(s.target, s.root + "/Shortcut.app");
  // Started through a link, the bundle still is the target: boot.json carries
  // the request's text, not the path the program was started by.
  const auto confirmed = confirmStart(s.files, s.places, {"app", "--fresh-start=1", "--vael-update=" + directory},
                                      "2.0", s.root + "/Shortcut.app");
  EXPECT_EQ(confirmed, std::vector<std::string>{directory});
  // Compared as JSON values, so spacing and key order in the file do not matter.
  EXPECT_EQ(nlohmann::json::parse(s.read(directory + "/boot.json")),
            nlohmann::json({{"version", "2.0"}, {"target", s.target}}));
}

TEST(Confirm, RefusesToConfirmForAnotherBundle) {
  HostScratch s;
  const std::string directory = s.create();
  // This bundle exists and has the same name as the target, so only its location can tell the two
  // apart.
  std::filesystem::create_directories(s.root + "/Elsewhere/Vael.app");
  EXPECT_NE(refusalOf([&] {
              confirmStart(s.files, s.places, {"--vael-update=" + directory}, "2.0",
                           s.root + "/Elsewhere/Vael.app");
            }),
            "");
  EXPECT_FALSE(HostScratch::present(directory + "/boot.json"));
}

TEST(Confirm, WithoutTheArgumentConfirmsWhatWaitsForThisBundle) {
  HostScratch s;
  UpdateOrder other = s.order();
  other.target = s.root + "/Applications/Other.app";
  std::filesystem::create_directories(other.target);
  struct Made {
    std::string directory, phase;
    bool expected;
  };
  std::vector<Made> made;
  // All five share one target, so each is first marked "completed" to unblock the next. The phases
  // under test are written only once all of them exist.
  for (const char* phase : {"prepared", "armed", "completed", "installed", "confirming"}) {
    const std::string d = s.create();
    s.journal(d, "completed");  // lets the next one be created
    made.push_back({d, phase, std::string(phase) == "installed" || std::string(phase) == "confirming"});
  }
  const std::string foreign = createTransaction(s.files, s.places, other);
  // Its phase would qualify, but its target is another bundle, so it must stay unconfirmed.
  made.push_back({foreign, "confirming", false});
  for (const auto& m : made) s.journal(m.directory, m.phase);
  const auto confirmed = confirmStart(s.files, s.places, {"app"}, "2.0", s.target);
  std::vector<std::string> expected;
  for (const auto& m : made) {
    EXPECT_EQ(HostScratch::present(m.directory + "/boot.json"), m.expected) << m.phase;
    if (m.expected) expected.push_back(m.directory);
  }
  // `made` is in order of creation, which need not be the order of the directory names, while the
  // result is expected sorted.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(confirmed, expected);
}

}  // namespace
}  // namespace vael::testing
