#pragma once
// Test helpers for real-disk tests: a scratch directory under /tmp, small
// file helpers, and loop-mounted ext4 volumes for the cases that need a
// second, a read-only or a full volume.
#include <string>
#include <vector>

namespace vael::testing {

// A fresh directory under /tmp, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeText(const std::string& path, const std::string& content);
std::string readText(const std::string& path);
// Names in `dir`, sorted, hidden ones included.
std::vector<std::string> namesIn(const std::string& dir);
// Runs a shell command line; its exit status. Output goes to `output` when
// given, else to the test's own output.
int shell(const std::string& command, std::string* output = nullptr);

// Whether this process may mount loop volumes (root with a loop driver).
bool canMountVolumes();

// An ext4 image in its own scratch directory, attached to a loop device and
// mounted. Everything is unmounted and detached when it goes, also when the
// test failed half way.
class LoopVolume {
 public:
  explicit LoopVolume(int megabytes = 16);
  ~LoopVolume();
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  const std::string& mountPoint() const { return mountPoint_; }
  const std::string& device() const { return devices_.back(); }
  void unmount();
  // Mounts the image again on a loop device that has not held it before.
  void mountOnNewDevice();
  void remount(bool readOnly);

 private:
  void attachAndMount();

  ScratchDir dir_;
  std::string image_;
  std::string mountPoint_;
  std::vector<std::string> devices_;
  bool mounted_ = false;
};

}  // namespace vael::testing
