#pragma once
// The system log.
#include <string>

namespace vael {

class Log {
 public:
  virtual ~Log() = default;
  // One line, already formatted. Thread-safe.
  virtual void write(const std::string& message) = 0;
};

// The fixed messages of the installer, and the one function that formats them.
enum class Message {
  invalidTransaction,  // "Invalid update transaction: %@"
  status,              // "Vael update: %@"
  failed,              // "Vael update failed in %@: %@"
  recoveryPending,     // "Recovery remains pending: %@"
  reopenFailed,        // "Restored application could not reopen: %@"
};

void logMessage(Log& log, Message message, const std::string& first,
                const std::string& second = "");

}  // namespace vael
