/*
 * Checks what volumeID returns or throws for a path, first with attributes made up in memory or a
 * forced error, then on real ext4 volumes mounted through loop devices. The tests go through
 * outcome(), which turns an identity or a failure into one string to compare. The mounted cases
 * share a fixture that skips them where volumes cannot be mounted.
 */
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/posix_file_system.h"
#include "records/failure.h"
#include "storage/storage.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/loop_volume.h"

namespace vael::testing {
namespace {

// Results and both kinds of error share one string space, so a test that expects an identity fails
// with the error's text instead of an exception. Exceptions of other types still reach the test
// framework.
std::string outcome(FileSystem& files, const std::string& path) {
  try {
    return volumeID(files, path);
  } catch (const Failure& failure) {
    return failure.code();
  } catch (const PlatformError& error) {
    return "posix " + std::to_string(error.code());
  }
}

// "ef53-" then the two f_fsid words as 8 hex digits each.
bool isExt4Identity(const std::string& id) {
  // 5 characters of prefix, 8 digits, a dash and 8 digits make 22, which puts the dash at index
  // 13. The size is tested first so that reading id[13] stays in range.
  if (id.size() != 22 || id.rfind("ef53-", 0) != 0 || id[13] != '-') return false;
  for (size_t i = 5; i < id.size(); ++i)
    if (i != 13 && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  return true;
}

// A file system whose volume reports chosen attributes.
class ReportedVolume : public PosixFileSystem {
 public:
  explicit ReportedVolume(VolumeAttributes v) : volume(std::move(v)) {}
  VolumeAttributes volumeAttributes(const std::string&) override { return volume; }
  VolumeAttributes volume;
};

TEST(VolumeID, TakesIdentityOnlyFromAWritableVolume) {
  struct Case {
    const char* identity;  // null: none reported
    int readOnly;          // -1: not known
    std::string expected;
  };
  const Case cases[] = {
      {"ef53-1-2", 0, "ef53-1-2"},
      {"ef53-1-2", -1, "ef53-1-2"},  // unknown counts as writable
      {"ef53-1-2", 1, "volume-unavailable"},
      {nullptr, 0, "volume-unavailable"},
      {"", 0, "volume-unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    VolumeAttributes volume;
    if (c.identity) volume.identity = c.identity;
    // With -1 the field keeps the state VolumeAttributes gives it; 0 stores false and 1 stores
    // true.
    if (c.readOnly >= 0) volume.readOnly = c.readOnly == 1;
    ReportedVolume files(volume);
    EXPECT_EQ(outcome(files, "/"), c.expected);
  }
}

TEST(VolumeID, PassesOnAnUnreadableVolume) {
  PosixFileSystem disk;
  FaultyFileSystem files(disk);
  // No path is given, so the fault matches whatever path volumeID asks about. EIO is 5 on Linux,
  // hence "posix 5".
  files.fail({.call = FsCall::volumeAttributes, .error = EIO});
  EXPECT_EQ(outcome(files, "/tmp"), "posix 5");
  // This goes to the real disk without a fault: the missing path gives ENOENT, which is 2.
  EXPECT_EQ(outcome(disk, "/nonexistent/vael"), "posix 2");
}

class VolumeIDOnVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no LoopVolume is constructed where its
    // commands would fail.
    if (!canMountVolumes()) GTEST_SKIP() << "needs root and loop devices to mount volumes";
  }
  PosixFileSystem files;
};

TEST_F(VolumeIDOnVolumes, NamesTheVolumeNotThePath) {
  LoopVolume volume;
  std::filesystem::create_directories(volume.mountPoint() + "/Applications/Vael.app");
  const std::string id = outcome(files, volume.mountPoint());
  EXPECT_TRUE(isExt4Identity(id)) << id;
  EXPECT_EQ(outcome(files, volume.mountPoint() + "/Applications/Vael.app"), id);
  EXPECT_NE(outcome(files, "/tmp"), id);
}

TEST_F(VolumeIDOnVolumes, ReadOnlyVolumeIsUnavailable) {
  LoopVolume volume;
  const std::string id = outcome(files, volume.mountPoint());
  volume.remount(true);
  EXPECT_EQ(outcome(files, volume.mountPoint()), "volume-unavailable");
  volume.remount(false);
  EXPECT_EQ(outcome(files, volume.mountPoint()), id);
}

TEST_F(VolumeIDOnVolumes, SameVolumeKeepsItsIdentityAcrossMounts) {
  LoopVolume volume;
  const std::string id = outcome(files, volume.mountPoint());
  const std::string firstDevice = volume.device();
  volume.unmount();
  // The directory remains after the unmount, so the path now resolves to the file system that
  // holds the scratch directory.
  EXPECT_NE(outcome(files, volume.mountPoint()), id) << "the bare mount point is another volume";
  volume.mountOnNewDevice();
  // On the same device the last check would not show that the identity is independent of the
  // device.
  ASSERT_NE(volume.device(), firstDevice);
  EXPECT_EQ(outcome(files, volume.mountPoint()), id);
}

TEST_F(VolumeIDOnVolumes, DifferentVolumesDiffer) {
  LoopVolume first;
  LoopVolume second;
  // Each image is formatted separately. Two equal error strings would also fail this check, so it
  // cannot pass when both lookups fail alike.
  EXPECT_NE(outcome(files, first.mountPoint()), outcome(files, second.mountPoint()));
}

}  // namespace
}  // namespace vael::testing
