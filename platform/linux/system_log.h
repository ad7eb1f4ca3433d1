#pragma once
// Log lines to standard error, stamped like system log entries, and to syslog.
#include <mutex>
#include <string>

#include "platform/log.h"

namespace vael {

class SystemLog : public Log {
 public:
  // Opens the system log under `programName`, which also appears in every
  // standard-error line. openlog() is process-wide: keep one SystemLog per
  // process, alive for as long as anything logs.
  explicit SystemLog(std::string programName);
  ~SystemLog() override;
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // Writes "YYYY-MM-DD HH:MM:SS.mmm NAME[PID:TID] MESSAGE\n" (local time) to
  // standard error in one write(2), then hands MESSAGE to syslog(3). Errors
  // of either are ignored: logging never fails the caller. Thread-safe.
  void write(const std::string& message) override;

 private:
  std::string programName_;
  std::mutex mutex_;
};

// The standard-error line for `message`, without the trailing newline.
std::string formatLogLine(const std::string& programName, const std::string& message);

}  // namespace vael
