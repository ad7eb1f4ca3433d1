#pragma once
// The one object of a run: the transaction directory, the validated request,
// the installed bundle's location, the journal in memory and the phase
// operations that carry the transaction forward. Used from one worker thread;
// the only other writer is the launch completion, which sets state.launchPID
// under a guard while the worker waits.
#include <optional>
#include <string>

#include "engine/services.h"
#include "records/records.h"
#include "verify/verify.h"

namespace vael {

// Fixed intervals and limits, in seconds and bytes.
inline constexpr double kCommandPollInterval = 0.25;
inline constexpr double kVolumePollInterval = 2.0;
inline constexpr double kLaunchTimeout = 60.0;
inline constexpr double kConfirmationTimeout = 120.0;
inline constexpr unsigned long long kSpaceReserve = 67108864;
inline constexpr unsigned long long kPerEntryAllowance = 131072;

class Installer {
 public:
  // Reads and validates `directory`/request.json and loads state.json or
  // builds the initial journal in memory. Writes nothing. `directory` is
  // absolute and standardized. Throws Failure "invalid-request" for a broken
  // rule, or the read or decoding PlatformError unchanged.
  Installer(const Services& services, std::string directory);

  const std::string& directory() const { return directory_; }
  const Request& request() const { return request_; }
  const std::string& target() const { return target_; }
  const std::string& stateURL() const { return stateURL_; }
  State& state() { return state_; }
  const State& state() const { return state_; }
  const std::optional<std::string>& lastStatus() const { return lastStatus_; }

  std::string workspace() const;
  std::string staged() const;
  std::string backup() const;
  std::string commandURL() const;

  // Phase driver and journal. Each throws whatever the work it does throws,
  // except fail, which never throws.
  void execute();
  void save(const std::optional<std::string>& phase);
  void status(const std::string& text);
  void fail(std::exception_ptr error);

  // Preparation.
  void prepare();
  bool volumePresent();
  void waitForVolume();

  // Arming and commit.
  void arm();
  void commit();
  bool cancelRequested();
  bool runningTarget();

  // Launch and confirmation.
  void launch(bool confirming = true);
  void confirm();

  // Rollback.
  void recover();

 private:
  BundleServices bundles() const { return {services_.signing, services_.files}; }
  void verifyBundle(const std::string& bundle, const std::optional<std::string>& version);
  std::optional<Command> readCommand();
  bool confirmationPresent();
  void checkSpace(const std::string& bundle);
  std::string findNewBundle(const std::string& extracted);
  // False when a cancel arrived (and was saved) while waiting.
  bool waitForHostAndApplication();

  Services services_;
  std::string directory_;
  Request request_;
  std::string target_;
  std::string stateURL_;
  State state_;
  std::optional<std::string> lastStatus_;
};

// Maps any error to a failure code: a Failure's own code; else the code of
// the innermost underlying error; else POSIX 28 "disk-full", 1 and 13
// "access-denied", anything else "filesystem-error".
std::string errorCode(const std::exception_ptr& error);

// Runs `executable` with `arguments`, its output on our standard error, to
// its end. Throws Failure "extract-failed" for a status other than 0, or the
// platform error of starting it.
void run(ChildProcesses& children, const std::string& executable,
         const std::vector<std::string>& arguments);

}  // namespace vael
