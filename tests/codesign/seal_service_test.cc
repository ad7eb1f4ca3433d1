// Signing and checking seals below the verification layer: what signing
// refuses, which check refuses what, nested identifiers and re-signing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/codesign/bundle_signing.h"
#include "platform/codesign/seal_code_signing.h"
#include "platform/codesign/seal_validation.h"
#include "platform/codesign/signing_key.h"
#include "platform/error.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/signed_bundle.h"

namespace vael {
namespace {

namespace fs = std::filesystem;

// The cases below drop single flags from this set to show which one refuses a change: without
// kStrictValidate an added file passes, without kCheckNestedCode a changed nested framework does.
constexpr unsigned kStrictNested = kCheckAllArchitectures | kCheckNestedCode | kStrictValidate;

// Missing parent directories are made first, so a test can write straight into a nested bundle
// that does not exist yet. Existing content is replaced. The stream is a temporary that closes at
// the end of its statement, so the text is in the file before a later signing reads it.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The members are initialized in the order they are declared, and that order matters: the signer
// is made inside the scratch directory, and the key is read from the signer's file. Googletest
// builds a new fixture for each test, so bundles and keys are not shared between tests.
class SealServiceTest : public ::testing::Test {
 public:
  testing::ScratchDir scratch;
  testing::TestSigner signer = testing::makeSigner(scratch.path());
  SigningKey key = readPrivateKey(signer.keyFile);

  // With `sign` false the bundle comes back unsealed, for tests that alter it before its first
  // signing or sign it with another key.
  std::string bundle(const std::string& name, bool sign = true) {
    std::string path = scratch / name;
    testing::BundleSpec spec;
    spec.nestedFramework = true;
    spec.symlinks = true;
    testing::makeBundle(path, spec);
    if (sign) signBundle(path, *key);
    return path;
  }

  int status(const std::string& path, unsigned flags = kStrictNested) {
    return validateBundle(path, flags, nullptr).status;
  }
};

// Each case alters its own unsigned bundle and then signs it. A refusal must throw and leave no
// seal; an accepted entry must also pass the strict check afterwards, so that signing and
// validation agree on what a bundle may hold.
TEST_F(SealServiceTest, SigningRefusesUnsafeEntries) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> add;
    bool refused;
  };
  // Relative link targets count from the directory that holds the link. "../../x" in Contents
  // resolves to a place beside the bundle and is refused, while "../.." in Contents/Resources
  // resolves to the bundle's top and is accepted.
  const Case cases[] = {
      {"fifo", [](auto& b) { ::mkfifo((b + "/Contents/pipe").c_str(), 0644); }, true},
      {"set-user-id file", [](auto& b) { ::chmod((b + "/Contents/MacOS/App").c_str(), 04755); }, true},
      {"set-group-id file", [](auto& b) { ::chmod((b + "/Contents/Resources/readme.txt").c_str(), 02644); }, true},
      {"absolute link", [](auto& b) { fs::create_symlink(b + "/Contents/Info.plist", b + "/Contents/abs"); }, true},
      {"link above the bundle", [](auto& b) { fs::create_symlink("../../x", b + "/Contents/up"); }, true},
      {"link that leaves through another link",
       [](auto& b) {
         // Read as plain text, "root/../../etc" stays inside: "root/.." cancels out and the rest
         // is etc at the bundle's top. Followed on disk, root is already the bundle's top, so the
         // two steps up end two directories above it. The refusal therefore depends on resolving
         // links, not on tidying the text.
         fs::create_symlink("..", b + "/Contents/root");
         fs::create_symlink("root/../../etc", b + "/Contents/sneaky");
       },
       true},
      {"link loop",
       [](auto& b) {
         // Creating a link does not look at its target, so the first half of the loop can point at
         // a name that is made on the next line.
         fs::create_symlink("loop2", b + "/Contents/loop1");
         fs::create_symlink("loop1", b + "/Contents/loop2");
       },
       true},
      {"link to the bundle's top", [](auto& b) { fs::create_symlink("../..", b + "/Contents/Resources/top"); }, false},
      {"dangling link inside", [](auto& b) { fs::create_symlink("gone/file", b + "/Contents/dangling"); }, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = bundle("Case" + std::to_string(index++) + ".app", false);
    c.add(path);
    if (c.refused) {
      EXPECT_THROW(signBundle(path, *key), PlatformError);
      // The bundle started unsigned, so a seal found here could only have come from the refused
      // call.
      EXPECT_FALSE(fs::exists(path + "/Contents/_CodeSignature/seal"));
    } else {
      EXPECT_NO_THROW(signBundle(path, *key));
      EXPECT_EQ(status(path), kSealOk);
    }
  }
}

// Every case starts from a freshly signed bundle, changes it and validates it with its own flags.
// The same change appears under different flags with different results, which ties each refusal to
// the flag that causes it.
TEST_F(SealServiceTest, WhichCheckRefusesWhat) {
  struct Case {
    const char* name;
    // The fixture is passed in so that a case can seal the outer bundle again with the key that
    // signed it first.
    std::function<void(SealServiceTest&, const std::string&)> change;
    // Handed to validateBundle as it is. The last case passes 32 on an untouched bundle, so its
    // refusal can come from the flags alone.
    unsigned flags;
    int expected;
  };
  const std::string kit = "/Contents/Frameworks/Kit.framework";
  const Case cases[] = {
      {"untouched", [](auto&, auto&) {}, kStrictNested, kSealOk},
      {"added file, strict", [](auto&, auto& b) { writeText(b + "/Contents/new", "x"); }, kStrictNested,
       kSealContentsChanged},
      {"added file, not strict", [](auto&, auto& b) { writeText(b + "/Contents/new", "x"); }, kCheckNestedCode,
       kSealOk},
      {"added link outside, not strict",
       [](auto&, auto& b) { fs::create_symlink("/etc", b + "/Contents/etc"); }, 0, kSealOk},
      {"added link outside, strict", [](auto&, auto& b) { fs::create_symlink("/etc", b + "/Contents/etc"); },
       kStrictNested, kSealUnsafeEntry},
      {"nested file changed, outer resealed",
       [&](auto& t, auto& b) {
         // Sealing just the outer bundle again makes the outer seal agree with the changed file
         // while the framework's own seal is out of date. The failure must then come from the
         // nested check, which the next case confirms by leaving that check out.
         writeText(b + kit + "/Versions/A/Kit", "changed");
         signBundleOnly(b, *t.key);
       },
       kStrictNested, kSealNestedInvalid},
      {"same, nested code not checked",
       [&](auto& t, auto& b) {
         writeText(b + kit + "/Versions/A/Kit", "changed");
         signBundleOnly(b, *t.key);
       },
       kStrictValidate, kSealOk},
      {"nested link leaves the nested bundle, outer resealed",
       [&](auto& t, auto& b) {
         // From Versions/A three steps up lead to Contents/Frameworks, so the link leaves
         // Kit.framework but stays inside the application. It breaks the nested bundle's boundary,
         // not the outer one's.
         fs::create_symlink("../../../Info.plist", b + kit + "/Versions/A/outer");
         signBundleOnly(b, *t.key);
       },
       kStrictNested, kSealNestedInvalid},
      {"seal truncated",
       [](auto&, auto& b) { fs::resize_file(b + "/Contents/_CodeSignature/seal", 100); }, kStrictNested,
       kSealSignatureInvalid},
      {"seal removed", [](auto&, auto& b) { fs::remove(b + "/Contents/_CodeSignature/seal"); }, kStrictNested,
       kSealUnsigned},
      {"unknown flag", [](auto&, auto&) {}, 32, kSealInvalidFlags},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = bundle("Case" + std::to_string(index++) + ".app");
    c.change(*this, path);
    Verdict verdict = validateBundle(path, c.flags, nullptr);
    EXPECT_EQ(verdict.status, c.expected) << verdict.reason;
    // A refusal has to give a reason and an accepted bundle must not carry one.
    EXPECT_EQ(verdict.ok(), verdict.reason.empty());
  }
}

TEST_F(SealServiceTest, NestedBundlesCarryTheirOwnIdentifiers) {
  std::string path = bundle("App.app", false);
  // Neither this bundle nor the one inside it gets an Info.plist, so the expected identifiers are
  // their directory names, extension included.
  writeText(path + "/Contents/PlugIns/Filter.bundle/Contents/MacOS/Filter", "code");
  writeText(path + "/Contents/PlugIns/Filter.bundle/Contents/Helpers/Inner.xpc/run", "code");
  // One call seals the bundles at every depth, down to Inner.xpc, which lies inside another nested
  // bundle.
  signBundle(path, *key);
  const std::pair<std::string, std::string> expected[] = {
      {"", "com.example.app"},
      {"/Contents/Frameworks/Kit.framework", "com.example.kit"},
      {"/Contents/PlugIns/Filter.bundle", "Filter.bundle"},
      {"/Contents/PlugIns/Filter.bundle/Contents/Helpers/Inner.xpc", "Inner.xpc"},
  };
  for (const auto& [relative, identifier] : expected) {
    Verdict verdict;
    auto seal = readSeal(path + relative, verdict);
    ASSERT_TRUE(seal) << relative << ": " << verdict.reason;
    EXPECT_EQ(seal->identifier, identifier);
    // Each nested bundle must also validate when it is checked by itself, without the application
    // around it.
    EXPECT_EQ(validateBundle(path + relative, kStrictNested, nullptr).status, kSealOk) << relative;
  }
  // The seal's place depends on the layout: a framework keeps it at its top, a bundle with a
  // Contents directory keeps it in there.
  EXPECT_TRUE(fs::exists(path + "/Contents/Frameworks/Kit.framework/_CodeSignature/seal"));
  EXPECT_TRUE(fs::exists(path + "/Contents/PlugIns/Filter.bundle/Contents/_CodeSignature/seal"));
}

TEST_F(SealServiceTest, SigningAgainReplacesTheSeal) {
  std::string path = bundle("App.app");
  testing::TestSigner other = testing::makeSigner(scratch.path(), "other");
  testing::signWith(path, other);
  Verdict verdict;
  auto seal = readSeal(path, verdict);
  ASSERT_TRUE(seal);
  EXPECT_EQ(seal->publicKey, other.publicKey);
  // A single entry in the directory shows that the new seal took the old one's place, with no
  // second seal or temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path + "/Contents/_CodeSignature"), fs::directory_iterator()), 1);
  EXPECT_EQ(status(path), kSealOk);
}

TEST_F(SealServiceTest, ChosenRequirementMustBeSatisfiedBySigning) {
  std::string path = bundle("App.app");
  testing::TestSigner next = testing::makeSigner(scratch.path(), "next");
  // The requirement accepts either key under one identifier. The present signature satisfies it
  // through the first key, a later release through the second.
  std::string bridge = "identifier \"com.example.app\" and (key \"" + signer.publicKey + "\" or key \"" +
                       next.publicKey + "\")";
  signBundle(path, *key, bridge);

  SealCodeSigning service;
  std::unique_ptr<StaticCode> code;
  std::unique_ptr<Requirement> designated;
  std::unique_ptr<std::string> text;
  ASSERT_EQ(service.createStaticCode(path, 0, code), 0);
  ASSERT_EQ(service.copyDesignatedRequirement(*code, 0, designated), 0);
  ASSERT_EQ(service.copyString(*designated, 0, text), 0);
  EXPECT_EQ(*text, bridge);

  // The release after, signed with the new key, satisfies the bridge.
  std::string later = bundle("Later.app", false);
  testing::signWith(later, next);
  std::unique_ptr<StaticCode> laterCode;
  ASSERT_EQ(service.createStaticCode(later, 0, laterCode), 0);
  // The requirement taken from the first bundle is applied to the later one, the way an installed
  // release would judge its successor.
  EXPECT_EQ(service.checkValidity(*laterCode, kStrictNested, designated.get()), 0);

  // This signs with the old key while the requirement names just the new one, so the resulting
  // signature could not satisfy its own requirement.
  EXPECT_THROW(signBundle(later, *key, "identifier \"com.example.app\" and key \"" + next.publicKey + "\""),
               PlatformError)
      << "a requirement the new signature does not satisfy";
  // Unlike in the bridge text, the identifier has no quotes here, and signing refuses it with the
  // same exception type.
  EXPECT_THROW(signBundle(later, *key, "identifier com.example.app"), PlatformError);
  EXPECT_EQ(status(later), kSealOk) << "a refused signing leaves the old seal";
}

TEST_F(SealServiceTest, StaticCodeNeedsADirectory) {
  SealCodeSigning service;
  std::unique_ptr<StaticCode> code;
  writeText(scratch / "file", "x");
  EXPECT_NE(service.createStaticCode(scratch / "missing", 0, code), 0);
  EXPECT_NE(service.createStaticCode(scratch / "file", 0, code), 0);
  // Both failed calls must leave the output pointer null.
  EXPECT_EQ(code, nullptr);
}

}  // namespace
}  // namespace vael
