/*
 * Builds the files of a test world and reads back what the engine made of them. The constructor
 * lays out an installed 1.0 bundle, an archive directory with a 2.0 bundle, and a transaction
 * directory holding request.json. Tests then overwrite single records or bundles through the write
 * helpers before they start the engine. All paths hang below one scratch root.
 */
#include "tests/engine/world.h"

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/paths.h"
#include "records/failure.h"
#include "platform/property_list.h"
#include "records/records.h"

namespace vael::testing {

// An exception of another type passes through, so the test fails instead of comparing a misleading
// string.
std::string failureOf(const std::function<void()>& work) {
  try {
    work();
    return "";
  } catch (const Failure& failure) {
    return failure.code();
  } catch (const PlatformError& error) {
    return std::string("platform: ") + error.what();
  }
}

World::World() {
  root = scratch.path();
  target = root + "/Applications/Vael.app";
  directory = root + "/txn-7f3c";
  archive = root + "/archive";
  std::filesystem::create_directories(root + "/Applications");
  std::filesystem::create_directories(directory);
  makeBundle(target, "1.0");
  makeBundle(archive + "/Vael.app", "2.0");
  // Set here because services is initialised before root has a value. The directory itself is not
  // created.
  services.agentDirectory = root + "/agents";
  writeRequest();
}

// Writes over an existing bundle in place and leaves its other files alone. Version and identifier
// go into the XML unescaped, so they must not contain markup characters.
void World::makeBundle(const std::string& path, const std::string& version, const std::string& seal,
                       const std::string& identifier) {
  std::filesystem::create_directories(path + "/Contents/MacOS");
  writeFile(path + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
            "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
            "<key>CFBundleExecutable</key><string>vael</string></dict></plist>\n");
  writeFile(path + "/Contents/MacOS/vael", "program " + version);
  writeFile(path + "/Contents/_seal", seal);
}

// A non-empty text becomes one argument as it stands; it is not split at spaces.
void World::writeRequest(const std::string& extraArguments) {
  Request r{target, archive, "2.0", "com.tallowbright.vael", {}, root + "/agents/com.tallowbright.vael.update.7f3c.service"};
  if (!extraArguments.empty()) r.arguments.push_back(extraArguments);
  writeFile(directory + "/request.json", encodeRequest(r));
}

// Replaces earlier content. The parent directory must exist, since the stream does not create it.
void World::writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void World::writeCommand(const std::string& action, int parent) {
  writeFile(directory + "/command.json", encodeCommand({action, parent}));
}

// Both values are placed in the JSON unescaped, so they must not contain quotes or backslashes.
void World::writeBoot(const std::string& version, const std::string& bootTarget) {
  writeFile(directory + "/boot.json",
            "{\"version\":\"" + version + "\",\"target\":\"" + bootTarget + "\"}");
}

std::string World::read(const std::string& path) { return files.readFile(path); }

// symlink_status looks at the link itself, so a dangling link counts as existing.
bool World::exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

std::string World::installedVersion() {
  return parsePropertyList(read(target + "/Contents/Info.plist")).string("CFBundleShortVersionString").value_or("");
}

Services World::servicesWith(FileSystem& other) const {
  // The values are matched by position and must follow the order of the members of Services.
  return Services{other,          services.signing, services.processes, services.launcher,
                  services.mainQueue, services.clock, services.children, services.log,
                  services.archiveTool, services.agentDirectory};
}

State World::journal() { return decodeState(read(directory + "/state.json")); }

}  // namespace vael::testing
