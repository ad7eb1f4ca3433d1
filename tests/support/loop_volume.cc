/*
 * Builds an ext4 image in a scratch directory and drives it with shell commands for mounting,
 * unmounting and remounting. attachAndMount serves both the constructor and later mounts, and adds
 * each device to a list that the destructor detaches.
 */
#include "tests/support/loop_volume.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/shell.h"

namespace vael::testing {

bool canMountVolumes() {
  return ::geteuid() == 0 && ::access("/dev/loop-control", F_OK) == 0 &&
         shell("command -v mkfs.ext4 losetup >/dev/null") == 0;
}

LoopVolume::LoopVolume(int megabytes) {
  image_ = dir_ / "volume.img";
  mountPoint_ = dir_ / "mnt";
  std::filesystem::create_directory(mountPoint_);
  // -F lets mkfs work on a regular file. If this throws, dir_ is already constructed, so its
  // destructor still removes the scratch directory.
  if (shell("truncate -s " + std::to_string(megabytes) + "M " + image_ + " && mkfs.ext4 -q -F " +
            image_) != 0)
    throw std::runtime_error("cannot make an ext4 image");
  attachAndMount();
}

LoopVolume::~LoopVolume() {
  // Unmounting comes before detaching, and both before dir_ is destroyed, since its destructor
  // deletes the tree containing the mount point.
  if (mounted_) shell("umount " + mountPoint_);
  for (const auto& device : devices_) shell("losetup -d " + device);
}

void LoopVolume::attachAndMount() {
  std::string device;
  if (shell("losetup -f --show " + image_, &device) != 0)
    throw std::runtime_error("cannot attach a loop device");
  while (!device.empty() && device.back() == '\n') device.pop_back();
  if (shell("mount " + device + " " + mountPoint_) != 0) {
    // A constructor that throws runs no destructor: detach here.
    shell("losetup -d " + device);
    throw std::runtime_error("cannot mount " + device);
  }
  // Recorded only after a successful mount; the failure path above has already detached its
  // device.
  devices_.push_back(device);
  mounted_ = true;
}

void LoopVolume::unmount() {
  if (shell("umount " + mountPoint_) != 0) throw std::runtime_error("cannot unmount");
  mounted_ = false;
}

void LoopVolume::mountOnNewDevice() {
  // The devices attached before stay attached, so losetup hands out another.
  attachAndMount();
}

void LoopVolume::remount(bool readOnly) {
  if (shell(std::string("mount -o remount,") + (readOnly ? "ro " : "rw ") + mountPoint_) != 0)
    throw std::runtime_error("cannot remount");
}

}  // namespace vael::testing
