/*
 * Checks that move renames an entry and then flushes the directories whose entries changed. Real
 * files show where the entry ended up, while a FaultyFileSystem records or fails the flush calls.
 * A rename that fails must change nothing and flush nothing. A flush that fails afterwards is
 * reported, but the entry stays at its new name.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "records/failure.h"

#include "platform/linux/posix_file_system.h"
#include "storage/storage.h"
#include "tests/storage/text_files.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/loop_volume.h"
#include "tests/support/scratch_dir.h"

namespace vael::testing {
namespace {

// Drops order and duplicates, so a caller that cares about repeats must compare the sizes as well.
std::set<std::string> asSet(const std::vector<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

TEST(Move, RenamesAndFlushesEachParentOnce) {
  struct Case {
    const char* name;
    std::string from, to;  // relative to the scratch directory
    std::vector<std::string> flushed;
  };
  // Both paths of the first row share the parent a, which is to be flushed once, not twice; the
  // second row has two parents.
  const Case cases[] = {
      {"within one directory", "a/new.app", "a/Vael.app", {"a"}},
      {"between two directories", "a/new.app", "b/Vael.app", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::filesystem::create_directories(dir / "a/new.app/Contents");
    std::filesystem::create_directory(dir / "b");
    // A file deep inside the entry shows that the directory moved with its content.
    writeText(dir / "a/new.app/Contents/Info.plist", "plist");
    PosixFileSystem disk;
    FaultyFileSystem files(disk);
    move(files, dir / c.from, dir / c.to);
    EXPECT_FALSE(std::filesystem::exists(dir / c.from));
    EXPECT_EQ(readText(dir / c.to + "/Contents/Info.plist"), "plist");
    std::set<std::string> expected;
    for (const auto& d : c.flushed) expected.insert(dir / d);
    // Catches a repeated flush that the set would hide: a flushed twice gives the set {a} but a
    // size of 2.
    EXPECT_EQ(files.paths(FsCall::fsync).size(), c.flushed.size());
    EXPECT_EQ(asSet(files.paths(FsCall::fsync)), expected);
    EXPECT_EQ(asSet(files.paths(FsCall::fullFlush)), expected);
    // One close for each flushed directory, so no descriptor is left open.
    EXPECT_EQ(files.paths(FsCall::close).size(), c.flushed.size());
  }
}

TEST(Move, MissingSourceChangesNothing) {
  ScratchDir dir;
  writeText(dir / "other", "x");
  PosixFileSystem disk;
  FaultyFileSystem files(disk);
  try {
    move(files, dir / "missing.app", dir / "Vael.app");
    // FAIL records the failure and returns from the test; it throws nothing, so the handler below
    // does not see it.
    FAIL() << "moved a missing entry";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), ErrorDomain::posix);
    EXPECT_EQ(error.code(), ENOENT);
  }
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"other"});
  EXPECT_TRUE(files.paths(FsCall::fsync).empty()) << "nothing to flush after a failed rename";
}

// The rename is done but not stable: the caller hears of it (and rolls back
// from what it finds on disk); a failed full flush after a good fsync is not
// reported.
TEST(Move, AFailedDirectoryFlushIsReported) {
  struct Case {
    const char* name;
    FsFault fault;
    std::string expected;
  };
  const Case cases[] = {
      {"fsync fails", {.call = FsCall::fsync, .repeat = true}, "journal-sync"},
      {"directory cannot be opened", {.call = FsCall::openReadOnly, .repeat = true}, "journal-sync"},
      {"full flush fails", {.call = FsCall::fullFlush, .repeat = true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeText(dir / "from", "x");
    PosixFileSystem disk;
    FaultyFileSystem files(disk);
    files.fail(c.fault);
    // Stays empty when move returns normally. A PlatformError is not caught here, so it would fail
    // the test instead of passing for a flush failure.
    std::string code;
    try {
      move(files, dir / "from", dir / "to");
    } catch (const Failure& failure) {
      code = failure.code();
    }
    EXPECT_EQ(code, c.expected);
    // Holds for all three rows: move does not undo the rename when a flush fails.
    EXPECT_EQ(readText(dir / "to"), "x");
  }
}

TEST(MoveOnVolumes, AcrossVolumesThrowsCrossDevice) {
  if (!canMountVolumes()) GTEST_SKIP() << "needs root and loop devices for a second volume";
  LoopVolume volume;
  ScratchDir dir;
  std::filesystem::create_directories(dir / "new.app/Contents");
  PosixFileSystem files;
  try {
    // rename cannot cross file systems and fails with EXDEV. move passes that error on and does
    // not fall back to copying.
    move(files, dir / "new.app", volume.mountPoint() + "/Vael.app");
    FAIL() << "a rename crossed volumes";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), ErrorDomain::posix);
    EXPECT_EQ(error.code(), EXDEV);
  }
  // The source is still whole and the volume holds only what ext4 put there, so no partial copy
  // was begun.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new.app/Contents"));
  EXPECT_EQ(namesIn(volume.mountPoint()), std::vector<std::string>{"lost+found"});
}

}  // namespace
}  // namespace vael::testing
