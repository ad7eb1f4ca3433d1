/*
 * Tests PosixLauncher by opening real bundles whose program is the probe, which writes a report of
 * its session, descriptors and arguments and then stays alive until it is released. openAndWait
 * turns the asynchronous completion into a value the tests can inspect. A test that starts a probe
 * first awaits its report, then examines the live process, and only then calls releaseProbes and
 * checks how the process ends. Bundles that cannot start are driven from a table, and a separate
 * helper process shows that the application survives its launcher.
 */
#include "platform/linux/posix_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/linux/file_lock.h"
#include "platform/linux/posix_child_processes.h"
#include "platform/linux/spawn_program.h"
#include "tests/platform/scratch.h"

namespace vael {
namespace {

namespace fs = std::filesystem;
using test::Scratch;

// What one completion delivered, and on which thread. The initial pid of -1 differs from the 0
// reported with an error, so an untouched record can be told from a failed launch.
struct Opened {
  int pid = -1;
  std::exception_ptr error;
  std::thread::id thread;
  int calls = 0;
};

// Opens `bundle` and waits (bounded) for the completion.
Opened openAndWait(const std::string& bundle, const std::vector<std::string>& arguments) {
  PosixLauncher launcher;
  // Shared with the callback, so the record lives as long as either side holds it.
  auto opened = std::make_shared<Opened>();
  std::promise<void> done;
  auto future = done.get_future();
  launcher.open(bundle, arguments, [opened, &done](int pid, std::exception_ptr error) {
    opened->pid = pid;
    opened->error = error;
    opened->thread = std::this_thread::get_id();
    // A second set_value would throw std::future_error, so only the first call fulfils the promise
    // and further ones are merely counted.
    if (++opened->calls == 1) done.set_value();
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no completion for " << bundle;
    std::abort();  // the completion still refers to `done`
  }
  return *opened;
}

TEST(PosixLauncher, StartsTheBundleProgramWithExactArgumentsAloneInItsSession) {
  Scratch scratch;
  const std::string bundle = scratch.path() + "/Probe.app";
  test::makeProbeBundle(bundle);
  // Neither an inherited descriptor nor the transaction lock may reach the
  // application.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  // Taken in this process before the launch, so the lock is held while the application starts.
  ASSERT_EQ(lockTransaction(scratch.path() + "/lock"), LockOutcome::held);
  // Each entry would be altered by a shell, by splitting at blanks or lines, or by dropping empty
  // strings; the last two add UTF-8 bytes and a lone dash.
  const std::vector<std::string> arguments = {"", "two words", "line\nbreak", "--vael-update=/tmp/t x",
                                              "\xc3\xbc", "-"};

  const Opened opened = openAndWait(bundle, arguments);
  ::close(inheritable);
  ASSERT_FALSE(opened.error) << describe(opened.error);
  ASSERT_GT(opened.pid, 0);
  // The completion runs on a thread other than the one that called open().
  EXPECT_NE(opened.thread, std::this_thread::get_id());
  EXPECT_EQ(opened.calls, 1);

  const auto report = test::awaitProbeReport(scratch.path());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->arguments, arguments);
  EXPECT_TRUE(report->sessionLeader);
  EXPECT_EQ(report->descriptors, "0 1 2");
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(opened.pid, 0), 0);

  // Reaped by the launcher as soon as it ends: no zombie answers kill(pid, 0).
  test::releaseProbes(scratch.path());
  EXPECT_TRUE(test::eventually([&] { return ::kill(opened.pid, 0) != 0; }));
}

// One table row: how to build a bundle and which error opening it must report. An empty program
// means no file is written under that name, and a negative code means only the domain is compared.
struct Unstartable {
  const char* name;
  std::optional<std::string> infoPlist;  // nullopt: no Info.plist
  std::string program;                   // file written as Contents/MacOS/<program>
  std::string programContent;            // "probe": a copy of the probe
  unsigned mode;
  ErrorDomain domain;
  int code;
};

std::string plistWith(const std::string& entries) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + entries + "</dict></plist>";
}

TEST(PosixLauncher, ReportsAnErrorAndNoProcessForEveryUnstartableBundle) {
  using enum ErrorDomain;
  // Neither an ELF header nor a "#!" line, so the kernel refuses it with ENOEXEC although its mode
  // is 0755.
  const std::string junk = "\x01\x02 not a program\n";
  const Unstartable cases[] = {
      {"missing program", test::infoPlistNaming("probe"), "", "", 0, posix, ENOENT},
      {"program not executable", test::infoPlistNaming("probe"), "probe", "probe", 0644, posix, EACCES},
      {"program in no executable format", test::infoPlistNaming("probe"), "probe", junk, 0755, posix, ENOEXEC},
      {"program is a directory", test::infoPlistNaming("dir"), "", "", 0, posix, EACCES},
      {"name climbs out of MacOS", test::infoPlistNaming("../probe"), "", "", 0, launch, EINVAL},
      {"name holds a slash", test::infoPlistNaming("sub/probe"), "", "", 0, launch, EINVAL},
      {"name is a dot", test::infoPlistNaming("."), "", "", 0, launch, EINVAL},
      {"name is dot-dot", test::infoPlistNaming(".."), "", "", 0, launch, EINVAL},
      {"name is empty", test::infoPlistNaming(""), "", "", 0, launch, EINVAL},
      {"name not a string", plistWith("<key>CFBundleExecutable</key><integer>7</integer>"), "", "", 0,
       launch, ENOENT},
      {"no name", plistWith(""), "", "", 0, launch, ENOENT},
      {"Info.plist not a property list", std::string("{ not a plist"), "", "", 0, propertyList, -1},
      {"no Info.plist", std::nullopt, "", "", 0, posix, ENOENT},
  };
  for (const Unstartable& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const std::string bundle = scratch.path() + "/Probe.app";
    test::makeBundle(bundle, c.infoPlist);
    // Real programs where a name that escapes MacOS would lead, so only the
    // name check can refuse them.
    fs::create_directories(bundle + "/Contents/MacOS/dir");
    fs::create_directories(bundle + "/Contents/MacOS/sub");
    fs::copy_file(VAEL_PROBE_APP, bundle + "/Contents/probe");
    fs::copy_file(VAEL_PROBE_APP, bundle + "/Contents/MacOS/sub/probe");
    if (!c.program.empty()) {
      const std::string path = bundle + "/Contents/MacOS/" + c.program;
      // Any content other than the word "probe" is written to the file literally.
      if (c.programContent == "probe") fs::copy_file(VAEL_PROBE_APP, path);
      else std::ofstream(path, std::ios::binary) << c.programContent;
      // Sets the exact mode, whatever the copy or the umask left behind.
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    const Opened opened = openAndWait(bundle, {"x"});
    EXPECT_EQ(opened.pid, 0);
    ASSERT_TRUE(opened.error);
    try {
      // Rethrowing is the way to reach the type, domain and code inside an exception_ptr.
      std::rethrow_exception(opened.error);
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain(), c.domain) << error.what();
      if (c.code >= 0) {
        EXPECT_EQ(error.code(), c.code) << error.what();
      }
    } catch (...) {
      ADD_FAILURE() << "not a PlatformError: " << describe(opened.error);
    }
  }
}

// The installer may end right after relaunching the application; the
// application must go on running. This process becomes the subreaper so the
// orphaned probe is reparented here and can be reaped at the end.
TEST(PosixLauncher, LaunchedApplicationOutlivesTheLaunchingProcess) {
  // Must precede the launch: an orphan goes to the nearest living subreaper at the moment its
  // parent ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Scratch scratch;
  const std::string bundle = scratch.path() + "/Probe.app";
  test::makeProbeBundle(bundle);
  const std::string pidFile = scratch.path() + "/pid";
  PosixChildProcesses children;
  // The helper returns 0 only if it was given a pid above 0, and run() returns after the helper
  // has ended, so the pid file can be read now.
  ASSERT_EQ(children.run(VAEL_LAUNCH_ONCE, {bundle, pidFile, "--flag"}), 0);
  const int pid = std::stoi(test::readFile(pidFile));
  ASSERT_GT(pid, 0);

  const auto report = test::awaitProbeReport(scratch.path());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->arguments, std::vector<std::string>{"--flag"});
  EXPECT_TRUE(report->sessionLeader);
  // In /proc/PID/stat the state letter follows the parenthesised program name; S is an
  // interruptible sleep, while a zombie would show Z.
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_NE(stat.find(") S "), std::string::npos) << stat;  // alive, sleeping in its poll

  test::releaseProbes(scratch.path());
  // Waiting works only for children of this process, which the probe became when its launcher
  // ended. The release comes first, or this would last until the probe gives up by itself.
  EXPECT_EQ(waitForExit(pid), 0);
}

}  // namespace
}  // namespace vael
