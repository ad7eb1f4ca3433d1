#pragma once
// A real update on disk for end-to-end tests: an installed, signed version
// 1.0 of the test application, a signed 2.0 packed as the update archive, a
// home folder, and the built programs run as processes.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/places.h"
#include "platform/linux/posix_file_system.h"
#include "records/records.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/signed_bundle.h"

namespace vael::testing {

class UpdateWorld : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // The test application as a signed bundle at `path`.
  void makeApplication(const std::string& path, const std::string& version,
                       const std::string& identifier = "com.tallowbright.vael",
                       const TestSigner* signer = nullptr);
  // Packs `bundle` as the update archive.
  void pack(const std::string& bundle);
  // A new transaction for version `version`, with the unit file in place.
  std::string createTransaction(const std::string& version = "2.0");

  // One start of the installer; its exit status.
  int startInstaller(const std::string& transaction, double limit = 60);
  pid_t startInstallerInBackground(const std::string& transaction);
  // Starts as the agent does, again after status 1, until a start exits 0.
  int runToTheEnd(const std::string& transaction, int starts = 5);
  // A host that waits for "prepared", writes `action` with its own process
  // id, stays `linger` seconds and exits. Reaped in the background.
  pid_t startHost(const std::string& transaction, const std::string& action, double linger = 0.3);

  // The environment for programs run under strace: the leak checker of a
  // sanitizer build cannot stop a traced process's threads.
  std::map<std::string, std::string> traced() const;

  State journal(const std::string& transaction);
  std::string installedVersion();
  // One line per start of the test application: its arguments.
  std::vector<std::string> applicationStarts();
  std::string installerOutput();
  bool exists(const std::string& path);

  PosixFileSystem files;
  ScratchDir scratch;  // root, removed after TearDown
  std::string root, home, target, archive, appLog, installerLog;
  HostPlaces places;
  TestSigner signer;
  std::map<std::string, std::string> environment;
  std::vector<std::string> arguments = {"--fresh-start=e2e"};
};

}  // namespace vael::testing
