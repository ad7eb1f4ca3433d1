// The checks of verify, requirementFor and applicationVersion on real signed
// bundles, and the order in which their failures are reported.
#include "verify/verify.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/codesign/seal_code_signing.h"
#include "platform/error.h"
#include "platform/linux/posix_file_system.h"
#include "records/failure.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/signed_bundle.h"

namespace vael {
namespace {

using testing::BundleSpec;
using testing::designatedRequirement;
using testing::infoPlistXml;
using testing::makeSignedBundle;
using testing::makeSigner;

// The code of the Failure `action` throws, "" when it returns, "platform:D"
// for a PlatformError of domain D.
template <typename Action>
std::string outcome(Action action) {
  // Exceptions of other types pass through and fail the running test.
  try {
    action();
    return "";
  } catch (const Failure& failure) {
    return failure.code();
  } catch (const PlatformError& error) {
    return "platform:" + std::to_string(static_cast<int>(error.domain()));
  }
}

// Written in the format outcome() produces, so tables can compare a platform error and a failure
// code as plain strings.
const std::string kPosix = "platform:" + std::to_string(static_cast<int>(ErrorDomain::posix));
const std::string kPlist = "platform:" + std::to_string(static_cast<int>(ErrorDomain::propertyList));

// The body is inserted unescaped, so it has to be a well-formed XML element already.
std::string plistWith(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

std::string binaryInfoPlist(const std::string& identifier, const std::string& version) {
  plist_t root = plist_new_dict();
  // The dictionary takes over the new string nodes, so freeing the root later frees them too.
  plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string(identifier.c_str()));
  plist_dict_set_item(root, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &data, &length);
  // The explicit length matters because a binary property list can contain zero bytes. The copy is
  // made before the buffer, which plist_to_bin hands to the caller, is released.
  std::string bytes(data, length);
  std::free(data);
  plist_free(root);
  return bytes;
}

class VerifyTest : public ::testing::Test {
 protected:
  // Declaration order is initialisation order: services holds on to signing and files, and the
  // signer is made inside scratch.
  testing::ScratchDir scratch;
  SealCodeSigning signing;
  PosixFileSystem files;
  BundleServices services{signing, files};
  testing::TestSigner signer = makeSigner(scratch.path());

  // Tests that need several bundles at once pass distinct names, as the name decides the path
  // within the scratch directory.
  std::string signedBundle(const BundleSpec& spec = {}, const std::string& name = "App.app") {
    std::string path = scratch / name;
    makeSignedBundle(path, signer, spec);
    return path;
  }
};

// When infoPlist is set, version plays no part and stays empty in the table. The outcomes use the
// strings of outcome(), so an empty verifyOutcome means that verify accepted the bundle.
struct Case {
  const char* name;
  std::optional<std::string> infoPlist;  // replaces the generated one
  std::optional<std::string> version;    // in the generated Info.plist
  std::string expectedIdentifier;
  std::optional<std::string> expectedVersion;
  std::string verifyOutcome;
  std::string versionOutcome;  // of applicationVersion; "=X" means returns X
};

// Each bundle is signed after its Info.plist is in place, so the signature holds and the outcome
// depends on the property list alone. The rows also fix the order of checks: with both values
// wrong, the identifier is reported before the version. applicationVersion has no expected values,
// so it returns "1.0" even where verify refuses the identifier, and fails where no version string
// can be read, even if verify accepts.
TEST_F(VerifyTest, InfoPlistCases) {
  const std::string id = "com.example.app";
  const Case cases[] = {
      {"accepted with version", std::nullopt, "1.0", id, "1.0", "", "=1.0"},
      {"no version expected, none present", std::nullopt, std::nullopt, id, std::nullopt, "", "version-mismatch"},
      {"version expected, none present", std::nullopt, std::nullopt, id, "1.0", "version-mismatch", "version-mismatch"},
      {"1.2 is not 1.2.0", std::nullopt, "1.2.0", id, "1.2", "version-mismatch", "=1.2.0"},
      {"identifier differs in case", std::nullopt, "1.0", "com.example.App", "1.0", "identity-mismatch", "=1.0"},
      {"identifier wrong before version wrong", std::nullopt, "1.0", "com.example.other", "2.0", "identity-mismatch", "=1.0"},
      {"identifier stored as a number",
       plistWith("<dict><key>CFBundleIdentifier</key><integer>7</integer>"
                 "<key>CFBundleShortVersionString</key><string>1.0</string></dict>"),
       std::nullopt, id, std::nullopt, "identity-mismatch", "=1.0"},
      {"version stored as a number",
       plistWith("<dict><key>CFBundleIdentifier</key><string>com.example.app</string>"
                 "<key>CFBundleShortVersionString</key><real>1.5</real></dict>"),
       std::nullopt, id, "1.5", "version-mismatch", "version-mismatch"},
      {"root is an array", plistWith("<array><string>com.example.app</string></array>"), std::nullopt, id,
       std::nullopt, "identity-mismatch", "version-mismatch"},
      {"empty dictionary", plistWith("<dict/>"), std::nullopt, id, std::nullopt, "identity-mismatch",
       "version-mismatch"},
      {"not a property list", std::string("this is not a property list"), std::nullopt, id, std::nullopt, kPlist,
       kPlist},
      {"binary property list", binaryInfoPlist(id, "4.2"), std::nullopt, id, "4.2", "", "=4.2"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleSpec spec;
    spec.version = c.version;
    spec.infoPlist = c.infoPlist;
    std::string bundle = signedBundle(spec, "Case" + std::to_string(index++) + ".app");
    // The bundle's own designated requirement: the seal names whatever
    // identifier signing found (the directory name when Info.plist has none).
    std::string requirement = requirementFor(services, bundle);
    EXPECT_EQ(outcome([&] { verify(services, bundle, requirement, c.expectedIdentifier, c.expectedVersion); }),
              c.verifyOutcome);
    std::string version;
    std::string result = outcome([&] { version = applicationVersion(services, bundle); });
    // The "=" keeps a returned version apart from a failure code. A version of 1.0 leaves result
    // empty and gives "=1.0", while a thrown failure gives its bare code, such as
    // "version-mismatch".
    EXPECT_EQ(result.empty() ? "=" + version : result, c.versionOutcome);
  }
}

// Ties the test helper designatedRequirement() to what requirementFor really returns, which the
// tests that pass the helper's text to verify rely on.
TEST_F(VerifyTest, DesignatedRequirementNamesIdentifierAndKey) {
  std::string bundle = signedBundle();
  EXPECT_EQ(requirementFor(services, bundle), designatedRequirement("com.example.app", signer));
  EXPECT_EQ(outcome([&] { verify(services, bundle, requirementFor(services, bundle), "com.example.app", "1.0"); }),
            "");
}

// The bundle is intact and signed, but by a key other than the one the requirement names, so a
// signature that merely matches the content is not enough.
TEST_F(VerifyTest, AnotherSignersBundleFailsTheRequirement) {
  testing::TestSigner other = makeSigner(scratch.path(), "other");
  std::string bundle = scratch / "Other.app";
  makeSignedBundle(bundle, other);
  EXPECT_EQ(outcome([&] { verify(services, bundle, designatedRequirement("com.example.app", signer),
                                 "com.example.app", "1.0"); }),
            "signature-invalid");
}

TEST_F(VerifyTest, UnsignedOrMissingBundlesAreSignatureInvalid) {
  // The trailing underscore is needed because unsigned is a keyword.
  std::string unsigned_ = scratch / "Unsigned.app";
  testing::makeBundle(unsigned_);
  std::string missing = scratch / "Missing.app";
  std::string requirement = designatedRequirement("com.example.app", signer);
  for (const auto& bundle : {unsigned_, missing}) {
    SCOPED_TRACE(bundle);
    EXPECT_EQ(outcome([&] { verify(services, bundle, requirement, "com.example.app", std::nullopt); }),
              "signature-invalid");
    EXPECT_EQ(outcome([&] { requirementFor(services, bundle); }), "signature-invalid");
  }
  // The two bundles fail at different steps: a missing one cannot even be opened as static code,
  // while an unsigned one opens and is refused later.
  EXPECT_EQ(outcome([&] { staticCode(services, missing); }), "signature-invalid");
  EXPECT_NE(staticCode(services, unsigned_), nullptr);
}

// The bundle has no signature either, so the expected POSIX error also shows that
// applicationVersion reports the failed read and not "signature-invalid".
TEST_F(VerifyTest, ApplicationVersionWithoutInfoPlistThrowsTheReadError) {
  std::filesystem::create_directories(scratch / "Bare.app/Contents");
  EXPECT_EQ(outcome([&] { applicationVersion(services, scratch / "Bare.app"); }), kPosix);
}

// Counts what verify asks of the service, passing every call on.
class CountingSigning : public CodeSigning {
 public:
  // Keeps a reference, so the wrapped service has to outlive this object.
  explicit CountingSigning(CodeSigning& inner) : inner_(inner) {}
  int createRequirement(const std::string& t, unsigned f, std::unique_ptr<Requirement>& o) override {
    return inner_.createRequirement(t, f, o);
  }
  int createStaticCode(const std::string& b, unsigned f, std::unique_ptr<StaticCode>& o) override {
    // Counted before the call is passed on, so failed attempts count as well.
    ++opened;
    return inner_.createStaticCode(b, f, o);
  }
  int checkValidity(const StaticCode& c, unsigned f, const Requirement* r) override {
    // Holds the flags of the latest call; earlier ones are overwritten.
    flags = f;
    return inner_.checkValidity(c, f, r);
  }
  int copyDesignatedRequirement(const StaticCode& c, unsigned f, std::unique_ptr<Requirement>& o) override {
    return inner_.copyDesignatedRequirement(c, f, o);
  }
  int copyString(const Requirement& r, unsigned f, std::unique_ptr<std::string>& o) override {
    return inner_.copyString(r, f, o);
  }
  int opened = 0;
  unsigned flags = 0;

 private:
  CodeSigning& inner_;
};

TEST_F(VerifyTest, RefusedRequirementFailsBeforeTheBundleIsOpened) {
  std::string bundle = signedBundle();
  CountingSigning counting(signing);
  BundleServices countingServices{counting, files};
  // The count of zero below is the point here: the same "signature-invalid" would also come from a
  // bad bundle, so the code alone could not show that the requirement was refused first.
  EXPECT_EQ(outcome([&] { verify(countingServices, bundle, "identifier com.example.app", "com.example.app",
                                 std::nullopt); }),
            "signature-invalid");
  EXPECT_EQ(counting.opened, 0);
  // requirementFor goes through the plain services, so whatever it opens is not counted and the
  // expected count of one belongs to verify alone.
  verify(countingServices, bundle, requirementFor(services, bundle), "com.example.app", "1.0");
  EXPECT_EQ(counting.opened, 1);
  // Pins the exact flags verify hands to checkValidity, so a change to them has to be made here as
  // well.
  EXPECT_EQ(counting.flags, 0x19u);
}

}  // namespace
}  // namespace vael
