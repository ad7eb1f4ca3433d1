// A stand-in application for the launcher tests. Started from
// SCRATCH/NAME.app/Contents/MacOS/probe, it writes SCRATCH/probe-report:
//   line 1: "session-leader" or "not-session-leader"
//   line 2: its open descriptors, space separated
//   then its arguments after the program name, each ended by a NUL byte.
// It then stays alive until SCRATCH/probe-release exists (at most a minute),
// so tests can look at it while it runs.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string openDescriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "unreadable";
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    if (!list.empty()) list += ' ';
    list += entry->d_name;
  }
  closedir(dir);
  return list;
}

std::string scratchDirectory() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) std::exit(70);
  std::string path(buffer, static_cast<size_t>(n));
  for (int i = 0; i < 4; ++i) path.erase(path.rfind('/'));  // probe, MacOS, Contents, NAME.app
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scratch = scratchDirectory();
  const std::string descriptors = openDescriptors();
  const std::string report = scratch + "/probe-report";
  {
    std::ofstream out(report + ".partial", std::ios::binary);
    out << (getsid(0) == getpid() ? "session-leader" : "not-session-leader") << '\n'
        << descriptors << '\n';
    for (int i = 1; i < argc; ++i) out << argv[i] << '\0';
  }
  if (rename((report + ".partial").c_str(), report.c_str()) != 0) return 71;
  const std::string release = scratch + "/probe-release";
  for (int i = 0; i < 6000 && access(release.c_str(), F_OK) != 0; ++i) usleep(10000);
  return 0;
}
