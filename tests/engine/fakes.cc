/*
 * Stands in for the clock, code signing, launcher, main queue, child processes and log, so that
 * engine tests need no real waiting or programs. Time moves only when the code under test sleeps
 * or waits in vain. A bundle's signature is the text of its Contents/_seal file, and a requirement
 * is a text that must equal it. Hooks run inside the calls, which lets a test change the world
 * midway, and calls are counted or recorded for it to compare.
 */
#include "tests/engine/fakes.h"

#include <cstdlib>

#include "platform/paths.h"

namespace vael::testing {
namespace {

struct FakeSemaphore : Semaphore {
  std::mutex mutex;
  int count = 0;
  void signal() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
  }
};

struct FakeRequirement : Requirement {
  std::string text;
};

struct FakeCode : StaticCode {
  std::string bundle;
};

}  // namespace

void FakeClock::sleep(double seconds) {
  // The hook sees the count before this sleep: 0 during the first, 5 during the sixth.
  if (onSleep) onSleep();
  ++sleeps;
  slept += seconds;
  now_ += seconds;
}

std::unique_ptr<Semaphore> FakeClock::makeSemaphore() { return std::make_unique<FakeSemaphore>(); }

bool FakeClock::wait(Semaphore& semaphore, double seconds) {
  auto& fake = static_cast<FakeSemaphore&>(semaphore);
  std::lock_guard<std::mutex> lock(fake.mutex);
  // Nothing blocks here. An earlier signal is used up; without one the full limit passes at once
  // and now_ moves, but sleeps and slept do not.
  if (fake.count > 0) {
    --fake.count;
    return true;
  }
  now_ += seconds;
  return false;
}

int FakeCodeSigning::createRequirement(const std::string& text, unsigned,
                                       std::unique_ptr<Requirement>& out) {
  // Each way to fail in this class has its own number, and out is set only on success.
  if (text.empty() || text == "refused") return -1;
  auto requirement = std::make_unique<FakeRequirement>();
  requirement->text = text;
  out = std::move(requirement);
  return 0;
}

int FakeCodeSigning::createStaticCode(const std::string& bundle, unsigned,
                                      std::unique_ptr<StaticCode>& out) {
  if (!files_.exists(bundle)) return -2;
  auto code = std::make_unique<FakeCode>();
  code->bundle = bundle;
  out = std::move(code);
  return 0;
}

int FakeCodeSigning::checkValidity(const StaticCode& code, unsigned, const Requirement* requirement) {
  ++checks;
  int status = 0;
  try {
    const std::string seal = files_.readFile(joinPath(static_cast<const FakeCode&>(code).bundle,
                                                      "Contents/_seal"));
    if (requirement && static_cast<const FakeRequirement*>(requirement)->text != seal) status = -3;
  } catch (...) {
    status = -4;
  }
  // The result is fixed by now, so a hook that changes files or writes a command affects only what
  // follows this check.
  if (onCheck) onCheck();
  return status;
}

int FakeCodeSigning::copyDesignatedRequirement(const StaticCode& code, unsigned,
                                               std::unique_ptr<Requirement>& out) {
  try {
    auto requirement = std::make_unique<FakeRequirement>();
    // A bundle's own requirement is its seal, so it passes against itself until the seal changes.
    requirement->text =
        files_.readFile(joinPath(static_cast<const FakeCode&>(code).bundle, "Contents/_seal"));
    out = std::move(requirement);
    return 0;
  } catch (...) {
    return -5;
  }
}

int FakeCodeSigning::copyString(const Requirement& requirement, unsigned,
                                std::unique_ptr<std::string>& out) {
  out = std::make_unique<std::string>(static_cast<const FakeRequirement&>(requirement).text);
  return 0;
}

void FakeLauncher::open(const std::string& bundle, const std::vector<std::string>& arguments,
                        Completion completion) {
  opened.push_back({bundle, arguments});
  // Runs before the completion, so a boot file written by the hook is there when the launch is
  // answered.
  if (onOpen) onOpen(opened.back());
  if (answer)
    completion(answer->first, answer->second);
  else
    pending.push_back(std::move(completion));
}

void InlineMainQueue::run() { std::abort(); }

int FakeChildProcesses::run(const std::string& executable, const std::vector<std::string>& arguments) {
  runs.push_back(arguments);
  (void)executable;
  if (status) return *status;
  // An archive is a plain folder here: without a preset status, the entries of the third argument
  // are copied into the folder named by the fourth.
  if (arguments.size() != 4 || !files_.exists(arguments[2])) return 1;
  for (const auto& entry : files_.listDirectory(arguments[2]))
    files_.copyTree(entry, joinPath(arguments[3], lastComponent(entry)));
  return 0;
}

int MemoryLog::count(const std::string& line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

bool MemoryLog::contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& l : lines)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace vael::testing
