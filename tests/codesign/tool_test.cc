// The vael-codesign program, run as a user would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/scratch_dir.h"
#include "tests/support/signed_bundle.h"

namespace vael {
namespace {

// The status is -1 when the shell did not exit normally; otherwise it is the exit status that the
// shell reported.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

class ToolTest : public ::testing::Test {
 public:
  testing::ScratchDir scratch;

  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added and the text reopened: it's becomes 'it'\''s'.
  std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  // The command goes through the shell, so each argument is quoted to arrive unchanged, spaces and
  // quotes included. Every run overwrites the same two output files, which is why their text is
  // copied into the result before returning.
  ToolRun run(const std::vector<std::string>& args) {
    std::string command = quoted(VAEL_CODESIGN_TOOL);
    for (const auto& arg : args) command += " " + quoted(arg);
    command += " >" + quoted(scratch / "out") + " 2>" + quoted(scratch / "err");
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read(scratch / "out"), read(scratch / "err")};
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(ToolTest, KeygenSignVerifyRequirement) {
  std::string keyFile = scratch / "key.pem";
  ToolRun keygen = run({"keygen", keyFile});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // The public key is the first line that keygen prints; it is compared with the requirement
  // further down.
  std::string publicKey = keygen.out.substr(0, keygen.out.find('\n'));
  EXPECT_EQ(publicKey.size(), 64u);
  struct stat info;
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(run({"keygen", keyFile}).status, 1) << "an existing key file is kept";

  std::string app = scratch / "App.app";
  testing::BundleSpec spec;
  spec.nestedFramework = true;
  testing::makeBundle(app, spec);
  ASSERT_EQ(run({"sign", "--key", keyFile, app}).status, 0);
  EXPECT_EQ(run({"verify", app}).status, 0);
  ToolRun requirement = run({"requirement", app});
  EXPECT_EQ(requirement.out, "identifier \"com.example.app\" and key \"" + publicKey + "\"\n");
  // The printed requirement is passed back with its trailing newline, so the tool must accept its
  // own output unedited.
  EXPECT_EQ(run({"verify", "--requirement", requirement.out, app}).status, 0);
  EXPECT_EQ(run({"verify", "--requirement", "identifier \"com.example.other\"", app}).status, 1);

  // One byte is appended to the framework's program and nothing is sealed again.
  std::ofstream(app + "/Contents/Frameworks/Kit.framework/Versions/A/Kit", std::ios::app) << "x";
  ToolRun tampered = run({"verify", app});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_NE(tampered.err.find("Kit"), std::string::npos) << tampered.err;
}

TEST_F(ToolTest, SignWithARequirementItDoesNotSatisfyFails) {
  std::string keyFile = scratch / "key.pem";
  ASSERT_EQ(run({"keygen", keyFile}).status, 0);
  std::string app = scratch / "App.app";
  testing::makeBundle(app);
  ToolRun sign = run({"sign", "--key", keyFile, "--requirement", "identifier \"other\"", app});
  EXPECT_EQ(sign.status, 1);
  EXPECT_FALSE(sign.err.empty());
  EXPECT_EQ(run({"verify", app}).status, 1) << "still unsigned";
}

// Status 2 means wrong usage, apart from the 1 of a failed operation. App.app is not created here,
// so the arguments are judged before the bundle matters.
TEST_F(ToolTest, WrongUsage) {
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"sign", scratch / "App.app"}).status, 2) << "no key";
  EXPECT_EQ(run({"verify", "--bogus", scratch / "App.app"}).status, 2);
  EXPECT_EQ(run({"verify"}).status, 2);
}

}  // namespace
}  // namespace vael
