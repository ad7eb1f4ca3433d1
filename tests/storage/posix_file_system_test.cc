/*
 * Runs PosixFileSystem against real files in scratch directories, with no fault layer between. The
 * trees are built and inspected mostly with std::filesystem and direct system calls, so the
 * adapter is not checked against itself. The copy tests turn source and copy into comparable text
 * through describeTree and describeEntry. Two tests change state of the whole process, the umask
 * and HOME, and put it back for the tests that follow.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/posix_file_system.h"
#include "tests/storage/text_files.h"
#include "tests/support/scratch_dir.h"

namespace vael::testing {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time alike. Without AT_SYMLINK_NOFOLLOW the time would go to a
// link's target, and a dangling link would fail with ENOENT.
void setTimes(const std::string& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Linux allows attributes in the user namespace only on regular files and directories, so this is
// not for links. Flags of 0 create the attribute or replace it.
void setXattr(const std::string& path, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), "user.test", value.data(), value.size(), 0), 0) << path;
}

// What a copy must keep of one entry, as one comparable text.
std::string describeEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  // st_mode holds the file type as well as the permissions, so a link copied as a file would
  // differ. The number after the dot is the plain nanosecond count: 5 ns reads ".5".
  std::string text = std::to_string(st.st_mode) + " mtime " + std::to_string(st.st_mtim.tv_sec) +
                     "." + std::to_string(st.st_mtim.tv_nsec);
  // Stops here for links, because getxattr and readText would both follow them and a dangling one
  // has nothing to read.
  if (S_ISLNK(st.st_mode)) return text + " -> " + fs::read_symlink(path).string();
  char value[256];
  // A negative result, such as for a missing attribute, adds nothing to the text. Values must fit
  // into 256 bytes to be seen.
  ssize_t n = ::getxattr(path.c_str(), "user.test", value, sizeof value);
  if (n >= 0) text += " xattr " + std::string(value, static_cast<size_t>(n));
  // A hash keeps the content, 3 MiB in one test, out of the failure message.
  if (S_ISREG(st.st_mode)) text += " content " + std::to_string(std::hash<std::string>()(readText(path)));
  return text;
}

std::map<std::string, std::string> describeTree(const std::string& root) {
  // The iterator does not yield the root itself, so it is entered as ".". The other keys are
  // relative to the root, which lets two trees in different places compare equal.
  std::map<std::string, std::string> tree{{".", describeEntry(root)}};
  for (const auto& e : fs::recursive_directory_iterator(root))
    tree[e.path().lexically_relative(root).string()] = describeEntry(e.path().string());
  return tree;
}

TEST(CopyTree, KeepsLinksModesTimesAndAttributes) {
  ScratchDir dir;
  const std::string from = dir / "App.app";
  fs::create_directories(from + "/Contents/MacOS");
  fs::create_directories(from + "/Contents/Resources/.hidden-dir");
  writeText(from + "/Contents/Info.plist", "plist");
  // 3 MiB, so a copy that stops after a smaller first chunk is noticed.
  writeText(from + "/Contents/MacOS/app", std::string(3 << 20, 'b'));
  writeText(from + "/Contents/Resources/.hidden-dir/.hidden", "");
  // One relative link and one to a target that does not exist: both must be copied as links, with
  // their text unchanged.
  fs::create_symlink("MacOS/app", from + "/Contents/link");
  fs::create_symlink("/nonexistent/target", from + "/Contents/dangling");
  ::chmod((from + "/Contents/MacOS/app").c_str(), 04751);
  // The file has the mode 04751 by now, setuid bit included. Writing to a file can clear that bit,
  // so a copy has to set the mode after the content.
  setXattr(from + "/Contents/MacOS/app", "signed");
  // Must come before the directory becomes read-only, since setting a user attribute needs write
  // permission for anyone but root.
  setXattr(from + "/Contents/Resources", "dir attribute");
  // A read-only directory: the copy must fill it before it takes that mode.
  ::chmod((from + "/Contents/Resources").c_str(), 0555);
  // Gives each of the ten entries its own time, from 1600000789 s and 123456789 ns up to
  // 1600000798 s and 123456798 ns, so mixed-up times show. This runs last because creating an
  // entry changes the time of its directory.
  long ns = 123456789;
  for (const char* p : {"/Contents/Info.plist", "/Contents/MacOS/app", "/Contents/link",
                        "/Contents/dangling", "/Contents/Resources/.hidden-dir/.hidden",
                        "/Contents/Resources/.hidden-dir", "/Contents/Resources", "/Contents/MacOS",
                        "/Contents", ""})
  {
    setTimes(from + p, 1600000000 + ns % 1000, ns);
    ++ns;
  }

  PosixFileSystem files;
  files.copyTree(from, dir / "copy.app");
  const auto original = describeTree(from);
  // The root and nine entries below it; this keeps the comparison from passing on trees that were
  // only partly listed.
  EXPECT_EQ(original.size(), 10u);
  EXPECT_EQ(describeTree(dir / "copy.app"), original);
}

TEST(CopyTree, CopiesASingleFileOrLink) {
  ScratchDir dir;
  writeText(dir / "file", "content");
  setTimes(dir / "file", 1500000000, 5);
  fs::create_symlink("file", dir / "link");
  PosixFileSystem files;
  files.copyTree(dir / "file", dir / "file-copy");
  files.copyTree(dir / "link", dir / "link-copy");
  EXPECT_EQ(describeEntry(dir / "file-copy"), describeEntry(dir / "file"));
  // The link's text is copied, not the content it leads to.
  EXPECT_EQ(fs::read_symlink(dir / "link-copy"), "file");
}

TEST(CopyTree, RefusesAnExistingDestinationAndSpecialFiles) {
  ScratchDir dir;
  fs::create_directories(dir / "a/sub");
  fs::create_directories(dir / "existing");
  PosixFileSystem files;
  // The copy does not merge into an existing directory, and the next check shows that sub was not
  // put there.
  EXPECT_THROW(files.copyTree(dir / "a", dir / "existing"), PlatformError);
  EXPECT_TRUE(fs::is_empty(dir / "existing"));
  // A FIFO is refused before it is opened; opening it would block.
  ASSERT_EQ(::mkfifo((dir / "a/sub/fifo").c_str(), 0600), 0);
  try {
    files.copyTree(dir / "a", dir / "b");
    FAIL() << "copied a FIFO";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), ENOTSUP);
    // The message names the nested entry that stopped the copy, not just the root that was passed
    // in.
    EXPECT_NE(error.message().find(dir / "a/sub/fifo"), std::string::npos) << error.message();
  }
  EXPECT_THROW(files.copyTree(dir / "missing", dir / "c"), PlatformError);
}

TEST(Walk, YieldsEveryEntryWithoutFollowingLinks) {
  ScratchDir dir;
  fs::create_directories(dir / "root/.hidden/deeper");
  fs::create_directories(dir / "outside");
  writeText(dir / "root/.hidden/deeper/file", "x");
  writeText(dir / "outside/not-ours", "x");
  // Leads out of the tree; a walk that followed it would also yield not-ours.
  fs::create_symlink(dir / "outside", dir / "root/link-to-dir");
  PosixFileSystem files;
  auto walk = files.walk(dir / "root");
  ASSERT_TRUE(walk);
  std::vector<std::string> seen;
  while (auto path = walk->next()) seen.push_back(*path);
  // A directory comes before what it holds.
  EXPECT_EQ(seen.size(), 4u);
  // Has to run before the sort below, which destroys the order of the walk.
  EXPECT_LT(std::find(seen.begin(), seen.end(), dir / "root/.hidden") - seen.begin(),
            std::find(seen.begin(), seen.end(), dir / "root/.hidden/deeper/file") - seen.begin());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{dir / "root/.hidden", dir / "root/.hidden/deeper",
                                            dir / "root/.hidden/deeper/file",
                                            dir / "root/link-to-dir"}));
  // A root that is missing or is not a directory gives a null walk, not an exception.
  EXPECT_EQ(files.walk(dir / "missing"), nullptr);
  EXPECT_EQ(files.walk(dir / "outside/not-ours"), nullptr);
}

TEST(Directories, CreateListAndRemove) {
  ScratchDir dir;
  PosixFileSystem files;
  // A plain mkdir under this umask would turn 0750 into 0700, so the check below fails unless the
  // mode is enforced.
  const mode_t old = ::umask(077);
  files.createDirectory(dir / "workspace", 0750);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "workspace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the mode given, whatever the umask";
  EXPECT_THROW(files.createDirectory(dir / "workspace", 0700), PlatformError);
  EXPECT_THROW(files.createDirectory(dir / "missing/child", std::nullopt), PlatformError);

  writeText(dir / "workspace/.hidden", "h");
  fs::create_directories(dir / "workspace/new.app/Contents");
  fs::create_directories(dir / "keep");
  writeText(dir / "keep/file", "kept");
  // Points out of the tree that is removed below, so following it would delete keep/file.
  fs::create_symlink(dir / "keep", dir / "workspace/new.app/link");
  auto listed = files.listDirectory(dir / "workspace");
  std::sort(listed.begin(), listed.end());
  // Full paths, hidden names included, and one level only: Contents and link inside new.app are
  // not listed.
  EXPECT_EQ(listed, (std::vector<std::string>{dir / "workspace/.hidden", dir / "workspace/new.app"}));

  files.removeTree(dir / "workspace");
  EXPECT_FALSE(fs::exists(dir / "workspace"));
  EXPECT_EQ(readText(dir / "keep/file"), "kept") << "a link is removed, never followed";
  EXPECT_THROW(files.removeTree(dir / "workspace"), PlatformError);
}

TEST(Paths, ResolveLinksOfTheExistingPart) {
  ScratchDir dir;
  // The scratch path may itself contain links, so the expected paths start from its canonical
  // form.
  const std::string real = fs::canonical(dir.path()).string();
  fs::create_directories(dir / "real/inner");
  fs::create_symlink(dir / "real", dir / "link");
  PosixFileSystem files;
  EXPECT_EQ(files.resolveLinks(dir / "link/inner"), real + "/real/inner");
  // Only link and what precedes it exist. The link is resolved, and missing/Vael.app is appended
  // as it stands.
  EXPECT_EQ(files.resolveLinks(dir / "link/missing/Vael.app"), real + "/real/missing/Vael.app");
  EXPECT_EQ(files.resolveLinks(dir / "real"), real + "/real");
}

TEST(Paths, HomeFromEnvironmentElsePasswordDatabase) {
  PosixFileSystem files;
  const char* saved = std::getenv("HOME");
  // Copied because the pointer from getenv may become invalid once setenv runs.
  const std::string original = saved ? saved : "";
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(files.homeDirectory(), "/somewhere/else");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset; the check after unsetenv expects the same directory.
  const std::string fromDatabase = files.homeDirectory();
  ::unsetenv("HOME");
  EXPECT_EQ(files.homeDirectory(), fromDatabase);
  // If HOME was unset at the start, the unsetenv above has already restored that.
  if (saved) ::setenv("HOME", original.c_str(), 1);
  EXPECT_FALSE(fromDatabase.empty());
  EXPECT_NE(fromDatabase, "/somewhere/else");
}

TEST(Files, AtomicWriteAndRead) {
  ScratchDir dir;
  PosixFileSystem files;
  // The explicit length keeps the NUL byte; built from the literal alone, the string would end at
  // "a".
  files.writeFileAtomically(dir / "f", std::string("a\0b", 3));
  EXPECT_EQ(files.readFile(dir / "f"), std::string("a\0b", 3));
  try {
    files.writeFileAtomically(dir / "missing/f", "x");
    FAIL() << "wrote into a missing directory";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), ENOENT);
    // rfind with position 0 tests for a prefix. The prefix stops before the file name, so the name
    // actually opened is left free.
    EXPECT_EQ(error.message().rfind("open " + dir.path() + "/missing/", 0), 0u) << error.message();
  }
  EXPECT_THROW(files.readFile(dir / "missing"), PlatformError);
}

TEST(Volumes, CapacityAndIdentityOfTheScratchVolume) {
  ScratchDir dir;
  PosixFileSystem files;
  auto volume = files.volumeAttributes(dir.path());
  EXPECT_EQ(volume.readOnly, false);
  // Another spelling of the same directory must give the same volume identity.
  EXPECT_EQ(volume.identity, files.volumeAttributes(dir / ".").identity);
  // An absent capacity becomes 0 and fails the check too.
  EXPECT_GT(files.availableCapacity(dir.path()).value_or(0), 0u);
  EXPECT_THROW(files.availableCapacity(dir / "missing"), PlatformError);
}

}  // namespace
}  // namespace vael::testing
