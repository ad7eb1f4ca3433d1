// One real update from end to end: vael-test-app bundled, signed and packed,
// the transaction created, started, commanded and watched through vael-txn,
// the real installer swapping and relaunching. Runs where the installer and
// the publisher's tools were built beside vael-txn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/installer_start.h"
#include "host/places.h"
#include "platform/property_list.h"
#include "tests/host/cli.h"

namespace vael::testing {
namespace {

const std::string kBin = VAEL_BIN_DIR;

bool built(const char* program) { return ::access((kBin + "/" + program).c_str(), X_OK) == 0; }

int run(const std::string& line) {
  const int raw = std::system(line.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

struct UpdateWorld : HostScratch {
  void makeBundle(const std::string& bundle, const std::string& version) {
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::copy_file(kBin + "/vael-test-app", bundle + "/Contents/MacOS/vael-test-app");
    write(bundle + "/Contents/Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>CFBundleExecutable</key><string>vael-test-app</string>"
          "<key>CFBundleIdentifier</key><string>com.tallowbright.vael</string>"
          "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n");
    ASSERT_EQ(run(shellQuoted(kBin + "/vael-codesign") + " sign --key " + shellQuoted(root + "/key") + " " +
                  shellQuoted(bundle)),
              0);
  }
  void prepareUpdate() {
    ASSERT_EQ(run(shellQuoted(kBin + "/vael-codesign") + " keygen " + shellQuoted(root + "/key") + " >/dev/null"), 0);
    std::filesystem::remove_all(target);
    makeBundle(target, "1.0");
    makeBundle(root + "/new/Vael.app", "2.0");
    ASSERT_EQ(run(shellQuoted(kBin + "/vael-archive") + " -c -k --keepParent " +
                  shellQuoted(root + "/new/Vael.app") + " " + shellQuoted(root + "/update.zip")),
              0);
    setenv("VAEL_TEST_APP_LOG", (root + "/app.log").c_str(), 1);
  }
  std::string installedVersion() {
    return parsePropertyList(read(target + "/Contents/Info.plist")).string("CFBundleShortVersionString").value_or("");
  }

  // Creates and starts the transaction, sends "restart" once the journal says
  // "prepared", and returns what `watch` printed until the end.
  std::vector<std::string> update() {
    const CliResult created = txn(*this, {"create", "--target", target, "--archive", root + "/update.zip",
                                          "--version", "2.0", "--bundle-id", "com.tallowbright.vael",
                                          "--argument", "--fresh-start=1"});
    EXPECT_EQ(created.status, 0) << created.err;
    directory = created.out.substr(0, created.out.size() - 1);
    const CliResult started = txn(*this, {"start", directory, "--installer", kBin + "/vael-update"});
    EXPECT_EQ(started.status, 0) << started.err;
    FILE* watch = ::popen(txnCommand({"watch", directory}).c_str(), "r");
    std::vector<std::string> lines;
    char buffer[512];
    while (watch && std::fgets(buffer, sizeof buffer, watch)) {
      lines.emplace_back(buffer, std::strlen(buffer) - 1);
      if (lines.back() == "prepared") {
        EXPECT_EQ(txn(*this, {"command", directory, "restart", "--parent", "0"}).status, 0);
      }
    }
    EXPECT_EQ(watch ? ::pclose(watch) : -1, 0);
    return lines;
  }
  std::string directory;
};

void expectCompleted(UpdateWorld& w, const std::vector<std::string>& lines) {
  const std::vector<std::string> order = {"not started", "preparing", "prepared", "armed", "replacing",
                                          "installed", "confirming", "completed"};
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "completed");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "prepared"), lines.end());
  size_t at = 0;
  for (const auto& line : lines) {  // each line a later phase than the one before
    const auto found = std::find(order.begin() + at, order.end(), line);
    ASSERT_NE(found, order.end()) << line;
    at = found - order.begin() + 1;
  }
  EXPECT_EQ(w.installedVersion(), "2.0");
  const std::string log = w.read(w.root + "/app.log");
  EXPECT_NE(log.find("version=2.0 argv=[\"--fresh-start=1\",\"--vael-update=" + w.directory + "\"]"),
            std::string::npos)
      << log;
}

TEST(Update, WatchedFromStartToCompletionUnderTheSupervisor) {
  for (const char* program : {"vael-update", "vael-codesign", "vael-archive", "vael-test-app"})
    if (!built(program)) GTEST_SKIP() << program << " is not built in " << kBin;
  UpdateWorld w;
  useScratchPlaces(w);
  w.prepareUpdate();
  const auto lines = w.update();
  expectCompleted(w, lines);
  // Either watch cleared the transaction away (the installer and supervisor
  // had ended by then) or, once the supervisor is done, the next look does.
  const int fd = ::open((w.directory + "/supervisor.lock").c_str(), O_RDONLY);
  if (fd >= 0) {
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ::close(fd);
    EXPECT_EQ(txn(w, {"status", w.directory}).out, "completed\n");
  }
  EXPECT_FALSE(HostScratch::present(w.directory));
  EXPECT_FALSE(HostScratch::present(w.root + "/Applications/.vael-update-" +
                                    std::filesystem::path(w.directory).filename().string()));
}

TEST(Update, WatchedFromStartToCompletionUnderTheUserManager) {
  if (!userManagerRuns()) GTEST_SKIP() << "no systemd user manager answers in this session";
  for (const char* program : {"vael-update", "vael-codesign", "vael-archive", "vael-test-app"})
    if (!built(program)) GTEST_SKIP() << program << " is not built in " << kBin;
  UpdateWorld w;
  // The unit goes where the user manager looks: the real config folder.
  setenv("XDG_STATE_HOME", (w.root + "/state").c_str(), 1);
  w.prepareUpdate();
  const auto lines = w.update();
  expectCompleted(w, lines);
  const HostPlaces places = placesFromEnvironment();
  const std::string name = std::filesystem::path(w.directory).filename();
  // The installer removes its unit at the end; the toolkit its enablement link.
  for (int i = 0; i < 100 && HostScratch::present(unitPath(places, name)); ++i) ::usleep(100000);
  EXPECT_FALSE(HostScratch::present(unitPath(places, name)));
  EXPECT_EQ(txn(w, {"status", w.directory}).out, "completed\n");
  EXPECT_FALSE(HostScratch::present(enablementLink(places, name)));
}

}  // namespace
}  // namespace vael::testing
