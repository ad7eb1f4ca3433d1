// Every change to a signed bundle after signing is caught by verify as
// "signature-invalid", whatever else the bundle still gets right.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "platform/codesign/bundle_signing.h"
#include "platform/codesign/seal_code_signing.h"
#include "platform/codesign/signing_key.h"
#include "platform/linux/posix_file_system.h"
#include "records/failure.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/signed_bundle.h"
#include "verify/verify.h"

namespace vael {
namespace {

namespace fs = std::filesystem;

// verdict() expects this identifier together with version "1.0", so the bundles from freshBundle()
// have to carry both; otherwise verify would report a mismatch instead of accepting them.
constexpr const char* kIdentifier = "com.example.app";
const std::string kKit = "Contents/Frameworks/Kit.framework";

// A seeded mt19937 yields the same sequence on each run, so a failing case can be repeated with
// identical content. Each byte is the low eight bits of one generated number.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Overwrites one byte in place: same size, same times apart from mtime.
void flipByte(const std::string& path, off_t offset) {
  int fd = ::open(path.c_str(), O_RDWR);
  // An ASSERT leaves just the function it stands in, so the caller carries on with the failure
  // recorded. An offset at or past the end of the file is caught by the pread check, since pread
  // then returns 0.
  ASSERT_GE(fd, 0) << path;
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, offset), 1);
  // Flipping the lowest bit is sure to change the byte, for example 0x61 becomes 0x60, whereas a
  // fixed value might repeat what is already there.
  c = static_cast<char>(c ^ 0x01);
  ASSERT_EQ(::pwrite(fd, &c, 1, offset), 1);
  ::close(fd);
}

// Creates the file or empties an existing one, but its directory has to exist. The temporary
// stream is closed at the end of the statement, so the text is in the file before the next step
// reads it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void setMode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

class TamperTest : public ::testing::Test {
 public:  // the tampering table's lambdas reach in
  // Members are initialised in the order written: services refers to signing and files, and signer
  // needs the path of scratch, so neither can move ahead of those.
  testing::ScratchDir scratch;
  SealCodeSigning signing;
  PosixFileSystem files;
  BundleServices services{signing, files};
  testing::TestSigner signer = testing::makeSigner(scratch.path());

  // An application with links, a versioned framework and a file of several
  // chunks, large enough to be hashed on more than one thread.
  std::string freshBundle(const std::string& name) {
    testing::BundleSpec spec;
    spec.symlinks = true;
    spec.nestedFramework = true;
    // Built once and shared by later calls, since each table row asks for a new bundle. The
    // table's offsets depend on these sizes: (4 << 20) + 17 = 4194321 lies inside the 9437184
    // bytes of the large file, and (3 << 20) - 1 is the last byte of the medium one.
    static const std::string large = randomBytes(9 << 20, 1), medium = randomBytes(3 << 20, 2);
    spec.extraFiles = {{"Contents/Resources/large.bin", large}, {"Contents/Resources/medium.bin", medium}};
    std::string bundle = scratch / name;
    testing::makeSignedBundle(bundle, signer, spec);
    return bundle;
  }

  // An exception that is not a Failure escapes and fails the test, so a change has to be reported
  // with the right code and not as a stray read error.
  std::string verdict(const std::string& bundle) {
    try {
      verify(services, bundle, testing::designatedRequirement(kIdentifier, signer), kIdentifier, "1.0");
      return "accepted";
    } catch (const Failure& failure) {
      return failure.code();
    }
  }

  // Re-seals the application alone, leaving the nested framework as it is.
  void resealOuterOnly(const std::string& bundle) {
    // Once the outer seal matches the altered content, what is still wrong lies in the nested
    // bundle, so verify has to examine nested code itself to notice it.
    auto key = readPrivateKey(signer.keyFile);
    signBundleOnly(bundle, *key);
  }
};

// Baseline for the table below: if fresh bundles were refused from the start, its rows could pass
// without their changes being noticed.
TEST_F(TamperTest, UntouchedBundleIsAccepted) {
  std::string bundle = freshBundle("App.app");
  EXPECT_EQ(verdict(bundle), "accepted");
  EXPECT_EQ(verdict(bundle), "accepted") << "a second verification reads the same";
}

TEST_F(TamperTest, EveryChangeIsSignatureInvalid) {
  struct Case {
    const char* name;
    // Takes the fixture as well as the bundle path because some rows need its signer, scratch
    // directory or resealOuterOnly().
    std::function<void(TamperTest&, const std::string&)> tamper;
  };
  const Case cases[] = {
      {"changed byte in a small file", [](auto&, auto& b) { flipByte(b + "/Contents/Resources/readme.txt", 3); }},
      {"changed byte in the middle chunk of a large file",
       [](auto&, auto& b) { flipByte(b + "/Contents/Resources/large.bin", (4 << 20) + 17); }},
      {"changed last byte of a large file",
       [](auto&, auto& b) { flipByte(b + "/Contents/Resources/medium.bin", (3 << 20) - 1); }},
      {"changed Info.plist identifier",
       [](auto&, auto& b) { writeText(b + "/Contents/Info.plist", testing::infoPlistXml("com.example.evil", "1.0", "App")); }},
      {"added file", [](auto&, auto& b) { writeText(b + "/Contents/Resources/extra.txt", "more"); }},
      {"added empty directory", [](auto&, auto& b) { fs::create_directory(b + "/Contents/Plugins"); }},
      {"added file in the signature folder", [](auto&, auto& b) { writeText(b + "/Contents/_CodeSignature/extra", ""); }},
      {"removed file", [](auto&, auto& b) { fs::remove(b + "/Contents/Resources/Art/icon.bin"); }},
      {"removed symbolic link", [](auto&, auto& b) { fs::remove(b + "/Contents/Resources/current.txt"); }},
      {"changed symbolic link",
       [](auto&, auto& b) {
         // create_symlink fails when the name exists, so the old link has to go first.
         fs::remove(b + "/Contents/Resources/current.txt");
         fs::create_symlink("Art/icon.bin", b + "/Contents/Resources/current.txt");
       }},
      {"file replaced by a link to the same content",
       [](auto&, auto& b) {
         fs::rename(b + "/Contents/Resources/readme.txt", b + "/Contents/readme.txt");
         fs::create_symlink("../readme.txt", b + "/Contents/Resources/readme.txt");
         fs::remove(b + "/Contents/readme.txt");
       }},
      {"executable bit set", [](auto&, auto& b) { setMode(b + "/Contents/Resources/readme.txt", 0744); }},
      {"executable bit cleared", [](auto&, auto& b) { setMode(b + "/Contents/MacOS/App", 0644); }},
      {"set-user-id bit set", [](auto&, auto& b) { setMode(b + "/Contents/MacOS/App", 04755); }},
      {"special file added", [](auto&, auto& b) { ASSERT_EQ(::mkfifo((b + "/Contents/pipe").c_str(), 0644), 0); }},
      {"link leading outside the bundle added",
       [](auto&, auto& b) { fs::create_symlink("../../../etc/passwd", b + "/Contents/Resources/escape"); }},
      {"sealed link retargeted outside the bundle",
       [](auto&, auto& b) {
         fs::remove(b + "/Contents/Resources/Images");
         fs::create_symlink("/etc", b + "/Contents/Resources/Images");
       }},
      {"tampered nested bundle, outer seal redone",
       [](auto& t, auto& b) {
         flipByte(b + "/" + kKit + "/Versions/A/Kit", 2);
         t.resealOuterOnly(b);
       }},
      {"unsigned nested bundle, outer seal redone",
       [](auto& t, auto& b) {
         fs::remove_all(b + "/" + kKit + "/_CodeSignature");
         t.resealOuterOnly(b);
       }},
      {"new unsigned nested bundle, outer seal redone",
       [](auto& t, auto& b) {
         fs::create_directories(b + "/Contents/PlugIns/Extra.bundle/Contents");
         writeText(b + "/Contents/PlugIns/Extra.bundle/Contents/code", "x");
         t.resealOuterOnly(b);
       }},
      {"seal byte changed", [](auto&, auto& b) { flipByte(b + "/Contents/_CodeSignature/seal", 40); }},
      {"seal removed", [](auto&, auto& b) { fs::remove(b + "/Contents/_CodeSignature/seal"); }},
      {"seal of another bundle by the same signer",
       [](auto& t, auto& b) {
         // Both bundles come from the same spec, so their content would not differ by design. The
         // flipped byte and the new signature give a seal that is properly signed by the expected
         // key but describes another readme.txt than the one in this bundle.
         std::string other = t.freshBundle("Other.app");
         flipByte(other + "/Contents/Resources/readme.txt", 0);
         auto key = readPrivateKey(t.signer.keyFile);
         signBundle(other, *key);
         fs::copy_file(other + "/Contents/_CodeSignature/seal", b + "/Contents/_CodeSignature/seal",
                       fs::copy_options::overwrite_existing);
       }},
      {"signed again by another key",
       [](auto& t, auto& b) {
         // The new seal fits the content; what fails is the requirement in verdict(), which is
         // built from the fixture's signer and not from this one.
         testing::TestSigner other = testing::makeSigner(t.scratch.path(), "other");
         testing::signWith(b, other);
       }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bundle per row keeps changes from adding up, so each verdict belongs to a single row.
    std::string bundle = freshBundle("Case" + std::to_string(index++) + ".app");
    c.tamper(*this, bundle);
    EXPECT_EQ(verdict(bundle), "signature-invalid");
  }
}

TEST_F(TamperTest, SigningAgainAfterAChangeMakesTheBundleValidAgain) {
  std::string bundle = freshBundle("App.app");
  flipByte(bundle + "/" + kKit + "/Versions/A/Kit", 2);
  writeText(bundle + "/Contents/Resources/extra.txt", "more");
  // Shows that the two changes really broke the bundle; without it the final acceptance would
  // prove nothing about signing again.
  ASSERT_EQ(verdict(bundle), "signature-invalid");
  // The framework's binary was changed too, so signing has to renew the nested seal as well;
  // resealOuterOnly() would leave the bundle invalid, as the table shows.
  testing::signWith(bundle, signer);
  EXPECT_EQ(verdict(bundle), "accepted");
}

}  // namespace
}  // namespace vael
