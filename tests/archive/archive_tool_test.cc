// vael-archive run as a process: archives it makes come back exactly, and
// hostile archives are refused without a byte written outside the destination.
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/archive/tree_fixture.h"
#include "tests/archive/zip_craft.h"
#include "tests/support/scratch_dir.h"
#include "tools/archive/apple_double.h"

namespace vael::test {
namespace {
namespace fs = std::filesystem;

// Every entry below `root` gets its own time, children first so that
// creating them does not move their parents' times afterwards.
void stampTimes(const std::string& root) {
  std::vector<std::string> paths;
  for (auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path().string());
  // In descending order a path comes before its own prefixes: "Contents/MacOS/Vael", then
  // "Contents/MacOS", then "Contents".
  std::sort(paths.rbegin(), paths.rend());
  long t = 1500000000;
  // `t` is advanced before it is used, so the first path gets 1500003671 and the next 1500007342.
  // Distinct whole seconds let a time restored to the wrong entry show up in describeTree.
  for (auto& p : paths) setTime(p, t += 3671);
  setTime(root, t + 1);
}

// Builds a small bundle out of things a round trip easily loses: empty files and directories,
// unusual modes, a hidden file, links, and attributes on files and directories.
void bundleTree(const std::string& app) {
  fs::create_directories(app + "/Contents/MacOS");
  fs::create_directories(app + "/Contents/Resources/Empty");
  fs::create_directories(app + "/Contents/Frameworks/Lib.framework/Versions/A");
  fs::create_directories(app + "/Contents/Locked");
  writeFile(app + "/Contents/MacOS/Vael", "#!/bin/sh\necho vael\n", 0755);
  writeFile(app + "/Contents/Info.plist", "<plist/>", 0644);
  writeFile(app + "/Contents/Resources/.hidden", "hidden", 0600);
  writeFile(app + "/Contents/Resources/empty", "", 0640);
  writeFile(app + "/Contents/Frameworks/Lib.framework/Versions/A/Lib", std::string(5000, 'L'), 0755);
  writeFile(app + "/Contents/Locked/readme", "read only", 0444);
  // Link targets are relative to the directory that holds the link. Lib therefore resolves in two
  // steps, through Versions/Current to Versions/A/Lib.
  fs::create_directory_symlink("A", app + "/Contents/Frameworks/Lib.framework/Versions/Current");
  fs::create_symlink("Versions/Current/Lib", app + "/Contents/Frameworks/Lib.framework/Lib");
  // Neither this target nor the next exists, so the tool has to store and restore a link as text
  // without following it.
  fs::create_symlink("/nonexistent/elsewhere", app + "/Contents/Resources/absolute");
  fs::create_symlink("missing", app + "/Contents/Resources/dangling");
  // Finder info is 32 bytes: eight characters and 24 zeros.
  setAttribute(app, "com.apple.FinderInfo", std::string("APPLvael") + std::string(24, '\0'));
  setAttribute(app + "/Contents", "folder", "yes");
  setAttribute(app + "/Contents/Info.plist", "com.apple.quarantine", "0081;vael");
  setAttribute(app + "/Contents/Locked/readme", "note", "set before the file became read-only");
  // The times are set before the two directories become read-only. The chmod calls that follow do
  // not alter modification times, and an ordinary user could no longer create files in Locked
  // after them.
  stampTimes(app);
  ::chmod((app + "/Contents/Locked").c_str(), 0555);
  ::chmod((app + "/Contents/Resources/Empty").c_str(), 0500);
}

void attributeTree(const std::string& app) {
  fs::create_directories(app + "/Contents");
  writeFile(app + "/Contents/file", "x");
  // Holds each byte value once, so a value cut at a NUL or altered in its high bytes would not
  // compare equal.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // ext4 keeps all of a file's attributes in one 4 KiB block.
  setAttribute(app + "/Contents/file", "com.apple.ResourceFork", binary);
  setAttribute(app + "/Contents/file", "long", std::string(1500, 'v'));
  // An attribute with an empty value must come back as present, not vanish.
  setAttribute(app + "/Contents/file", "empty", "");
  // Names grow from 2 to 14 bytes and values from 1 to 12, so records of many lengths follow one
  // another. The last slice is bytes 220 to 231, still inside `binary`.
  for (int i = 0; i < 12; ++i)
    setAttribute(app + "/Contents/file", "a" + std::to_string(i) + std::string(i, 'n'), binary.substr(i * 20, i + 1));
  setAttribute(app + "/Contents", "com.apple.FinderInfo", std::string(32, '\1'));
  stampTimes(app);
}

// Enough entries and bytes that the work is shared out among threads.
void largeTree(const std::string& app) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int d = 0; d < 8; ++d) {
    std::string dir = app + "/Contents/d" + std::to_string(d);
    fs::create_directories(dir);
    // Sizes run from 0 to 39 * 37 = 1443 bytes, and the letter differs by directory, so contents
    // swapped between directories are noticed.
    for (int f = 0; f < 40; ++f) writeFile(dir + "/f" + std::to_string(f), std::string(f * 37, char('a' + d)));
  }
  // 3 MiB of random bytes hardly compress, while the 4 MiB of zeros below compress to almost
  // nothing; the two take the packer to both extremes.
  std::string noise(3 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  writeFile(app + "/Contents/noise", noise, 0755);
  writeFile(app + "/Contents/zeros", std::string(4 << 20, '\0'));
  stampTimes(app);
}

struct RoundTrip {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  void (*build)(const std::string& app);
  bool keepParent;
};

// The fixture holds no state; each case makes its own scratch directory in the test body.
class ArchiveRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ArchiveRoundTrip, ExtractingGivesBackTheSameTree) {
  testing::ScratchDir s;
  const RoundTrip& c = GetParam();
  fs::create_directory(s / "src");
  c.build(s / "src/Vael.app");
  std::vector<std::string> create{"-c", "-k"};
  if (c.keepParent) create.push_back("--keepParent");
  create.insert(create.end(), {s / "src/Vael.app", s / "app.zip"});
  // A failed step ends the test here, because the comparison below means nothing without an
  // archive and an extracted tree.
  ToolResult made = runTool(create, s.path());
  ASSERT_EQ(made.status, 0) << made.output;
  ToolResult unpacked = runTool({"-x", "-k", s / "app.zip", s / "out"}, s.path());
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  // With the parent kept, `out` holds Vael.app as `src` does, so the bundle's own mode, time and
  // attributes are compared too. Without it, `out` stands for Vael.app itself, and describeTree
  // does not list its root.
  if (c.keepParent) {
    EXPECT_EQ(describeTree(s / "out"), describeTree(s / "src"));
  } else {
    EXPECT_EQ(describeTree(s / "out"), describeTree(s / "src/Vael.app"));
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, ArchiveRoundTrip,
                         ::testing::Values(RoundTrip{"BundleKeepingParent", bundleTree, true},
                                           RoundTrip{"BundleContents", bundleTree, false},
                                           RoundTrip{"Attributes", attributeTree, true},
                                           RoundTrip{"ManyEntries", largeTree, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A crafted archive and whether the refusal comes before any write.
struct Hostile {
  const char* name;
  // Receives the scratch directory so that a case can name absolute paths inside it, and writes
  // the archive to `zip`.
  std::function<void(const testing::ScratchDir&, const std::string& zip)> make;
  // False for faults that show only while data is being unpacked; such a case may leave something
  // in `dest`, but still nothing outside it.
  bool refusedBeforeWriting = true;
};

// The helpers below fill in the file type bits, so a case states just what matters to it.
// Directory names are passed with their trailing slash.
CraftedEntry file(const std::string& name, const std::string& data = "x", mode_t perm = 0644) {
  return {name, S_IFREG | perm, data, "", ""};
}
CraftedEntry link(const std::string& name, const std::string& target) {
  return {name, S_IFLNK | 0755, "", target, ""};
}
CraftedEntry dir(const std::string& name) { return {name, S_IFDIR | 0755, "", "", ""}; }

// The list is a function because the cases are built when the tests are registered, before a
// scratch directory exists. It runs inside the test, when paths such as `outside` are known.
std::function<void(const testing::ScratchDir&, const std::string&)> entries(
    std::function<std::vector<CraftedEntry>(const testing::ScratchDir&)> list) {
  return [list](const testing::ScratchDir& s, const std::string& zip) { writeZip(zip, list(s)); };
}

// Writes a well-formed archive first and then lets `patch` edit its bytes, for faults that live in
// the zip's own fields. Both arguments are captured by value because the returned function is
// called long after this one has returned.
std::function<void(const testing::ScratchDir&, const std::string&)> patched(
    std::vector<CraftedEntry> list, std::function<void(std::string&)> patch) {
  return [list, patch](const testing::ScratchDir&, const std::string& zip) {
    writeZip(zip, list);
    std::string bytes = readBytes(zip);
    patch(bytes);
    writeBytes(zip, bytes);
  };
}

class HostileArchive : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileArchive, IsRefusedAndNothingLandsOutsideTheDestination) {
  testing::ScratchDir s;
  // `dest` and `outside` are siblings, so a name like "../outside/up" resolved from `dest` would
  // land in a directory that exists, and the write would succeed if the tool tried it.
  fs::create_directory(s / "dest");
  fs::create_directory(s / "outside");
  GetParam().make(s, s / "hostile.zip");
  ToolResult r = runTool({"-x", "-k", s / "hostile.zip", s / "dest"}, s.path());
  EXPECT_NE(r.status, 0);
  // runTool also reports death by a signal as a nonzero status, so the tool's own message is
  // needed to tell a refusal from a crash.
  EXPECT_NE(r.output.find("vael-archive: "), std::string::npos) << r.output;
  EXPECT_TRUE(fs::is_empty(s / "outside"));
  // Lists the scratch directory itself to catch a file dropped beside `dest`. The file that
  // runTool captures output in is already gone by now.
  std::set<std::string> top;
  for (auto& e : fs::directory_iterator(s.path())) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"dest", "outside", "hostile.zip"}));
  if (GetParam().refusedBeforeWriting) {
    EXPECT_TRUE(fs::is_empty(s / "dest"));
  }
  // fs::exists follows the link, so a link left behind that leads to something real, such as
  // `outside`, fails here.
  for (auto& e : fs::recursive_directory_iterator(s / "dest"))
    if (e.is_symlink()) {
      EXPECT_FALSE(fs::exists(e.path())) << e.path() << " leads somewhere";
    }
}

// In the link cases the first entry is a link and a later entry goes through it or replaces it, so
// looking at each name alone would not reveal the escape. DotDotInside enters `a` and climbs two
// levels, one more than it descended. NulInName swaps eight bytes for eight, which leaves the
// lengths and offsets in the zip correct.
INSTANTIATE_TEST_SUITE_P(
    Archives, HostileArchive,
    ::testing::Values(
        Hostile{"AbsolutePath", entries([](auto& s) { return std::vector{file(s / "outside/abs")}; })},
        Hostile{"DotDot", entries([](auto&) { return std::vector{file("../outside/up")}; })},
        Hostile{"DotDotInside", entries([](auto&) { return std::vector{dir("a/"), file("a/../../outside/up")}; })},
        Hostile{"EntryThroughEarlierLink",
                entries([](auto& s) { return std::vector{link("a", s / "outside"), file("a/f")}; })},
        Hostile{"EntryThroughLinkedDirectory",
                entries([](auto& s) { return std::vector{dir("d/"), link("d/l", s / "outside"), file("d/l/f")}; })},
        Hostile{"FileOverLinkToOutside",
                entries([](auto& s) { return std::vector{link("b", s / "outside/victim"), file("b", "payload")}; })},
        Hostile{"DuplicateFile", entries([](auto&) { return std::vector{file("d", "1"), file("d", "2")}; })},
        Hostile{"DirectoryAndFileOfOneName", entries([](auto&) { return std::vector{dir("e/"), file("e")}; })},
        Hostile{"EntryInsideAFile", entries([](auto&) { return std::vector{file("f"), file("f/g")}; })},
        Hostile{"SetUserId", entries([](auto&) { return std::vector{file("s", "x", 04755)}; })},
        Hostile{"SetGroupId", entries([](auto&) { return std::vector{dir("ok/"), file("g", "x", 02755)}; })},
        Hostile{"NamesNothing", entries([](auto&) { return std::vector{file("x"), dir("./")}; })},
        Hostile{"Fifo", patched({file("ok"), file("p")}, [](std::string& z) { setStoredMode(z, "p", S_IFIFO | 0644); })},
        Hostile{"Device", patched({file("c")}, [](std::string& z) { setStoredMode(z, "c", S_IFCHR | 0644); })},
        Hostile{"NulInName", patched({file("ok"), file("nulXname")},
                                     [](std::string& z) { replaceAll(z, "nulXname", std::string("nul\0name", 8)); })},
        Hostile{"MalformedAttributes", entries([](auto&) {
                  // The first four bytes are the right magic number, so the refusal has to come
                  // from the length: nine bytes are too few for the header. The explicit 4 is
                  // needed because the literal starts with a NUL.
                  return std::vector{file("f"), file("__MACOSX/._f", std::string("\0\5\x16\7", 4) + "short")};
                })},
        Hostile{"NotAZip", [](auto&, const std::string& zip) { writeBytes(zip, std::string(100, 'z')); }},
        Hostile{"DataExceedsDeclaredSize",
                // Larger than the reader's buffer, so our own count must stop it.
                patched({file("first"), file("big", std::string(4 << 20, 'a'))},
                        [](std::string& z) { setDeclaredSize(z, "big", 1000); }),
                false},
        Hostile{"DataShorterThanDeclared",
                patched({file("small", std::string(1000, 'a'))}, [](std::string& z) { setDeclaredSize(z, "small", 5000); }),
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveTool, MissingArchiveFailsWithAMessage) {
  testing::ScratchDir s;
  ToolResult r = runTool({"-x", "-k", s / "missing.zip", s / "dest"}, s.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("missing.zip"), std::string::npos) << r.output;
}

// The paths are given relative to the working directory, since joining them to the scratch path
// would hide the leading dash from the tool.
TEST(ArchiveTool, PathsBeginningWithADashArePaths) {
  testing::ScratchDir s;
  fs::create_directories(s / "-src/Contents");
  writeFile(s / "-src/Contents/f", "content");
  ToolResult made = runTool({"-c", "-k", "-src", "-a.zip"}, s.path());
  ASSERT_EQ(made.status, 0) << made.output;
  ToolResult unpacked = runTool({"-x", "-k", "-a.zip", "-dest"}, s.path());
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  EXPECT_EQ(describeTree(s / "-dest"), describeTree(s / "-src"));
}

// The third member carries an attribute for the link `l`. Losing it is not an error: the status
// stays 0 and the output has a warning.
TEST(ArchiveTool, AttributesOfLinksAreDroppedWithAWarning) {
  testing::ScratchDir s;
  writeZip(s / "a.zip", {file("f"), link("l", "f"), file("__MACOSX/._l", encodeAppleDouble({{"note", "1"}}))});
  ToolResult r = runTool({"-x", "-k", s / "a.zip", s / "out"}, s.path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("warning"), std::string::npos) << r.output;
  // The link's line has two spaces where a mode would stand, as describeTree omits it. `f` shows
  // no attribute either, so the note was not set through the link on its target.
  EXPECT_EQ(describeTree(s / "out"), (std::map<std::string, std::string>{
                                         {"f", "file 0644 t=1700000000 \"x\""}, {"l", "link  t=1700000000 -> f"}}));
}

// The first call lacks "-k"; the second gives "--keepParent" while extracting. No a.zip exists
// here, so status 2 has to come from the arguments and not from opening the archive.
TEST(ArchiveTool, WrongCommandLineIsAUsageError) {
  testing::ScratchDir s;
  EXPECT_EQ(runTool({"-x", "a.zip", "dest"}, s.path()).status, 2);
  EXPECT_EQ(runTool({"-x", "-k", "--keepParent", "a.zip", "dest"}, s.path()).status, 2);
}

}  // namespace
}  // namespace vael::test
