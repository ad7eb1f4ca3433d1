/*
 * Runs the installer's prepare step, and its wait for a volume, on scratch worlds with real files
 * and faked services. A test changes the world first and then calls the installer, so a row
 * differs from a good update in what its change touches. prepareError reduces the outcome to a
 * string, which lets the tables mix success and failure rows. The effects are then read back from
 * the workspace, the journal on disk, the recorded extractor runs and the log.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "records/phases.h"
#include "platform/error.h"
#include "records/failure.h"
#include "tests/engine/world.h"

namespace vael::testing {
namespace {

// A PlatformError comes back with a "platform: " prefix, so it can't pass for one of the bare
// failure codes the tables expect.
std::string prepareError(Installer& installer) {
  return failureOf([&] { installer.prepare(); });
}

TEST(Prepare, StagesAVerifiedCopyAndRecordsTheInstalledBundle) {
  World w;
  Installer installer = w.installer();
  installer.prepare();
  const State s = w.journal();
  EXPECT_EQ(s.phase, "prepared");
  EXPECT_EQ(s.requirement, kRequirement);
  EXPECT_EQ(s.originalVersion, "1.0");
  EXPECT_FALSE(s.volume.empty());
  // makeBundle writes "program " and the version, so this text proves the copy came from the
  // archive and not from the installed 1.0 bundle.
  EXPECT_EQ(w.read(installer.staged() + "/Contents/MacOS/vael"), "program 2.0");
  EXPECT_FALSE(w.exists(w.directory + "/extracted"));
  EXPECT_FALSE(w.exists(installer.workspace() + "/write-check"));
  // Equality with owner_all (0700) also fails if group or others hold a single permission bit.
  EXPECT_EQ(std::filesystem::status(installer.workspace()).permissions(),
            std::filesystem::perms::owner_all);
  // This has to be an ASSERT, because runs[0] below needs an element.
  ASSERT_EQ(w.children.runs.size(), 1u);
  EXPECT_EQ(w.children.runs[0],
            (std::vector<std::string>{"-x", "-k", w.archive, w.directory + "/extracted"}));
  EXPECT_EQ(w.log.lines, (std::vector<std::string>{"Vael update: preparing", "Vael update: prepared"}));
}

TEST(Prepare, FindsExactlyOneBundleAtTheTop) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // bundles added beside Vael.app
    // Drops the Vael.app that the World constructor put in the archive, so the last row leaves
    // only folder/Vael.app, which must not be found.
    bool removeMain;
    std::string expected;
  };
  // The search counts top-level names ending in exactly ".app", dot names included. Vael.app with
  // .Hidden.app makes two and is refused, while Other.APP adds nothing.
  const Case cases[] = {
      {"one", {}, false, ""},
      {"two", {"Other.app"}, false, "invalid-archive"},
      {"hidden one counts", {".Hidden.app"}, false, "invalid-archive"},
      {"capital extension does not count", {"Other.APP"}, false, ""},
      {"none", {}, true, "invalid-archive"},
      {"only nested in a folder", {"folder/Vael.app"}, true, "invalid-archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (const auto& name : c.extra) w.makeBundle(w.archive + "/" + name, "2.0");
    if (c.removeMain) std::filesystem::remove_all(w.archive + "/Vael.app");
    Installer installer = w.installer();
    EXPECT_EQ(prepareError(installer), c.expected);
  }
}

TEST(Prepare, RefusesABundleThatIsALinkOrAFile) {
  for (bool link : {true, false}) {
    SCOPED_TRACE(link);
    World w;
    // A valid bundle of the right version elsewhere on the machine.
    w.makeBundle(w.root + "/Downloads/Vael.app", "2.0");
    // The good bundle has to go first, since neither a link nor a file can be created under the
    // name of an existing directory.
    std::filesystem::remove_all(w.archive + "/Vael.app");
    if (link)
      std::filesystem::create_directory_symlink(w.root + "/Downloads/Vael.app", w.archive + "/Vael.app");
    else
      w.writeFile(w.archive + "/Vael.app", "not a bundle");
    Installer installer = w.installer();
    EXPECT_EQ(prepareError(installer), "invalid-archive");
    // World::exists does not follow links, so a staged link would be noticed as well as a staged
    // copy.
    EXPECT_FALSE(w.exists(installer.staged()));
  }
}

TEST(Prepare, RefusesBundlesThatAreNotTheExpectedOnes) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    std::string expected;
    // False where the installed bundle is at fault: it is checked before the workspace and
    // state.json are made. Faults in the new bundle show only after both exist.
    bool workspaceMade;
  };
  // The installed bundle without a version lacks an identifier too, yet the expected code is
  // version-mismatch.
  const Case cases[] = {
      {"installed bundle of another application",
       [](World& w) { w.makeBundle(w.target, "1.0", kRequirement, "com.tallowbright.other"); },
       "identity-mismatch", false},
      {"installed bundle unsigned",
       [](World& w) { std::filesystem::remove(w.target + "/Contents/_seal"); }, "signature-invalid", false},
      {"installed bundle without version",
       [](World& w) { w.writeFile(w.target + "/Contents/Info.plist", "<plist><dict></dict></plist>"); },
       "version-mismatch", false},
      {"new bundle from another signer",
       [](World& w) { w.makeBundle(w.archive + "/Vael.app", "2.0", "other signer"); }, "signature-invalid", true},
      {"new bundle of the wrong version",
       [](World& w) { w.makeBundle(w.archive + "/Vael.app", "2.1"); }, "version-mismatch", true},
      {"new bundle of another identifier",
       [](World& w) { w.makeBundle(w.archive + "/Vael.app", "2.0", kRequirement, "com.tallowbright.vael.nightly"); },
       "identity-mismatch", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.change(w);
    Installer installer = w.installer();
    EXPECT_EQ(prepareError(installer), c.expected);
    EXPECT_EQ(w.exists(installer.workspace()), c.workspaceMade);
    EXPECT_EQ(w.exists(w.directory + "/state.json"), c.workspaceMade);
    // The first letter tells the two version-mismatch rows apart. The installed one lost its
    // version key and reads as "", while the new one leaves 1.0 installed.
    EXPECT_EQ(w.installedVersion(), c.name[0] == 'i' && c.expected == "version-mismatch" ? "" : "1.0");
  }
}

TEST(Prepare, ReportsAFailedExtraction) {
  World w;
  w.children.status = 1;
  Installer installer = w.installer();
  EXPECT_EQ(prepareError(installer), "extract-failed");
  EXPECT_TRUE(w.exists(w.directory + "/extracted")) << "a failed preparation removes nothing";
}

// A fake file system that reports a chosen free-space figure.
class CapacityFiles : public PosixFileSystem {
 public:
  // Gives the same figure for every path. An empty optional means the free space is unknown, which
  // the table below expects to be refused like a full disk.
  std::optional<std::uint64_t> availableCapacity(const std::string&) override { return capacity; }
  std::optional<std::uint64_t> capacity;
};

TEST(Prepare, NeedsStrictlyMoreSpaceThanTheEstimate) {
  // 3 directories and 10 files of 1 MiB: 64 MiB + 13 * 128 KiB + 10 MiB.
  struct Case {
    std::optional<std::uint64_t> capacity;
    std::string expected;
  };
  // The sum is 67108864 + 1703936 + 10485760 = 79298560 bytes. Exactly that much is refused and
  // one byte more is enough.
  const Case cases[] = {{79298560, "disk-full"}, {79298561, ""}, {std::nullopt, "disk-full"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity.value_or(0));
    World w;
    const std::string bundle = w.archive + "/Vael.app";
    std::filesystem::remove_all(bundle);
    // The three directories counted are those below the bundle; its own top directory is not part
    // of the 13 entries.
    for (const char* dir : {"/Contents", "/Contents/MacOS", "/Contents/Resources"})
      std::filesystem::create_directories(bundle + dir);
    // Info.plist, the seal and the program are three of the ten files.
    w.makeBundle(bundle, "2.0");
    const std::string mib(1048576, 'x');
    for (const char* f : {"/Contents/Info.plist", "/Contents/_seal", "/Contents/MacOS/vael"}) {
      std::string content = w.read(bundle + f);
      // Trailing spaces bring the file to exactly 1 MiB and leave the property list readable.
      content.resize(1048576, ' ');
      w.writeFile(bundle + f, content);
    }
    for (int i = 0; i < 7; ++i) w.writeFile(bundle + "/Contents/Resources/r" + std::to_string(i), mib);
    CapacityFiles files;
    files.capacity = c.capacity;
    // The installer works on `files` until the end of the pass, so `files` must be declared before
    // it. The signing and extraction fakes keep using the world's own file system.
    Installer installer(w.servicesWith(files), w.directory);
    // The padded seal no longer matches, so the requirement is what it holds.
    w.writeFile(w.target + "/Contents/_seal", w.read(bundle + "/Contents/_seal"));
    EXPECT_EQ(prepareError(installer), c.expected);
  }
}

TEST(Prepare, StartsOverAfterAnInterruption) {
  World w;
  Installer first = w.installer();
  first.prepare();
  // A partial copy and a stale extraction left by an interrupted run.
  std::filesystem::create_directories(w.directory + "/extracted/Stale.app");
  std::filesystem::remove_all(first.staged() + "/Contents/MacOS");
  w.writeFile(first.workspace() + "/junk", "x");
  State s = w.journal();
  s.phase = "preparing";
  w.writeFile(w.directory + "/state.json", encodeState(s));

  // A new Installer stands for the restarted process. The missing junk file then shows that the
  // workspace was emptied, and the program text that the damaged copy was made again.
  Installer again = w.installer();
  again.prepare();
  EXPECT_EQ(w.journal().phase, "prepared");
  EXPECT_FALSE(w.exists(again.workspace() + "/junk"));
  EXPECT_EQ(w.read(again.staged() + "/Contents/MacOS/vael"), "program 2.0");
}

TEST(WaitForVolume, LogsTheWaitOnceAndThePhaseAgain) {
  World w;
  Installer installer = w.installer();
  installer.prepare();
  // The journal names another volume until the third poll.
  const std::string real = installer.state().volume;
  // state() gives access to the installer's own record, so this edit and the one in the hook are
  // seen by the wait loop without touching the disk.
  installer.state().volume = "elsewhere";
  // The hook runs before the sleep is counted, so it sees 0, 1 and 2. The volume comes back during
  // the third sleep, which gives 3 sleeps and 6.0 seconds in total.
  w.clock.onSleep = [&] {
    if (w.clock.sleeps == 2) installer.state().volume = real;
  };
  installer.waitForVolume();
  EXPECT_EQ(w.clock.sleeps, 3);
  EXPECT_DOUBLE_EQ(w.clock.slept, 6.0);
  EXPECT_EQ(w.log.count("Vael update: waiting-for-volume"), 1);
  EXPECT_EQ(w.log.lines.back(), "Vael update: prepared");

  // Resets the count so that the second wait is measured alone.
  w.clock.sleeps = 0;
  installer.waitForVolume();
  EXPECT_EQ(w.clock.sleeps, 0) << "a present volume is not slept on";
}

}  // namespace
}  // namespace vael::testing
