#pragma once
// One campaign world: a signed application at version 1.0 installed in an
// Applications folder, a signed 2.0 in an update archive, and a transaction
// directory with its request and a "restart" command. A template is built
// once; each point copies it into a scratch directory of its own.
#include <optional>
#include <string>
#include <vector>

namespace vael::campaign {

inline constexpr const char* kBundleID = "com.tallowbright.vael";
inline constexpr const char* kOldVersion = "1.0";
inline constexpr const char* kNewVersion = "2.0";

struct Tools {
  std::string bin;  // folder of vael-update, vael-codesign, vael-archive, vael-test-app
  std::string update() const { return bin + "/vael-update"; }
  std::string codesign() const { return bin + "/vael-codesign"; }
  std::string archive() const { return bin + "/vael-archive"; }
  std::string app() const { return bin + "/vael-test-app"; }
};

// Made once per campaign run: the old bundle, the update archive, the key
// and the installed bundle's designated requirement.
struct Template {
  std::string root;
  std::string oldBundle;    // root/old/Vael.app
  std::string archive;      // root/update.zip
  std::string key;          // root/key.pem
  std::string requirement;  // designated requirement of the old bundle
};

// Writes a bundle whose program is the test application.
void makeBundle(const Tools& tools, const std::string& bundle, const std::string& version,
                const std::string& key);
Template makeTemplate(const Tools& tools, const std::string& root);

// A point's world below `base`: apps = base/Applications, txn = base/txn.
struct World {
  std::string base;
  std::string apps;
  std::string target;
  std::string txn;
  std::string archive;
  std::string appLog;
  std::string workspace() const { return apps + "/.vael-update-txn"; }
  std::vector<std::string> env() const;  // for the installer and the app it starts
};

// Lays out the world: copies the old bundle, writes request.json and, unless
// `command` is empty, command.json.
World makeWorld(const Template& tmpl, const std::string& base,
                const std::string& command = R"({"action":"restart","parent":0})");

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);  // "" when absent
void copyTree(const std::string& from, const std::string& to);
void removeTree(const std::string& path);
std::string makeScratch(const std::string& prefix);  // mkdtemp under /tmp

}  // namespace vael::campaign
