#pragma once
// Hand-written fakes of the desktop, process, clock, signing and log services
// for engine tests. Single-threaded unless a comment says otherwise.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/child_processes.h"
#include "platform/clock.h"
#include "platform/code_signing.h"
#include "platform/file_system.h"
#include "platform/launcher.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/processes.h"

namespace vael::testing {

// Time stands still until the engine sleeps or waits; then it jumps. Each
// sleep calls `onSleep` first, so a test can change the world between polls.
class FakeClock : public Clock {
 public:
  double now() override { return now_; }
  void sleep(double seconds) override;
  std::unique_ptr<Semaphore> makeSemaphore() override;
  bool wait(Semaphore& semaphore, double seconds) override;

  double now_ = 1000.0;
  int sleeps = 0;
  double slept = 0;
  std::function<void()> onSleep;
};

// A bundle counts as signed when Contents/_seal holds a requirement text; it
// satisfies a requirement when the texts are equal. "refused" is no valid
// requirement text.
class FakeCodeSigning : public CodeSigning {
 public:
  explicit FakeCodeSigning(FileSystem& files) : files_(files) {}
  int createRequirement(const std::string& text, unsigned, std::unique_ptr<Requirement>& out) override;
  int createStaticCode(const std::string& bundle, unsigned, std::unique_ptr<StaticCode>& out) override;
  int checkValidity(const StaticCode& code, unsigned, const Requirement* requirement) override;
  int copyDesignatedRequirement(const StaticCode& code, unsigned,
                                std::unique_ptr<Requirement>& out) override;
  int copyString(const Requirement& requirement, unsigned, std::unique_ptr<std::string>& out) override;
  int checks = 0;
  std::function<void()> onCheck;  // called after each validity check

 private:
  FileSystem& files_;
};

class FakeProcesses : public Processes {
 public:
  bool exists(int pid) override { return alive.count(pid) > 0; }
  std::vector<std::optional<std::string>> runningApplicationBundles() override {
    ++listings;
    return running;
  }
  std::set<int> alive;
  std::vector<std::optional<std::string>> running;
  int listings = 0;
};

// Records every open. With `answer` set, the completion runs at once with it;
// without, the completion is kept in `pending` for the test to call.
class FakeLauncher : public Launcher {
 public:
  struct Opened {
    std::string bundle;
    std::vector<std::string> arguments;
  };
  void open(const std::string& bundle, const std::vector<std::string>& arguments,
            Completion completion) override;
  std::vector<Opened> opened;
  std::optional<std::pair<int, std::exception_ptr>> answer = std::make_pair(4242, nullptr);
  std::vector<Completion> pending;
  std::function<void(const Opened&)> onOpen;
};

// Runs each posted task at once on the posting thread.
class InlineMainQueue : public MainQueue {
 public:
  void post(std::function<void()> task) override { task(); }
  [[noreturn]] void run() override;
};

// Extraction by copying a prepared tree: the archive path names a directory
// whose contents become the destination's.
class FakeChildProcesses : public ChildProcesses {
 public:
  explicit FakeChildProcesses(FileSystem& files) : files_(files) {}
  int run(const std::string& executable, const std::vector<std::string>& arguments) override;
  std::vector<std::vector<std::string>> runs;
  std::optional<int> status;  // forces an exit status without extracting

 private:
  FileSystem& files_;
};

class MemoryLog : public Log {
 public:
  void write(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.push_back(message);
  }
  int count(const std::string& line) const;
  bool contains(const std::string& fragment) const;
  std::vector<std::string> lines;

 private:
  mutable std::mutex mutex_;
};

}  // namespace vael::testing
