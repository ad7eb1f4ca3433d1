#pragma once
// Loop-mounted ext4 volumes for the real-disk cases that need a second, a
// read-only or a full volume (root only).
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace vael::testing {

// Whether this process may mount loop volumes (root with a loop driver and
// the ext4 tools).
bool canMountVolumes();

// An ext4 image of `megabytes` in its own scratch directory, attached to a
// loop device and mounted. Everything is unmounted and detached when it goes,
// also when the test failed half way. Every operation throws
// std::runtime_error when its command fails.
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
