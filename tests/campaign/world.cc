/*
 * Builds the files that a campaign works on. makeTemplate creates a key, signs an old and a new
 * bundle with it, packs the new one into the update archive and records the requirement of the old
 * one. makeWorld then gives a point its own copy of the old bundle and its own transaction
 * directory, while the archive stays shared in the template. The template must therefore outlive
 * the worlds made from it.
 */
#include "tests/campaign/world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/codesign/seal_code_signing.h"
#include "platform/linux/posix_file_system.h"
#include "tests/campaign/run.h"
#include "verify/verify.h"

namespace fs = std::filesystem;

namespace vael::campaign {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void copyTree(const std::string& from, const std::string& to) {
  // Links are copied as links, so the readme link in the bundle does not turn into a regular file,
  // which would no longer be the content that was signed.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing, so cleaning up cannot end a run.
  fs::remove_all(path, ignored);
}

std::string makeScratch(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
  return pattern;
}

void makeBundle(const Tools& tools, const std::string& bundle, const std::string& version,
                const std::string& key) {
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::create_directories(bundle + "/Contents/Resources");
  writeFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>" + std::string(kBundleID) +
            "</string><key>CFBundleShortVersionString</key><string>" + version +
            "</string><key>CFBundleExecutable</key><string>vael-test-app</string></dict></plist>\n");
  fs::copy_file(tools.app(), bundle + "/Contents/MacOS/vael-test-app");
  ::chmod((bundle + "/Contents/MacOS/vael-test-app").c_str(), 0755);
  writeFile(bundle + "/Contents/Resources/notes.txt", "version " + version + "\n");
  // The link target is relative, so it still points at the notes beside it after the bundle is
  // copied elsewhere.
  fs::create_symlink("notes.txt", bundle + "/Contents/Resources/readme");
  // Signing comes last, because a change to the bundle's contents after it would not match the
  // signature.
  mustRun({tools.codesign(), "sign", "--key", key, bundle});
}

Template makeTemplate(const Tools& tools, const std::string& root) {
  fs::create_directories(root);
  // The requirement starts empty and is filled in at the end, since it is read from the old
  // bundle, which must be signed first.
  Template tmpl{root, root + "/old/Vael.app", root + "/update.zip", root + "/key.pem", ""};
  mustRun({tools.codesign(), "keygen", tmpl.key});
  makeBundle(tools, tmpl.oldBundle, kOldVersion, tmpl.key);
  makeBundle(tools, root + "/new/Vael.app", kNewVersion, tmpl.key);
  mustRun({tools.archive(), "-c", "-k", "--keepParent", root + "/new/Vael.app", tmpl.archive});
  PosixFileSystem files;
  SealCodeSigning signing;
  tmpl.requirement = requirementFor(BundleServices{signing, files}, tmpl.oldBundle);
  return tmpl;
}

std::vector<std::string> World::env() const {
  return {"VAEL_TEST_APP_LOG=" + appLog, "VAEL_TEST_APP_STAY=0"};
}

World makeWorld(const Template& tmpl, const std::string& base, const std::string& command) {
  // txn lies beside Applications and not in it, so a volume mounted on Applications can go away
  // without taking the transaction along.
  World world{base, base + "/Applications", base + "/Applications/Vael.app", base + "/txn",
              tmpl.archive, base + "/app.log"};
  fs::create_directories(world.apps);
  fs::create_directories(world.txn);
  // The base must be fresh: fs::copy with these options throws when a file already exists at the
  // target.
  copyTree(tmpl.oldBundle, world.target);
  // The paths are pasted into the JSON without escaping, so base and the template's root must not
  // contain quotes or backslashes.
  writeFile(world.txn + "/request.json",
            R"({"target":")" + world.target + R"(","archive":")" + world.archive +
                R"(","version":")" + kNewVersion + R"(","bundleID":")" + kBundleID +
                R"(","arguments":["--fresh-start=1"],"agent":"/nonexistent/agent.plist"})");
  if (!command.empty()) writeFile(world.txn + "/command.json", command);
  return world;
}

}  // namespace vael::campaign
