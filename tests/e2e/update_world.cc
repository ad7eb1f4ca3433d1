/*
 * Builds a small world for the update tests under one scratch directory, runs the real programs in
 * it and reads back what they left. SetUp installs version 1.0 and packs version 2.0 into the
 * archive; createTransaction then makes the directory that the start methods hand to the
 * installer. Results come from files: the journal, the installed property list and two logs. The
 * installer gets the shared `environment` at each start, so a test that changes it must do so
 * beforehand.
 */
#include "tests/e2e/update_world.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/transactions.h"
#include "platform/paths.h"
#include "platform/property_list.h"
#include "tests/e2e/processes.h"

namespace vael::testing {

void UpdateWorld::SetUp() {
  root = scratch.path();
  home = root + "/home";
  target = root + "/Applications/Vael.app";
  archive = root + "/update.zip";
  appLog = root + "/app.log";
  installerLog = root + "/installer.log";
  std::filesystem::create_directories(root + "/Applications");
  std::filesystem::create_directories(home + "/.config/systemd/user");
  places = {home + "/.local/state/vael/transactions", home + "/.config/systemd/user",
            home + "/.config/autostart"};
  // HOME and the XDG variables point below the root, to match `places`, so the installer works on
  // this world and not on the home of the user running the tests.
  environment = {{"HOME", home},
                 {"XDG_STATE_HOME", home + "/.local/state"},
                 {"XDG_CONFIG_HOME", home + "/.config"},
                 {"VAEL_TEST_APP_LOG", appLog}};
  // The signer has to exist before the first makeApplication, which signs with it by default.
  signer = makeSigner(root);
  makeApplication(target, "1.0");
  makeApplication(root + "/src/Vael.app", "2.0");
  pack(root + "/src/Vael.app");
}

void UpdateWorld::TearDown() {
  // Applications left running by a test are ended before their files go.
  std::system(("pkill -KILL -f '" + root + "/' 2>/dev/null").c_str());
}

void UpdateWorld::makeApplication(const std::string& path, const std::string& version,
                                  const std::string& identifier, const TestSigner* by) {
  // Starting from nothing keeps files and seals of an earlier bundle out of the new one.
  std::filesystem::remove_all(path);
  BundleSpec spec;
  spec.identifier = identifier;
  spec.version = version;
  spec.executable = "vael-test-app";
  makeBundle(path, spec);
  const std::string program = path + "/Contents/MacOS/vael-test-app";
  // The program is swapped in before signing; a copy made afterwards would no longer match the
  // seal.
  std::filesystem::copy_file(VAEL_TEST_APP, program, std::filesystem::copy_options::overwrite_existing);
  signWith(path, by ? *by : signer);
}

void UpdateWorld::pack(const std::string& bundle) {
  // Removed first, so a failed packing cannot leave the previous archive to be used by mistake.
  std::filesystem::remove(archive);
  pid_t pid = startProcess({VAEL_ARCHIVE, "-c", "-k", "--keepParent", bundle, archive}, {}, "");
  // A fatal failure returns from this method only; the test that called it carries on.
  ASSERT_EQ(waitForExit(pid, 60), 0);
}

std::string UpdateWorld::createTransaction(const std::string& version) {
  const std::string directory = vael::createTransaction(
      files, places, {target, archive, version, "com.tallowbright.vael", arguments});
  const Request request = decodeRequest(files.readFile(directory + "/request.json"));
  // Puts a minimal file at the agent path, so that a test can see whether the installer removes
  // it.
  std::ofstream(request.agent) << "[Service]\n";
  return directory;
}

int UpdateWorld::startInstaller(const std::string& transaction, double limit) {
  return waitForExit(startInstallerInBackground(transaction), limit);
}

pid_t UpdateWorld::startInstallerInBackground(const std::string& transaction) {
  return startProcess({VAEL_UPDATE, transaction}, environment, installerLog);
}

// Starts the installer again while it exits with 1, at most `starts` times. Any other status ends
// the loop at once, including the -1 of an overrun.
int UpdateWorld::runToTheEnd(const std::string& transaction, int starts) {
  int status = 1;
  for (int i = 0; i < starts && status == 1; ++i) status = startInstaller(transaction);
  return status;
}

// The shell waits for the prepared phase, writes the command under a temporary name and renames
// it, so the installer never sees part of it. Because of exec, sleep keeps the shell's pid: the
// parent in the command is the pid returned here, and it stays alive for `linger` seconds.
pid_t UpdateWorld::startHost(const std::string& transaction, const std::string& action,
                             double linger) {
  const std::string script =
      "cd '" + transaction + "' && "
      "until grep -q '\"phase\":\"prepared\"' state.json 2>/dev/null; do sleep 0.05; done; "
      "printf '{\"action\":\"" + action + "\",\"parent\":%d}' $$ > command.json.tmp && "
      "mv command.json.tmp command.json && exec sleep " + std::to_string(linger);
  pid_t pid = startProcess({"/bin/sh", "-c", script}, {}, "");
  // The host is reaped as soon as it exits, so kill(pid, 0) soon fails after that. Callers must
  // not wait for this pid themselves.
  reapInBackground(pid);
  return pid;
}

std::map<std::string, std::string> UpdateWorld::traced() const {
  auto traced = environment;
  // Leak detection does not work in a process that is being traced, and its failure would change
  // the exit status.
  traced["ASAN_OPTIONS"] = "detect_leaks=0";
  return traced;
}

State UpdateWorld::journal(const std::string& transaction) {
  return decodeState(files.readFile(transaction + "/state.json"));
}

std::string UpdateWorld::installedVersion() {
  return parsePropertyList(files.readFile(target + "/Contents/Info.plist"))
      .string("CFBundleShortVersionString")
      .value_or("");
}

// Counts just the lines with " argv=", so other lines in the log do not pass for starts. Without a
// log file the result is empty.
std::vector<std::string> UpdateWorld::applicationStarts() {
  std::vector<std::string> lines;
  std::ifstream log(appLog);
  for (std::string line; std::getline(log, line);)
    if (line.find(" argv=") != std::string::npos) lines.push_back(line);
  return lines;
}

// Every installer run of a test appends to this one log, so the text also holds the output of
// earlier transactions.
std::string UpdateWorld::installerOutput() {
  std::ifstream log(installerLog);
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

bool UpdateWorld::exists(const std::string& path) {
  // The link itself is examined, not its target, so a dangling link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

}  // namespace vael::testing
