#include "platform/linux/posix_processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "platform/linux/posix_launcher.h"
#include "platform/linux/spawn_program.h"
#include "tests/platform/scratch.h"

namespace vael {
namespace {

namespace fs = std::filesystem;
using test::Scratch;

TEST(BundleOfProgram, TakesTheDirectoryThatHoldsContentsMacOS) {
  const struct {
    const char* program;
    std::optional<std::string> bundle;
  } cases[] = {
      {"/Applications/Vael.app/Contents/MacOS/Vael", "/Applications/Vael.app"},
      {"/a/b c/X.app/Contents/MacOS/x y", "/a/b c/X.app"},
      {"/a/X.app/Contents/MacOS/x (deleted)", "/a/X.app"},
      {"/a/Outer.app/Contents/Inner.app/Contents/MacOS/x", "/a/Outer.app/Contents/Inner.app"},
      {"/a/X.app/Contents/MacOS/Helpers/x", std::nullopt},
      {"/a/X.app/Contents/x", std::nullopt},
      {"/a/X.app/Contents/MacOS/", std::nullopt},
      {"/a/X/Contents/MacOS/x", std::nullopt},
      {"/a/.app/Contents/MacOS/x", std::nullopt},
      {"/a/X.app/contents/MacOS/x", std::nullopt},
      {"/usr/bin/true", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleOfProgram(c.program), c.bundle) << c.program;
}

bool listed(PosixProcesses& processes, const std::string& bundle) {
  const auto bundles = processes.runningApplicationBundles();
  return std::find(bundles.begin(), bundles.end(), std::optional<std::string>(bundle)) != bundles.end();
}

int openBundle(const std::string& bundle) {
  PosixLauncher launcher;
  auto reported = std::make_shared<std::promise<int>>();
  auto future = reported->get_future();
  launcher.open(bundle, {}, [reported](int pid, std::exception_ptr) { reported->set_value(pid); });
  return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? future.get() : -1;
}

TEST(PosixProcesses, ListsTheBundleOfARunningCopyWhereTheKernelSeesIt) {
  Scratch scratch;
  const std::string bundle = scratch.path() + "/Probe.app";
  const std::string link = scratch.path() + "/Link.app";
  test::makeProbeBundle(bundle);
  fs::create_directory_symlink(bundle, link);
  PosixProcesses processes;
  ASSERT_FALSE(listed(processes, bundle));

  const int pid = openBundle(link);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(test::awaitProbeReport(scratch.path()));
  // Opened through a link, it runs from the resolved bundle.
  EXPECT_TRUE(listed(processes, bundle));
  EXPECT_FALSE(listed(processes, link));

  // A bundle moved aside while its copy runs is reported at its new place,
  // so the running copy no longer counts as one of the bundle now at the old path.
  const std::string aside = scratch.path() + "/old.app";
  fs::rename(bundle, aside);
  EXPECT_TRUE(listed(processes, aside));
  EXPECT_FALSE(listed(processes, bundle));

  test::releaseProbes(scratch.path());
  EXPECT_TRUE(test::eventually([&] { return !processes.exists(pid); }));
  EXPECT_FALSE(listed(processes, aside));
}

TEST(PosixProcesses, AZombieIsNoRunningApplicationButStillExists) {
  Scratch scratch;
  const std::string bundle = scratch.path() + "/Probe.app";
  test::makeProbeBundle(bundle);
  PosixProcesses processes;
  // Started as a plain child nobody waits for, it turns into a zombie.
  const int pid = spawnProgram(bundle + "/Contents/MacOS/probe", {}, SpawnOptions{});
  ASSERT_TRUE(test::awaitProbeReport(scratch.path()));
  EXPECT_TRUE(listed(processes, bundle));

  test::releaseProbes(scratch.path());
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  ASSERT_TRUE(test::eventually([&] { return test::readFile(stat).find(") Z ") != std::string::npos; }));
  EXPECT_FALSE(listed(processes, bundle));
  EXPECT_TRUE(processes.exists(pid));  // why the launcher must reap what it starts

  EXPECT_EQ(waitForExit(pid), 0);
  EXPECT_FALSE(processes.exists(pid));
}

TEST(PosixProcesses, ReportsProcessesOutsideBundlesWithoutALocation) {
  PosixProcesses processes;
  const auto bundles = processes.runningApplicationBundles();
  // This test program runs from no bundle, so at least one entry has none.
  EXPECT_NE(std::find(bundles.begin(), bundles.end(), std::nullopt), bundles.end());
  EXPECT_TRUE(processes.exists(::getpid()));
}

}  // namespace
}  // namespace vael
