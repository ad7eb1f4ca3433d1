#include "platform/linux/system_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace vael {

SystemLog::SystemLog(std::string programName) : programName_(std::move(programName)) {
  // openlog keeps the pointer, so the text must live as long as this object.
  ::openlog(programName_.c_str(), LOG_PID, LOG_USER);
}

SystemLog::~SystemLog() { ::closelog(); }

std::string formatLogLine(const std::string& programName, const std::string& message) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[64];
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char suffix[96];
  std::snprintf(suffix, sizeof suffix, ".%03d", static_cast<int>(millis));
  return std::string(stamp, length) + suffix + " " + programName + "[" +
         std::to_string(::getpid()) + ":" + std::to_string(::gettid()) + "] " + message;
}

void SystemLog::write(const std::string& message) {
  const std::string line = formatLogLine(programName_, message) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  // One write for the whole line keeps lines whole even for other processes
  // sharing the descriptor; the loop only matters for a short write.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::syslog(LOG_NOTICE, "%s", message.c_str());
}

}  // namespace vael
