// vael-test-app: the application that end-to-end tests put into a bundle.
// Its version is its own bundle's CFBundleShortVersionString, so one program
// serves as old and new version. It confirms its start through the host's C
// interface and logs each start to $VAEL_TEST_APP_LOG. VAEL_TEST_APP_MODE
// makes it misbehave on purpose: "exit" (no confirmation), "silent" (never
// confirms, runs until SIGTERM), "wrong-version" (confirms a wrong version),
// "linger" (confirms, runs until SIGTERM); otherwise it confirms and exits
// after VAEL_TEST_APP_STAY seconds (1 when unset).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "host/confirmation.h"
#include "host/vael_host.h"
#include "platform/linux/posix_file_system.h"
#include "platform/property_list.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string bundleVersion() {
  const auto bundle = vael::ownBundle();
  if (!bundle) return "";
  try {
    vael::PosixFileSystem files;
    return vael::parsePropertyList(files.readFile(*bundle + "/Contents/Info.plist"))
        .string("CFBundleShortVersionString")
        .value_or("");
  } catch (...) {
    return "";
  }
}

// One line per start, appended in one write so concurrent starts never mix.
void logLine(const std::string& line) {
  const std::string path = env("VAEL_TEST_APP_LOG");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string version = bundleVersion();
  const std::string mode = env("VAEL_TEST_APP_MODE");
  logLine("pid=" + std::to_string(::getpid()) + " version=" + version +
          " argv=" + nlohmann::json(std::vector<std::string>(argv + 1, argv + argc)).dump());
  if (mode == "exit") return 0;
  if (mode != "silent") {
    const std::string confirmed = mode == "wrong-version" ? version + "-wrong" : version;
    char message[512];
    const int result = vael_host_confirm_start(argc, argv, confirmed.c_str(), message, sizeof message);
    logLine("pid=" + std::to_string(::getpid()) + " confirmed=" + std::to_string(result) +
            (result < 0 ? std::string(" error=") + message : ""));
  }
  if (mode == "silent" || mode == "linger") {
    for (;;) ::pause();  // until SIGTERM, at its default action
  }
  const std::string stay = env("VAEL_TEST_APP_STAY");
  ::sleep(stay.empty() ? 1 : static_cast<unsigned>(std::atoi(stay.c_str())));
  return 0;
}
