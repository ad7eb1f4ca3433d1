// The declared size of an archive is checked against the destination's free
// space before anything is written; a small volume of our own makes the limit.
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <sys/statvfs.h>

#include "tests/archive/tree_fixture.h"
#include "tests/archive/zip_craft.h"
#include "tests/support/loop_volume.h"
#include "tests/support/scratch_dir.h"

namespace vael::test {
namespace {
namespace fs = std::filesystem;

// 64 MiB. This has to agree with what the tool itself keeps free, or the sizes computed below fall
// on the wrong side of its limit.
constexpr uint64_t kReserve = 64ull << 20;

class SmallVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::canMountVolumes()) GTEST_SKIP() << "mounting a loop volume needs root";
    try {
      volume_.emplace(160);
    } catch (const std::runtime_error&) {
      GTEST_SKIP() << "no loop volume could be mounted here";
    }
    mount_ = volume_->mountPoint();
  }
  // This runs even when SetUp skipped the test, and then `volume_` is empty.
  void TearDown() override {
    if (volume_) {
      EXPECT_NO_THROW(volume_->unmount());
    }
  }
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize; widening it first
  // makes the product 64-bit.
  uint64_t available() {
    struct statvfs vfs;
    EXPECT_EQ(::statvfs(mount_.c_str(), &vfs), 0);
    return uint64_t{vfs.f_bavail} * vfs.f_frsize;
  }

  testing::ScratchDir scratch_;
  std::optional<testing::LoopVolume> volume_;
  std::string mount_;
};

TEST_F(SmallVolume, DeclaredSizeBeyondFreeSpaceLessReserveIsRefusedBeforeWriting) {
  fs::create_directory(mount_ + "/dest");
  uint64_t limit = available() - kReserve;
  ASSERT_GT(limit, 8u << 20);
  std::string fits(limit - (4u << 20), '\0');
  writeZip(scratch_ / "fits.zip", {{"first", S_IFREG | 0644, "x", "", ""}, {"zeros", S_IFREG | 0644, fits, "", ""}});
  std::string bytes = readBytes(scratch_ / "fits.zip");
  // Only the declared size changes. The real data is still 4 MiB below the limit, so a refusal can
  // come only from the declaration.
  setDeclaredSize(bytes, "zeros", static_cast<uint32_t>(limit));  // with "first", one byte too many
  writeBytes(scratch_ / "too-big.zip", bytes);

  ToolResult refused = runTool({"-x", "-k", scratch_ / "too-big.zip", mount_ + "/dest"}, scratch_.path());
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("free space"), std::string::npos) << refused.output;
  // Even "first", a single byte that would have fitted, must not have been written.
  EXPECT_TRUE(fs::is_empty(mount_ + "/dest"));

  // The unpatched archive goes into the same destination, which shows that the volume had room and
  // that the check does not refuse too much.
  ToolResult extracted = runTool({"-x", "-k", scratch_ / "fits.zip", mount_ + "/dest"}, scratch_.path());
  EXPECT_EQ(extracted.status, 0) << extracted.output;
  EXPECT_EQ(fs::file_size(mount_ + "/dest/zeros"), fits.size());
}

TEST_F(SmallVolume, HugeDeclaredSizeIsRefused) {
  writeZip(scratch_ / "a.zip", {{"huge", S_IFREG | 0644, "tiny", "", ""}});
  std::string bytes = readBytes(scratch_ / "a.zip");
  // 0xF0000000 bytes are 3.75 GiB, declared for four bytes of real data.
  setDeclaredSize(bytes, "huge", 0xF0000000u);
  writeBytes(scratch_ / "a.zip", bytes);
  // Unlike the test above, `dest` is not created first, so only the absence of the file is
  // checked.
  ToolResult r = runTool({"-x", "-k", scratch_ / "a.zip", mount_ + "/dest"}, scratch_.path());
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(fs::exists(mount_ + "/dest/huge"));
}

}  // namespace
}  // namespace vael::test
