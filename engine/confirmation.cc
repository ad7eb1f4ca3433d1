// Launch and confirmation: open the installed application and wait for it to
// confirm its start in boot.json.
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/installer.h"
#include "records/phases.h"
#include "platform/paths.h"
#include "records/failure.h"

namespace vael {
namespace {

// Shared by the waiting worker and the launch completion. A completion that
// comes after the waiter gave up finds `abandoned` set and changes nothing.
struct LaunchHandOver {
  std::mutex mutex;
  bool abandoned = false;
  int pid = 0;
  std::exception_ptr error;
  std::unique_ptr<Semaphore> semaphore;
};

}  // namespace

void Installer::launch(bool confirming) {
  auto handOver = std::make_shared<LaunchHandOver>();
  handOver->semaphore = services_.clock.makeSemaphore();
  std::vector<std::string> arguments = request_.arguments;
  if (confirming) arguments.push_back("--vael-update=" + directory_);

  Launcher& launcher = services_.launcher;
  const std::string target = target_;
  services_.mainQueue.post([&launcher, target, arguments, handOver] {
    launcher.open(target, arguments, [handOver](int pid, std::exception_ptr error) {
      std::lock_guard<std::mutex> lock(handOver->mutex);
      if (handOver->abandoned) return;
      handOver->pid = pid;
      handOver->error = error;
      handOver->semaphore->signal();
    });
  });

  const bool signalled = services_.clock.wait(*handOver->semaphore, kLaunchTimeout);
  bool launched = false;
  {
    std::lock_guard<std::mutex> lock(handOver->mutex);
    handOver->abandoned = true;
    if (signalled) {
      state_.launchPID = handOver->pid;
      launched = !handOver->error && handOver->pid > 0;
    }
  }
  if (!launched) throw Failure(code::launchFailed);
  if (confirming) save(phase::confirming);
}

bool Installer::confirmationPresent() {
  try {
    auto doc = nlohmann::json::parse(services_.files.readFile(joinPath(directory_, "boot.json")));
    if (!doc.is_object()) return false;
    auto version = doc.find("version");
    auto target = doc.find("target");
    return version != doc.end() && version->is_string() && *version == request_.version &&
           target != doc.end() && target->is_string() && *target == request_.target;
  } catch (...) {
    // Absent, unreadable or half-written: not confirmed yet.
    return false;
  }
}

void Installer::confirm() {
  if (state_.phase == phase::installed && state_.relaunch) launch(true);
  const double start = services_.clock.now();
  waitForVolume();
  for (;;) {
    if (confirmationPresent()) {
      verifyBundle(target_, request_.version);
      save(phase::completed);
      try {
        services_.files.removeTree(workspace());
      } catch (...) {
        // The transaction is complete; a workspace left behind changes nothing.
      }
      return;
    }
    if (state_.relaunch && state_.launchPID > 0 && !services_.processes.exists(state_.launchPID))
      throw Failure(code::launchFailed);
    if (state_.relaunch && services_.clock.now() - start > kConfirmationTimeout)
      throw Failure(code::launchUnconfirmed);
    services_.clock.sleep(kCommandPollInterval);
    waitForVolume();
  }
}

}  // namespace vael
