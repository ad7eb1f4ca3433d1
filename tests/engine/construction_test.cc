/*
 * Checks what the installer accepts when it is built on a transaction folder, which holds
 * request.json and, once an update has begun, state.json. Construction applies the request's
 * rules, works out the workspace beside the target, and either loads the journal or makes a first
 * one in memory, without writing state.json. constructionError turns the outcome into a short
 * string, empty on success, so that one table can hold good and bad input.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "records/phases.h"
#include "platform/error.h"
#include "records/failure.h"
#include "tests/engine/world.h"

namespace vael::testing {
namespace {

// "platform" stands for any read or decoding error.
std::string constructionError(World& w) {
  const std::string failure = failureOf([&] { w.installer(); });
  // Looks for the prefix only at the very start. The detail after it is dropped, while a Failure
  // keeps its code for an exact comparison.
  return failure.rfind("platform: ", 0) == 0 ? "platform" : failure;
}

void writeRequestWith(World& w, const std::string& target, const std::string& bundleID,
                      const std::vector<std::string>& arguments) {
  w.writeFile(w.directory + "/request.json",
              encodeRequest({target, w.archive, "2.0", bundleID, arguments, "/a"}));
}

TEST(Construction, AppliesEveryRequestRule) {
  struct Case {
    const char* name;
    std::string targetSuffix;
    std::string bundleID;
    std::vector<std::string> arguments;
    std::string expected;
  };
  // Extension and identifier are compared with their letter case. A link in the path is refused,
  // while x/.. is folded away. One foreign argument refuses the list even beside a valid one, and
  // --fresh-start= may have an empty value.
  const Case cases[] = {
      {"valid", "/Applications/Vael.app", "com.tallowbright.vael", {}, ""},
      {"nightly", "/Applications/Vael.app", "com.tallowbright.vael.nightly", {}, ""},
      {"capital extension", "/Applications/Vael.APP", "com.tallowbright.vael", {}, "invalid-request"},
      {"linked folder", "/Linked/Vael.app", "com.tallowbright.vael", {}, "invalid-request"},
      {"dots are standardized", "/Applications/x/../Vael.app", "com.tallowbright.vael", {}, ""},
      {"beta identifier", "/Applications/Vael.app", "com.tallowbright.vael.beta", {}, "invalid-request"},
      {"identifier case", "/Applications/Vael.app", "com.tallowbright.Vael", {}, "invalid-request"},
      {"foreign argument", "/Applications/Vael.app", "com.tallowbright.vael", {"--fresh-start=1", "--verbose"}, "invalid-request"},
      {"empty fresh start", "/Applications/Vael.app", "com.tallowbright.vael", {"--fresh-start="}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::filesystem::create_directory_symlink(w.root + "/Applications", w.root + "/Linked");
    writeRequestWith(w, w.root + c.targetSuffix, c.bundleID, c.arguments);
    EXPECT_EQ(constructionError(w), c.expected);
    EXPECT_FALSE(w.exists(w.directory + "/state.json"));
  }
}

TEST(Construction, RefusesATransactionReachedThroughALink) {
  World w;
  // The link leads to a valid transaction, so the path itself is the reason for the refusal.
  std::filesystem::create_directory_symlink(w.directory, w.root + "/txn-link");
  EXPECT_THROW(Installer(w.services, w.root + "/txn-link"), Failure);
}

TEST(Construction, BuildsTheInitialJournalInMemoryOnly) {
  World w;
  Installer installer = w.installer();
  EXPECT_EQ(installer.state().phase, "preparing");
  EXPECT_EQ(installer.state().workspace, w.root + "/Applications/.vael-update-txn-7f3c");
  EXPECT_EQ(installer.state().volume, "");
  EXPECT_FALSE(installer.state().relaunch);
  EXPECT_EQ(installer.staged(), installer.state().workspace + "/new.app");
  EXPECT_FALSE(installer.lastStatus());
  EXPECT_FALSE(w.exists(w.directory + "/state.json"));
}

TEST(Construction, ChecksTheJournalItLoads) {
  struct Case {
    const char* name;
    std::string workspace;
    std::string expected;
  };
  const std::string apps = "/Applications/";
  const Case cases[] = {
      {"as computed", apps + ".vael-update-txn-7f3c", ""},
      {"another folder", "/Other/.vael-update-txn-7f3c", "invalid-request"},
      {"another suffix", apps + ".vael-update-other", "invalid-request"},
      {"not standardized", apps + "./.vael-update-txn-7f3c", "invalid-request"},
      {"relative", "Applications/.vael-update-txn-7f3c", "invalid-request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    State s;
    s.phase = "armed";
    // The root goes only in front of paths that start with a slash, so the "relative" case stays
    // relative. confirm deletes the workspace, so a journal that names another folder must be
    // refused.
    s.workspace = (c.workspace[0] == '/' ? w.root : "") + c.workspace;
    w.writeFile(w.directory + "/state.json", encodeState(s));
    EXPECT_EQ(constructionError(w), c.expected);
  }
  World w;
  // A cut-off journal is an error. Taken for a missing one, it would start the update again at
  // "preparing" and lose what was already done.
  w.writeFile(w.directory + "/state.json", "{\"phase\":");
  EXPECT_EQ(constructionError(w), "platform");
  w.writeFile(w.directory + "/request.json", "[]");
  EXPECT_EQ(constructionError(w), "platform");
}

TEST(Construction, TwoTransactionsGetTwoWorkspaces) {
  World w;
  std::filesystem::create_directory(w.root + "/txn-other");
  // Both transactions share one request, so only the folder's name can tell their workspaces
  // apart.
  std::filesystem::copy_file(w.directory + "/request.json", w.root + "/txn-other/request.json");
  EXPECT_NE(w.installer().workspace(), Installer(w.services, w.root + "/txn-other").workspace());
}

}  // namespace
}  // namespace vael::testing
