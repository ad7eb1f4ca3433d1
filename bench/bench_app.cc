// The application inside the benchmark's bundles. It notes the moment it
// started (CLOCK_REALTIME, nanoseconds) and confirms its start the way a real
// application would, then exits.
//   app [--fresh-start=...] --vael-update=DIR
// writes DIR/started.ns and DIR/boot.json, each by rename so that a reader
// never sees half a file. Its bundle is the one that holds the running
// program; its version is read from that bundle's Info.plist as the
// benchmark writes it.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

bool writeAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// The bundle three levels above Contents/MacOS/app.
std::string ownBundle() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  for (int up = 0; up < 3; ++up) path = path.substr(0, path.rfind('/'));
  return path;
}

std::string versionOf(const std::string& bundle) {
  std::ifstream in(bundle + "/Contents/Info.plist");
  std::stringstream text;
  text << in.rdbuf();
  const std::string plist = text.str();
  const std::string key = "<key>CFBundleShortVersionString</key><string>";
  size_t at = plist.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return plist.substr(at, plist.find('<', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::string directory;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--vael-update=")) directory = a.substr(14);
  }
  if (directory.empty()) return 0;
  const std::string target = ownBundle();
  const std::string version = versionOf(target);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  if (!writeAtomically(directory + "/started.ns", std::to_string(ns) + "\n")) return 1;
  // Version and path are plain texts without quotes or backslashes here.
  const std::string boot = "{\"version\":\"" + version + "\",\"target\":\"" + target + "\"}";
  return writeAtomically(directory + "/boot.json", boot) ? 0 : 1;
}
