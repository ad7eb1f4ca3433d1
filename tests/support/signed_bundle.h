#pragma once
// Signed application bundles for tests, made with keys generated at test time
// and signed through the seal service directly (no subprocess).
//
//   auto signer = makeSigner(scratch);                  // scratch/signer.pem
//   makeSignedBundle(scratch + "/App.app", signer);      // com.example.app 1.0
//   BundleSpec spec{.version = "2.0", .nestedFramework = true};
//   makeSignedBundle(scratch + "/New.app", signer, spec);
//   std::string requirement = designatedRequirement("com.example.app", signer);
//
// Every function throws (PlatformError or std::runtime_error) when it cannot
// do its work; none of them catches anything.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vael::testing {

struct TestSigner {
  std::string keyFile;    // PEM private key, mode 0600
  std::string publicKey;  // 64 hex digits, as in `key "..."`
};

// A new Ed25519 key pair; the private key goes to directory/NAME.pem, which
// must not exist yet.
TestSigner makeSigner(const std::string& directory, const std::string& name = "signer");

struct BundleSpec {
  std::string identifier = "com.example.app";  // CFBundleIdentifier
  std::optional<std::string> version = "1.0";  // CFBundleShortVersionString; absent: key left out
  std::string executable = "App";              // CFBundleExecutable, Contents/MacOS/<executable>
  // Raw bytes of Contents/Info.plist instead of the generated XML.
  std::optional<std::string> infoPlist;
  // Contents/Resources/current.txt -> readme.txt and Contents/Resources/Images -> Art
  bool symlinks = false;
  // A versioned framework Contents/Frameworks/Kit.framework (identifier
  // com.example.kit, Versions/A, Versions/Current -> A, Kit and Resources
  // linked through Current), signed on its own before the application.
  bool nestedFramework = false;
  // More regular files: path relative to the bundle, content.
  std::vector<std::pair<std::string, std::string>> extraFiles;
};

// Writes an unsigned bundle at `path` (created with its parents), always with
// Contents/Info.plist, an executable Contents/MacOS/<executable> and a few
// resources (Contents/Resources/readme.txt, Contents/Resources/Art/icon.bin).
void makeBundle(const std::string& path, const BundleSpec& spec = {});

// Signs the bundle at `path` and its nested code, replacing any old seal.
// `requirement` replaces the default designated requirement.
void signWith(const std::string& path, const TestSigner& signer,
              const std::optional<std::string>& requirement = std::nullopt);

// makeBundle followed by signWith.
void makeSignedBundle(const std::string& path, const TestSigner& signer, const BundleSpec& spec = {});

// The designated requirement signing embeds by default:
// identifier "ID" and key "PUBLIC-KEY".
std::string designatedRequirement(const std::string& identifier, const TestSigner& signer);

// The XML Info.plist makeBundle writes.
std::string infoPlistXml(const std::string& identifier, const std::optional<std::string>& version,
                         const std::string& executable);

}  // namespace vael::testing
