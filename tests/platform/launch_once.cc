// Opens a bundle with PosixLauncher, writes the reported pid to a file and
// exits at once, while the launched program still runs: the situation of an
// installer that ends right after relaunching the application.
// Usage: launch_once BUNDLE PID_FILE [ARGUMENTS...]
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/linux/posix_launcher.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<std::string> arguments(argv + 3, argv + argc);
  std::promise<int> reported;
  vael::PosixLauncher launcher;
  launcher.open(argv[1], arguments, [&](int pid, std::exception_ptr error) {
    reported.set_value(error ? 0 : pid);
  });
  const int pid = reported.get_future().get();
  std::ofstream(argv[2]) << pid << '\n';
  return pid > 0 ? 0 : 1;
}
