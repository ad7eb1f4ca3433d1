#include "platform/linux/posix_processes.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

namespace vael {
namespace {

bool isProcessId(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size()) return buffer.substr(0, static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<std::string> bundleOfProgram(std::string_view program) {
  static constexpr std::string_view tail = "/Contents/MacOS/";
  const size_t slash = program.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == program.size()) return std::nullopt;
  const std::string_view directory = program.substr(0, slash + 1);  // ends in '/'
  if (directory.size() < tail.size() ||
      directory.substr(directory.size() - tail.size()) != tail)
    return std::nullopt;
  const std::string_view bundle = directory.substr(0, directory.size() - tail.size());
  const size_t nameStart = bundle.rfind('/') + 1;  // npos + 1 == 0 for a relative text
  const std::string_view name = bundle.substr(nameStart);
  if (name.size() <= 4 || name.substr(name.size() - 4) != ".app") return std::nullopt;
  return std::string(bundle);
}

bool PosixProcesses::exists(int pid) { return ::kill(pid, 0) == 0; }

std::vector<std::optional<std::string>> PosixProcesses::runningApplicationBundles() {
  std::vector<std::optional<std::string>> bundles;
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return bundles;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!isProcessId(entry->d_name)) continue;
    const std::string path = std::string("/proc/") + entry->d_name;
    // The link is gone once a process has released its memory on the way
    // out, so zombies and dying processes fall out here, as do kernel
    // threads (no program) and other users' processes (EACCES).
    const std::optional<std::string> program = readLink(path + "/exe");
    if (!program) continue;
    bundles.push_back(bundleOfProgram(*program));
  }
  return bundles;
}

}  // namespace vael
