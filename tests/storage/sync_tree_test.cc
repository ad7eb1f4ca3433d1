/*
 * Checks that syncTree flushes the regular files of a tree and touches neither links, directories
 * nor FIFOs. The fixture builds one tree with all these kinds and lists the files that should be
 * flushed. FaultyFileSystem records the calls for comparison with that list, or fails one so that
 * the reported error can be checked. The last test uses the real adapter alone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/posix_file_system.h"
#include "records/failure.h"
#include "storage/storage.h"
#include "tests/storage/text_files.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/scratch_dir.h"

namespace vael::testing {
namespace {

// Makes the comparisons independent of the order in which the walk yields entries. It takes a
// copy, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A bundle-like tree with hidden entries, links to a file, a directory and a
// FIFO, and a FIFO of its own. Opening either FIFO read-only would block
// forever, so a syncTree that opens one hangs this test.
class SyncTree : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "App.app/Contents/MacOS");
    fs::create_directories(dir / "App.app/Contents/.hidden-dir");
    fs::create_directories(dir / "outside");
    writeText(dir / "App.app/Contents/Info.plist", "plist");
    writeText(dir / "App.app/Contents/MacOS/app", "binary");
    writeText(dir / "App.app/Contents/.hidden-dir/.hidden", "h");
    // Reachable from the tree only through link-to-dir, so a flush of this file would reveal a
    // followed link.
    writeText(dir / "outside/file", "not ours");
    ASSERT_EQ(::mkfifo((dir / "outside/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "App.app/Contents/fifo").c_str(), 0600), 0);
    fs::create_symlink("Info.plist", dir / "App.app/Contents/link-to-file");
    fs::create_symlink(dir / "outside/fifo", dir / "App.app/Contents/link-to-fifo");
    fs::create_symlink(dir / "outside", dir / "App.app/Contents/link-to-dir");
    root = dir / "App.app";
    // Just three paths: link-to-file is not one of them, although its target is a regular file.
    regularFiles = sorted({root + "/Contents/Info.plist", root + "/Contents/MacOS/app",
                           root + "/Contents/.hidden-dir/.hidden"});
  }

  ScratchDir dir;
  std::string root;
  std::vector<std::string> regularFiles;
  // Must be declared before files, which is constructed from it.
  PosixFileSystem disk;
  FaultyFileSystem files{disk};
};

TEST_F(SyncTree, FlushesEveryRegularFileAndOpensNothingElse) {
  syncTree(files, root);
  // Opening a link would add its path here, and opening a directory would do the same. The two
  // checks after it show one fsync and one close per file.
  EXPECT_EQ(sorted(files.paths(FsCall::openReadOnly)), regularFiles);
  EXPECT_EQ(sorted(files.paths(FsCall::fsync)), regularFiles);
  EXPECT_EQ(sorted(files.paths(FsCall::close)), regularFiles);
  // syncTree leaves the stronger flush out, unlike durable and move.
  EXPECT_TRUE(files.paths(FsCall::fullFlush).empty());
}

TEST_F(SyncTree, EmptyTreeFlushesNothing) {
  std::filesystem::create_directory(dir / "empty");
  syncTree(files, dir / "empty");
  EXPECT_TRUE(files.paths(FsCall::openReadOnly).empty());
}

TEST_F(SyncTree, ReportsTheFirstFailure) {
  struct Case {
    const char* name;
    FsFault fault;
    std::string expected;  // a failure code, or "posix N" for a platform error
  };
  // A failed walk or open becomes "filesystem-error" and a failed fsync "journal-sync". An error
  // from reading attributes passes through as the platform error it was; EACCES is 13 on Linux.
  const Case cases[] = {
      {"walk cannot start", {.call = FsCall::walk}, "filesystem-error"},
      {"file cannot be opened", {.call = FsCall::openReadOnly, .path = "MacOS/app"},
       "filesystem-error"},
      {"fsync fails", {.call = FsCall::fsync, .path = "Info.plist"}, "journal-sync"},
      {"attributes unreadable", {.call = FsCall::attributes, .path = "MacOS", .error = EACCES},
       "posix 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new wrapper for each row, so that neither the fault nor the recorded calls carry over.
    FaultyFileSystem faulty(disk);
    faulty.fail(c.fault);
    // Differs from every expected value, so a syncTree that throws nothing fails the row.
    std::string got = "none";
    try {
      syncTree(faulty, root);
    } catch (const Failure& failure) {
      got = failure.code();
    } catch (const PlatformError& error) {
      got = "posix " + std::to_string(error.code());
    }
    EXPECT_EQ(got, c.expected);
    // The recorded opens include the failed one, so it is subtracted where the fault is an open:
    // if two files opened and the third attempt failed, 3 - 1 = 2 closes are due.
    EXPECT_EQ(faulty.paths(FsCall::close).size(),
              faulty.paths(FsCall::openReadOnly).size() - (c.fault.call == FsCall::openReadOnly))
        << "every descriptor opened is closed";
  }
}

TEST_F(SyncTree, MissingRootIsAFilesystemError) {
  try {
    // The real adapter gives a null walk for a missing root, and syncTree has to turn that into a
    // Failure instead of treating it as an empty tree.
    syncTree(disk, dir / "missing");
    FAIL() << "walked a missing tree";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), "filesystem-error");
  }
}

}  // namespace
}  // namespace vael::testing
