/*
 * Provides scratch directories, small text files, shell commands and loop-mounted ext4 volumes. A
 * LoopVolume keeps its image and mount point inside its own ScratchDir and does its work through
 * shell(). Attached devices are collected in devices_ and the mount state in mounted_, and the
 * destructor undoes the setup from these two. Setup steps that fail throw std::runtime_error.
 */
#include "tests/storage/scratch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vael::testing {

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/vael-storage-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error_code, remove_all reports a failed removal instead of throwing; an exception
  // leaving a destructor would end the process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Forces buffered bytes out so that a write error shows here. A file that could not be opened
  // also ends in this throw.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Returns -1 if the command could not be started or did not exit normally, for example when a
// signal killed it. Only standard output is captured; standard error still goes to the test's own.
int shell(const std::string& command, std::string* output) {
  if (!output) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  output->clear();
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool canMountVolumes() {
  return ::geteuid() == 0 && ::access("/dev/loop-control", F_OK) == 0 &&
         shell("command -v mkfs.ext4 losetup >/dev/null") == 0;
}

LoopVolume::LoopVolume(int megabytes) {
  image_ = dir_ / "volume.img";
  mountPoint_ = dir_ / "mnt";
  std::filesystem::create_directory(mountPoint_);
  if (shell("truncate -s " + std::to_string(megabytes) + "M " + image_ + " && mkfs.ext4 -q " +
            image_) != 0)
    throw std::runtime_error("cannot make an ext4 image");
  attachAndMount();
}

// Unmounts before detaching, since a mounted device is in use. dir_ is destroyed after this body,
// so its removal no longer meets a mounted volume.
LoopVolume::~LoopVolume() {
  if (mounted_) shell("umount " + mountPoint_);
  for (const auto& device : devices_) shell("losetup -d " + device);
}

void LoopVolume::attachAndMount() {
  std::string device;
  if (shell("losetup -f --show " + image_, &device) != 0)
    throw std::runtime_error("cannot attach a loop device");
  while (!device.empty() && device.back() == '\n') device.pop_back();
  // Stored before the mount, so the destructor also detaches a device whose mount failed in
  // mountOnNewDevice().
  devices_.push_back(device);
  if (shell("mount " + device + " " + mountPoint_) != 0)
    throw std::runtime_error("cannot mount " + device);
  mounted_ = true;
}

void LoopVolume::unmount() {
  if (shell("umount " + mountPoint_) != 0) throw std::runtime_error("cannot unmount");
  // Reached only on success; after a failed umount the destructor tries again. The loop device
  // stays attached.
  mounted_ = false;
}

// Call unmount() first: the destructor unmounts only once.
void LoopVolume::mountOnNewDevice() {
  // The devices attached before stay attached, so losetup hands out another.
  attachAndMount();
}

void LoopVolume::remount(bool readOnly) {
  if (shell(std::string("mount -o remount,") + (readOnly ? "ro " : "rw ") + mountPoint_) != 0)
    throw std::runtime_error("cannot remount");
}

}  // namespace vael::testing
