/*
 * Finds a bundle's program, starts it and reaps it on one detached thread per call, so the caller
 * waits for neither the file reads nor the child. An error on that thread is caught and handed to
 * the completion, since an exception leaving a thread would terminate the process. The completion
 * runs before the wait, so the pid is reported while the child may still be running.
 */
#include "platform/linux/posix_launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.h"
#include "platform/linux/spawn_program.h"
#include "platform/property_list.h"

namespace vael {
namespace {

std::string readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PlatformError::posix(errno, "Cannot open", path);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Closing may overwrite errno, so the read's own error is kept first.
      const int error = errno;
      ::close(fd);
      throw PlatformError::posix(error, "Cannot read", path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// A NUL is refused too: it would end the path early once passed as a C string.
bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Runs on the launch thread. Everything it owns is released before the
// wait, so a process that exits while the wait is pending leaves nothing
// half-destroyed behind.
void startAndReap(const std::string& bundle, const std::vector<std::string>& arguments,
                  Launcher::Completion completion) {
  int pid = 0;
  std::exception_ptr error;
  try {
    pid = spawnProgram(bundleProgram(bundle), arguments, SpawnOptions{.newSession = true});
  } catch (...) {
    error = std::current_exception();
  }
  completion(pid, error);
  completion = nullptr;
  error = nullptr;
  // When the start threw, pid is still 0 and there is no child to reap.
  if (pid > 0) waitForExit(pid);
}

}  // namespace

std::string bundleProgram(const std::string& bundle) {
  const std::string infoPath = bundle + "/Contents/Info.plist";
  const PropertyList info = parsePropertyList(readWholeFile(infoPath));
  const std::optional<std::string> name = info.string("CFBundleExecutable");
  if (!name)
    throw PlatformError(ErrorDomain::launch, ENOENT, "No CFBundleExecutable text in " + infoPath);
  if (!plainFileName(*name))
    throw PlatformError(ErrorDomain::launch, EINVAL,
                        "CFBundleExecutable in " + infoPath + " is not a plain file name");
  return bundle + "/Contents/MacOS/" + *name;
}

void PosixLauncher::open(const std::string& bundle, const std::vector<std::string>& arguments,
                         Completion completion) {
  // Shared rather than moved into the lambda: if the thread cannot be created the lambda is
  // destroyed, and the handler below must still find the completion.
  auto shared = std::make_shared<Completion>(std::move(completion));
  try {
    std::thread([bundle, arguments, shared] {
      // Empties the shared slot, which the lambda keeps alive during the wait, so startAndReap
      // holds the completion alone and can release it.
      Launcher::Completion handler = std::exchange(*shared, nullptr);
      startAndReap(bundle, arguments, std::move(handler));
    }).detach();
  } catch (const std::system_error&) {
    if (*shared) (*shared)(0, std::current_exception());
  }
}

}  // namespace vael
