// vael-txn as a host script would use it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "host/places.h"
#include "records/records.h"
#include "tests/host/cli.h"

namespace vael::testing {
namespace {

// Builds a `create` command line that varies only in target and bundle identifier. The archive is
// named but no such file is made, so creation has to work without it.
std::vector<std::string> createArguments(const HostScratch& s, const std::string& target,
                                         const std::string& bundleID) {
  return {"create", "--target", target, "--archive", s.root + "/update.zip", "--version", "2.0",
          "--bundle-id", bundleID, "--argument", "--fresh-start=3"};
}

TEST(TxnCommand, CreateRefusesABadRequestNamingTheRule) {
  HostScratch s;
  useScratchPlaces(s);
  const CliResult bad = txn(s, createArguments(s, s.target, "com.tallowbright.vael.beta"));
  // Status 1 marks a refusal. The reason goes to stderr and stdout stays empty, so a script never
  // takes the message for a directory.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("refused: the bundle identifier is not an accepted one"), std::string::npos) << bad.err;
  // This path must agree with the XDG_STATE_HOME that useScratchPlaces sets for the child process,
  // or the check would look into the wrong folder.
  const HostPlaces places{s.root + "/state/vael/transactions", "", ""};
  EXPECT_TRUE(transactionDirectories(s.files, places).empty());

  // Missing options are a usage error with status 2, distinct from the 1 of a refused request.
  EXPECT_EQ(txn(s, {"create", "--target", s.target}).status, 2);
}

TEST(TxnCommand, CreateCommandAndStatus) {
  HostScratch s;
  useScratchPlaces(s);
  const CliResult created = txn(s, createArguments(s, s.target, "com.tallowbright.vael"));
  ASSERT_EQ(created.status, 0) << created.err;
  // On success stdout holds the directory and a newline; cutting the last character leaves the
  // bare path.
  const std::string directory = created.out.substr(0, created.out.size() - 1);
  const Request request = decodeRequest(s.read(directory + "/request.json"));
  EXPECT_EQ(request.arguments, std::vector<std::string>{"--fresh-start=3"});

  EXPECT_EQ(txn(s, {"status", directory}).out, "not started\n");
  // No journal exists yet, so "restart" comes too early, and the message has to name the phase it
  // waits for.
  const CliResult early = txn(s, {"command", directory, "restart"});
  EXPECT_EQ(early.status, 1);
  EXPECT_NE(early.err.find("prepared"), std::string::npos);

  s.journal(directory, "prepared");
  EXPECT_EQ(txn(s, {"status", directory, "--json"}).out, "{\"phase\":\"prepared\"}\n");
  EXPECT_EQ(txn(s, {"command", directory, "restart", "--parent", "321"}).status, 0);
  const Command command = decodeCommand(s.read(directory + "/command.json"));
  EXPECT_EQ(command.action, "restart");
  EXPECT_EQ(command.parent, 321);
  // "12x" must fail as a usage error and not be read as 12.
  EXPECT_EQ(txn(s, {"command", directory, "quit", "--parent", "12x"}).status, 2);

  // A terminal transaction is reported once, then cleared away.
  s.journal(directory, "failed", "signature-invalid");
  EXPECT_EQ(txn(s, {"status", directory}).out, "failed: signature-invalid (in preparing)\n");
  EXPECT_FALSE(HostScratch::present(directory));
  const CliResult gone = txn(s, {"status", directory});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("no transaction"), std::string::npos);
}

// Without a user manager, `start` leaves an autostart entry and a detached
// supervisor that runs the installer to its end.
TEST(TxnCommand, StartWithoutAUserManagerRunsTheSupervisor) {
  HostScratch s;
  useScratchPlaces(s);
  const CliResult created = txn(s, createArguments(s, s.target, "com.tallowbright.vael"));
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string directory = created.out.substr(0, created.out.size() - 1);
  const std::string name = std::filesystem::path(directory).filename();
  const HostPlaces places{s.root + "/state/vael/transactions", s.root + "/config/systemd/user",
                          s.root + "/config/autostart"};
  // The path contains a space, so the start works only if the installer's path is passed along as
  // one word.
  const std::string installer = s.root + "/fake installer";
  // Each run appends its arguments as one line to `starts`, which later shows both how often the
  // script ran and what it was given.
  HostScratch::write(installer, "#!/bin/sh\necho \"$*\" >> '" + s.root + "/starts'\nexit 0\n");

  EXPECT_EQ(txn(s, {"start", directory, "--installer", installer}).status, 1);  // not executable
  ::chmod(installer.c_str(), 0755);
  const CliResult started = txn(s, {"start", directory, "--installer", installer});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.err.find("supervisor"), std::string::npos);
  // The supervisor held its lock before `start` returned; once it can be had,
  // the supervisor has finished.
  const int fd = ::open((directory + "/supervisor.lock").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Without LOCK_NB this blocks until the supervisor lets go. The checks below would otherwise
  // race with the script it runs.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ::close(fd);
  // A single line shows that the installer ran once, with the directory as its only argument, and
  // that the failed start above ran nothing.
  EXPECT_EQ(s.read(s.root + "/starts"), directory + "\n");
  // The script itself touches no autostart entry, so its absence here is the toolkit's doing.
  EXPECT_FALSE(HostScratch::present(autostartPath(places, name)));
  EXPECT_FALSE(HostScratch::present(unitPath(places, name)));
}

}  // namespace
}  // namespace vael::testing
