/*
 * Builds application bundles on disk from a BundleSpec and signs them with freshly generated keys.
 * makeSigner stores the private key in a file and keeps only its path and the public key text;
 * signWith reads that file back for each signature, so it must still exist then. makeBundle writes
 * the files without a signature, and makeSignedBundle joins the two steps.
 */
#include "tests/support/signed_bundle.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/codesign/bundle_signing.h"
#include "platform/codesign/requirement_language.h"
#include "platform/codesign/signing_key.h"

namespace vael::testing {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& content, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Checked after close, so that an error in writing the last buffered bytes is seen as well.
  if (!out) throw std::runtime_error("cannot write " + path);
  // chmod sets the exact mode, whatever the umask made of the new file.
  if (::chmod(path.c_str(), executable ? 0755 : 0644) != 0) throw std::runtime_error("cannot chmod " + path);
}

void makeFramework(const std::string& path) {
  // The literal is split because a hex escape takes all hex digits that follow it, and E would be
  // one.
  writeFile(path + "/Versions/A/Kit", "\x7f" "ELF kit library\n", true);
  writeFile(path + "/Versions/A/Resources/Info.plist", infoPlistXml("com.example.kit", "3.1", "Kit"));
  // Link targets are relative to the link's own directory: Kit leads to Versions/Current/Kit and
  // from there to Versions/A/Kit. create_symlink throws if the link already exists.
  fs::create_symlink("A", path + "/Versions/Current");
  fs::create_symlink("Versions/Current/Kit", path + "/Kit");
  fs::create_symlink("Versions/Current/Resources", path + "/Resources");
}

std::string escapeXml(const std::string& text) {
  // Building a new string keeps the ampersands of inserted entities from being escaped again.
  // Quotes may stay as they are, since the text only goes between tags.
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

TestSigner makeSigner(const std::string& directory, const std::string& name) {
  TestSigner signer{directory + "/" + name + ".pem", {}};
  auto key = generateSigningKey();
  writePrivateKey(signer.keyFile, *key);
  signer.publicKey = publicKeyText(*key);
  return signer;
}

std::string infoPlistXml(const std::string& identifier, const std::optional<std::string>& version,
                         const std::string& executable) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleIdentifier</key><string>" + escapeXml(identifier) + "</string>\n"
      "  <key>CFBundleExecutable</key><string>" + escapeXml(executable) + "</string>\n";
  if (version) xml += "  <key>CFBundleShortVersionString</key><string>" + escapeXml(*version) + "</string>\n";
  return xml + "</dict>\n</plist>\n";
}

void makeBundle(const std::string& path, const BundleSpec& spec) {
  std::string contents = path + "/Contents";
  // With a raw infoPlist the identifier and version have no effect here, while executable still
  // names the file under MacOS.
  writeFile(contents + "/Info.plist", spec.infoPlist.value_or(infoPlistXml(spec.identifier, spec.version, spec.executable)));
  writeFile(contents + "/MacOS/" + spec.executable, "#!/bin/sh\nexit 0\n", true);
  writeFile(contents + "/Resources/readme.txt", "A bundle made for a test.\n");
  writeFile(contents + "/Resources/Art/icon.bin", std::string(3000, '\x42'));
  if (spec.symlinks) {
    fs::create_symlink("readme.txt", contents + "/Resources/current.txt");
    fs::create_symlink("Art", contents + "/Resources/Images");
  }
  if (spec.nestedFramework) makeFramework(contents + "/Frameworks/Kit.framework");
  // Written last, so an entry such as Contents/Resources/readme.txt replaces the default content.
  // These files get mode 0644, even one that replaces the executable.
  for (const auto& [relative, content] : spec.extraFiles) writeFile(path + "/" + relative, content);
}

void signWith(const std::string& path, const TestSigner& signer, const std::optional<std::string>& requirement) {
  auto key = readPrivateKey(signer.keyFile);
  signBundle(path, *key, requirement);
}

void makeSignedBundle(const std::string& path, const TestSigner& signer, const BundleSpec& spec) {
  makeBundle(path, spec);
  // Signing follows once the files are in place, so that the seal is made over the finished
  // bundle.
  signWith(path, signer);
}

std::string designatedRequirement(const std::string& identifier, const TestSigner& signer) {
  return defaultDesignatedRequirement(identifier, signer.publicKey);
}

}  // namespace vael::testing
