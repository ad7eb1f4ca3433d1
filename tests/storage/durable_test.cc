/*
 * Checks durable on a real directory, behind a FaultyFileSystem that fails chosen calls, and
 * against real system call failures made by strace or a full volume. Each failure test compares
 * three things: how durable ended, what state.json then holds, and that no temporary name is left
 * over. The content is wholly old or wholly new, and the rename divides the two: a failure before
 * it leaves "old", one after it leaves "new". The strace test runs durable in a separate probe
 * process and reads the result from its output.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/posix_file_system.h"
#include "records/failure.h"
#include "storage/storage.h"
#include "tests/storage/text_files.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/loop_volume.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell.h"

namespace vael::testing {
namespace {

// What durable ended with: "" for success, a failure code, or "posix N".
std::string outcome(FileSystem& files, const std::string& data, const std::string& path) {
  // An exception of another type is not caught here and fails the test that called.
  try {
    durable(files, data, path);
    return "";
  } catch (const Failure& failure) {
    return failure.code();
  } catch (const PlatformError& error) {
    return "posix " + std::to_string(error.code());
  }
}

TEST(Durable, ReplacesTheWholeContent) {
  struct Case {
    const char* name;
    const char* before;  // null: no file yet
    std::string data;
  };
  // The shorter row catches an overwrite in place, which would leave the tail of the long old text
  // behind the new one.
  const Case cases[] = {
      {"new file", nullptr, "fresh content"},
      {"shorter content", "a much longer old content than the new one", "short"},
      {"empty content", "old", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "state.json";
    if (c.before) writeText(path, c.before);
    PosixFileSystem files;
    durable(files, c.data, path);
    EXPECT_EQ(readText(path), c.data);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"})
        << "no temporary file stays behind";
  }
}

// Every way a step can fail, injected below durable: what it throws and which
// content the file holds afterwards.
TEST(Durable, ReportsEachFailedStep) {
  struct Case {
    const char* name;
    FsFault fault;
    std::string expected;
    std::string content;
  };
  // With nth = 2 the fault skips the call on the file and hits the one on its directory. ENOSPC is
  // 28 on Linux. A failed full flush expects "", so durable treats it as success once fsync has
  // worked.
  const Case cases[] = {
      {"write fails", {.call = FsCall::writeFileAtomically, .error = ENOSPC}, "posix 28", "old"},
      {"temporary file's flush fails",
       {.call = FsCall::writeFileAtomically, .asFlush = true}, "journal-sync", "old"},
      {"reopen fails", {.call = FsCall::openReadOnly, .path = "state.json"}, "journal-write", "new"},
      {"fsync fails", {.call = FsCall::fsync, .path = "state.json"}, "journal-sync", "new"},
      {"full flush fails", {.call = FsCall::fullFlush}, "", "new"},
      {"directory cannot be opened", {.call = FsCall::openReadOnly, .nth = 2}, "journal-sync", "new"},
      {"directory fsync fails", {.call = FsCall::fsync, .nth = 2}, "journal-sync", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "state.json";
    writeText(path, "old");
    PosixFileSystem disk;
    FaultyFileSystem files(disk);
    files.fail(c.fault);
    EXPECT_EQ(outcome(files, "new", path), c.expected);
    EXPECT_EQ(readText(path), c.content);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
    // A failed open yields no descriptor and needs no close. When the directory cannot be opened,
    // only the reopened file counts, so one close is expected.
    int opened = 0;
    for (const auto& call : files.history())
      if (call.call == FsCall::openReadOnly && !call.failed) ++opened;
    EXPECT_EQ(files.paths(FsCall::close).size(), static_cast<size_t>(opened))
        << "every descriptor is closed";
  }
}

TEST(Durable, FlushesFileThenDirectory) {
  ScratchDir dir;
  const std::string path = dir / "state.json";
  PosixFileSystem disk;
  FaultyFileSystem files(disk);
  durable(files, "data", path);
  // The paths come in call order, so this pins the file before its directory. The temporary file's
  // own flush happens inside writeFileAtomically, below this layer, and is not listed.
  EXPECT_EQ(files.paths(FsCall::fsync), (std::vector<std::string>{path, dir.path()}));
  // Only the file gets the full flush; for the directory a plain fsync is enough here.
  EXPECT_EQ(files.paths(FsCall::fullFlush), std::vector<std::string>{path});
}

// The real adapter under strace fault injection: the program below runs
// durable once, and strace fails its N-th write or fsync.
class DurableUnderStrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Traces a trivial command as a trial, because a container or kernel setting can forbid
    // tracing even where strace is installed.
    if (shell("strace -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "strace cannot trace here";
  }
  // Returns what the probe prints; the trace itself goes to /dev/null. The path enters the shell
  // line unquoted, so it must hold no spaces or shell characters.
  std::string run(const std::string& inject, const std::string& path) {
    std::string output;
    shell("strace -f -o /dev/null -e trace=write,fsync -e inject=" + inject + " " +
              VAEL_DURABLE_PROBE + " " + path + " new",
          &output);
    return output;
  }
};

TEST_F(DurableUnderStrace, RealFailuresKeepOldOrNewContent) {
  // The expected text is the probe's output. Write 1 carries the new content to the temporary
  // file, and the probe prints its result in a later write, so when=1 leaves that output intact.
  // EIO is 5 on Linux.
  struct Case {
    std::string inject;
    std::string expected;
    std::string content;
  };
  // fsync 1 flushes the temporary file, 2 the renamed file, 3 the directory.
  const Case cases[] = {
      {"write:error=ENOSPC:when=1", "posix 28", "old"},
      {"write:error=EIO:when=1", "posix 5", "old"},
      {"fsync:error=EIO:when=1", "journal-sync", "old"},
      {"fsync:error=EIO:when=2", "journal-sync", "new"},
      {"fsync:error=EIO:when=3", "journal-sync", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inject);
    ScratchDir dir;
    const std::string path = dir / "state.json";
    writeText(path, "old");
    EXPECT_EQ(run(c.inject, path), c.expected);
    EXPECT_EQ(readText(path), c.content);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(DurableOnVolume, FullVolumeKeepsTheOldContent) {
  if (!canMountVolumes()) GTEST_SKIP() << "needs root and loop devices to mount a small volume";
  // Small, so that filling it is quick.
  LoopVolume volume(8);
  const std::string path = volume.mountPoint() + "/state.json";
  // Must be written before the filler takes the remaining blocks.
  writeText(path, "old");
  {
    // Fill every block, reserved ones too (we are root).
    const int fd = ::open((volume.mountPoint() + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Writes 64 KiB at a time until write returns 0 or an error; a short write near the end just
    // leads to another attempt.
    const std::string block(1 << 16, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::fsync(fd);
    ::close(fd);
  }
  PosixFileSystem files;
  // The new content is 65536 bytes, so a few bytes left free could not hold it and the write has
  // to fail with ENOSPC.
  EXPECT_EQ(outcome(files, std::string(1 << 16, 'n'), path), "posix 28");
  EXPECT_EQ(readText(path), "old");
  // ext4 creates lost+found itself; any further name would be a leftover temporary file.
  EXPECT_EQ(namesIn(volume.mountPoint()),
            (std::vector<std::string>{"filler", "lost+found", "state.json"}));
}

}  // namespace
}  // namespace vael::testing
