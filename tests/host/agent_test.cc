/*
 * Checks the two ways an installer is started again until it is done: a systemd unit, and a
 * desktop autostart entry that runs a supervisor. The text tests compare whole lines, because a
 * slip in quoting would change the command that runs. The supervisor tests start a real shell
 * script and record the pauses instead of sleeping. Their scratch directory holds the script, its
 * log of starts and the autostart entry.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "host/agent_files.h"
#include "host/supervisor.h"
#include "tests/host/host_fixture.h"

namespace vael::testing {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so text added before or after the expected words makes the match fail.
bool hasLine(const std::string& text, const std::string& line) {
  const auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

TEST(Unit, RestartsAfterFailureOnlyAndLetsTheApplicationOutliveIt) {
  const std::string unit =
      unitText("/opt/vael/bin/vael-update", "/home/u/.local/state/vael/transactions/ab12",
               {{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  // Exit status 1 leads to another start, while 0 and 2 end it. KillMode=process spares the
  // application the installer launched, and an interval of 0 turns off systemd's limit on frequent
  // starts.
  for (const char* line :
       {"[Service]", "ExecStart=\"/opt/vael/bin/vael-update\" \"/home/u/.local/state/vael/transactions/ab12\"",
        "Restart=on-failure", "RestartPreventExitStatus=2", "KillMode=process", "StartLimitIntervalSec=0",
        "Environment=\"DISPLAY=:0\"", "Environment=\"XDG_RUNTIME_DIR=/run/user/1000\"", "[Install]",
        "WantedBy=default.target"})
    EXPECT_TRUE(hasLine(unit, line)) << line << "\n" << unit;
  EXPECT_TRUE(hasLine(unit, "RestartSec=" + std::to_string(kRestartSeconds)));
  EXPECT_GE(kRestartSeconds, 1);
}

TEST(Unit, QuotesWhatCouldChangeTheCommand) {
  struct Case {
    const char* path;
    const char* execWord;   // in ExecStart=
    const char* envValue;   // in Environment=
  };
  // A percent sign is doubled in both places, because systemd expands specifiers in both. A dollar
  // sign is doubled only in ExecStart, where variables are expanded; in Environment it is an
  // ordinary character.
  const Case cases[] = {
      {"/a b/t", "\"/a b/t\"", "\"V=/a b/t\""},
      {"/100%/t", "\"/100%%/t\"", "\"V=/100%%/t\""},
      {"/$HOME/t", "\"/$$HOME/t\"", "\"V=/$HOME/t\""},
      {"/q\"uote\\/t", "\"/q\\\"uote\\\\/t\"", "\"V=/q\\\"uote\\\\/t\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string unit = unitText("/bin/i", c.path, {{"V", c.path}});
    EXPECT_TRUE(hasLine(unit, std::string("ExecStart=\"/bin/i\" ") + c.execWord)) << unit;
    EXPECT_TRUE(hasLine(unit, std::string("Environment=") + c.envValue)) << unit;
  }
  // The program path is not subject to variable expansion, so here the dollar sign stays single
  // while the percent sign is still doubled.
  EXPECT_TRUE(hasLine(unitText("/a b/100%/$x", "/t", {}), "ExecStart=\"/a b/100%%/$x\" \"/t\""));
  // A newline would end the line and begin a new directive, so it is refused instead of escaped.
  EXPECT_THROW(unitText("/bin/i", "/a\nExecStartPre=/bin/evil", {}), PlatformError);
  EXPECT_THROW(unitText("/bin/i", "/a", {{"DISPLAY", ":0\nExecStartPre=/bin/evil"}}), PlatformError);
}

// systemd's own parser finds the installer program by the quoted path (it
// reports a program it cannot find) and accepts every line.
TEST(Unit, SystemdReadsItCleanly) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  HostScratch s;
  const std::string program = s.root + "/my 100% $prog";
  HostScratch::write(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  HostScratch::write(s.root + "/good.service",
                     unitText(program, s.root + "/t x/$HOME/%h/\"q\"\\", {{"DISPLAY", ":0 $X %h \"\\"}}));
  HostScratch::write(s.root + "/bad.service", unitText(program + "-missing", s.root + "/t", {}));
  // Returns what systemd-analyze printed on either stream, so an empty string means no complaint.
  // The path stands in single quotes and must not contain one.
  const auto verify = [&](const std::string& unit) {
    const std::string out = s.root + "/verify.out";
    std::system(("/usr/bin/systemd-analyze verify '" + unit + "' >'" + out + "' 2>&1").c_str());
    return s.read(out);
  };
  EXPECT_EQ(verify(s.root + "/good.service"), "");
  // Shows that the check really looks up the program, without which the empty output above would
  // prove little.
  EXPECT_NE(verify(s.root + "/bad.service").find("not executable"), std::string::npos);
  // Quotes and backslashes are refused in the program path, although an argument may carry a
  // double quote or a backslash in escaped form.
  for (const char* name : {"/a\"b", "/a'b", "/a\\b"}) EXPECT_THROW(unitText(name, "/t", {}), PlatformError);
}

TEST(Autostart, RunsTheSupervisorWithQuotedArguments) {
  // The two levels add up: a dollar sign gets one backslash from quoting and ends with two, and a
  // backslash ends as four. The percent sign is doubled because Exec uses it for field codes.
  const std::string entry = autostartText("/opt/bin/vael-txn", "/opt/bin/vael-update", "/s/100% $x\"\\`");
  EXPECT_TRUE(hasLine(entry, "[Desktop Entry]"));
  EXPECT_TRUE(hasLine(entry, "Type=Application"));
  // Quoting level: \" \$ \\ \` inside the quotes; value level: every \ doubled.
  EXPECT_TRUE(hasLine(entry,
                      "Exec=\"/opt/bin/vael-txn\" supervise \"/s/100%% \\\\$x\\\\\"\\\\\\\\\\\\`\" "
                      "--installer \"/opt/bin/vael-update\""))
      << entry;
  EXPECT_THROW(autostartText("/b/t", "/b/i", "/a\nExec=/bin/evil"), PlatformError);
}

// A fake installer: its n-th start ends as the n-th word of `plan` says (an
// exit status, or TERM for a death by that signal) and records its arguments.
struct FakeInstaller : HostScratch {
  explicit FakeInstaller(const std::string& plan) : directory(root + "/state/vael/transactions/ab12") {
    std::filesystem::create_directories(directory);
    std::filesystem::create_directories(places.autostart);
    write(autostartPath(places, "ab12"), "[Desktop Entry]\n");
    program = root + "/fake-installer";
    // The arguments are logged before "set --" replaces them with the plan. The log's line count
    // is then the number of this start: with plan "1 1 0" the third start shifts by 2 and exits
    // with 0.
    write(program,
          "#!/bin/sh\n"
          "echo \"$#:$1\" >> '" + root + "/starts'\n"
          "n=$(wc -l < '" + root + "/starts')\n"
          "set -- " + plan + "\n"
          "shift $((n - 1))\n"
          "[ \"$1\" = TERM ] && kill -TERM $$\n"
          "exit \"$1\"\n");
    ::chmod(program.c_str(), 0755);
  }
  // The pause is handed in as a function that only records its seconds, so restarts take no real
  // time.
  int supervise() {
    return superviseInstaller(places, directory, [&] { return runProgram(program, {directory}); },
                              [&](int seconds) { pauses.push_back(seconds); });
  }
  std::vector<std::string> starts() {
    // The log does not exist until the script has run once, and that case reads as no starts.
    return present(root + "/starts") ? lines(read(root + "/starts")) : std::vector<std::string>{};
  }
  std::string directory, program;
  std::vector<int> pauses;
};

TEST(Supervisor, StartsTheInstallerAgainUntilItFinishes) {
  struct Case {
    const char* plan;
    int starts;
  };
  // Status 0 or 2 finishes; status 1 or a death by signal brings another start. In "1 2" the
  // second start ends it, although nothing succeeded.
  const Case cases[] = {{"1 1 0", 3}, {"0", 1}, {"TERM 1 0", 3}, {"2", 1}, {"1 2", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    FakeInstaller f(c.plan);
    EXPECT_EQ(f.supervise(), c.starts);
    EXPECT_EQ(f.starts(), std::vector<std::string>(c.starts, "1:" + f.directory));
    // Pauses fall between starts and not after the last one, so three starts make two pauses.
    EXPECT_EQ(f.pauses, std::vector<int>(c.starts - 1, kRestartSeconds));
    EXPECT_FALSE(HostScratch::present(autostartPath(f.places, "ab12")));
  }
}

TEST(Supervisor, LeavesTheTransactionToTheSupervisorThatHoldsIt) {
  FakeInstaller f("0");
  // flock locks belong to the open file, not the process, so this descriptor can play a second
  // supervisor within the same test.
  const int fd = ::open((f.directory + "/supervisor.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(f.supervise(), 0);
  EXPECT_TRUE(f.starts().empty());
  // The entry stays, because the transaction still belongs to the holder of the lock.
  EXPECT_TRUE(HostScratch::present(autostartPath(f.places, "ab12")));
  ::close(fd);
}

}  // namespace
}  // namespace vael::testing
