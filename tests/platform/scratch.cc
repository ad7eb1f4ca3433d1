/*
 * Builds bundles around the probe program and exchanges files with the running probes. A probe
 * announces itself through probe-report in the scratch directory and leaves once probe-release
 * appears there; awaitProbeReport and releaseProbes are the test's side of that exchange. Waiting
 * is done by polling in eventually().
 */
#include "tests/platform/scratch.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace vael::test {

// A destructor body runs before the base class destructor, so the release file is written while
// ScratchDir is still intact.
Scratch::~Scratch() { releaseProbes(path()); }

void makeBundle(const std::string& bundle, const std::optional<std::string>& infoPlist) {
  fs::create_directories(bundle + "/Contents/MacOS");
  if (infoPlist) std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary) << *infoPlist;
}

std::string infoPlistNaming(const std::string& name) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.example.probe</string>"
         "<key>CFBundleExecutable</key><string>" + name + "</string>"
         "</dict></plist>\n";
}

void makeProbeBundle(const std::string& bundle) {
  makeBundle(bundle, infoPlistNaming("probe"));
  fs::copy_file(VAEL_PROBE_APP, bundle + "/Contents/MacOS/probe");
  fs::permissions(bundle + "/Contents/MacOS/probe", fs::perms(0755));
}

bool eventually(const std::function<bool()>& done) {
  // 6000 rounds of 10 ms make about 60 seconds, plus the time done() takes; one last check follows
  // the final sleep.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::optional<ProbeReport> awaitProbeReport(const std::string& scratch) {
  const std::string path = scratch + "/probe-report";
  // Existence is enough: the probe writes under another name and renames the finished file.
  if (!eventually([&] { return ::access(path.c_str(), F_OK) == 0; })) return std::nullopt;
  const std::string text = readFile(path);
  ProbeReport report;
  const size_t first = text.find('\n');
  const size_t second = text.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  report.sessionLeader = text.substr(0, first) == "session-leader";
  report.descriptors = text.substr(first + 1, second - first - 1);
  for (size_t start = second + 1; start < text.size();) {
    // Every argument ends with a NUL, so "a\0\0" reads as "a" and an empty argument, and a missing
    // final NUL rejects the report.
    const size_t end = text.find('\0', start);
    if (end == std::string::npos) return std::nullopt;
    report.arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return report;
}

void releaseProbes(const std::string& scratch) {
  std::ofstream(scratch + "/probe-release") << "go\n";
}

}  // namespace vael::test
