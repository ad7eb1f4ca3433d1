#pragma once
// A scratch transaction world for engine tests: an installed bundle, an
// update "archive" (a directory the fake extractor copies), a transaction
// directory, and fakes for every service but the real file system.
#include <functional>
#include <memory>
#include <string>

#include "engine/installer.h"
#include "engine/services.h"
#include "platform/linux/posix_file_system.h"
#include "tests/engine/fakes.h"
#include "tests/support/scratch_dir.h"

namespace vael::testing {

inline constexpr const char* kRequirement = "identifier \"com.tallowbright.vael\" and key \"K1\"";

// What `work` throws: "" when it returns, a Failure's code, or "platform: "
// and the text of a PlatformError.
std::string failureOf(const std::function<void()>& work);

class World {
 public:
  World();

  // A bundle at `path` with the given identifier, version and seal.
  void makeBundle(const std::string& path, const std::string& version,
                  const std::string& seal = kRequirement,
                  const std::string& identifier = "com.tallowbright.vael");
  void writeRequest(const std::string& extraArguments = "");
  void writeFile(const std::string& path, const std::string& content);
  void writeCommand(const std::string& action, int parent = 0);
  void writeBoot(const std::string& version, const std::string& target);
  std::string read(const std::string& path);
  bool exists(const std::string& path);
  // The installed bundle's version, from its Info.plist.
  std::string installedVersion();

  Installer installer() { return Installer(services, directory); }
  // The world's services with another file system in place of the real one.
  Services servicesWith(FileSystem& other) const;
  State journal();

  ScratchDir scratch;  // root, removed when the world goes
  std::string root, target, directory, archive;
  PosixFileSystem files;
  FakeCodeSigning signing{files};
  FakeProcesses processes;
  FakeLauncher launcher;
  InlineMainQueue mainQueue;
  FakeClock clock;
  FakeChildProcesses children{files};
  MemoryLog log;
  Services services{files, signing, processes, launcher, mainQueue, clock, children, log,
                    "/nonexistent/vael-archive", ""};
};

}  // namespace vael::testing
