#pragma once
// Loop-mounted ext4 images for the power-cut and volume cases (root only).
#include <string>

namespace vael::campaign {

// truncate + mkfs.ext4 -q.
void makeImage(const std::string& image, int megabytes);
// mount -o loop,noauto_da_alloc (read-write).
void mountImage(const std::string& image, const std::string& dir);
// umount; the loop device goes with it. Returns false when it failed.
bool unmount(const std::string& dir);
// Cuts the volume off as a power loss would: EXT4_IOC_SHUTDOWN without
// flushing the journal. Throws std::runtime_error when the ioctl fails.
void cutPower(const std::string& dir);
// Flushes everything on the volume that holds `dir`.
void syncVolume(const std::string& dir);

}  // namespace vael::campaign
