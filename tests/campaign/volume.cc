/*
 * Creates, mounts and unmounts ext4 images through the system tools, and cuts a mounted one off
 * with an ioctl. After cutPower the file system refuses further work, so it has to be unmounted
 * and mounted again, which replays its journal, before its contents can be checked.
 */
#include "tests/campaign/volume.h"

#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/campaign/run.h"

// From linux/ext4.h, which is not installed as a user header.
#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#define VAEL_EXT4_GOING_FLAGS_NOLOGFLUSH 0x2

namespace vael::campaign {

void makeImage(const std::string& image, int megabytes) {
  mustRun({"/usr/bin/truncate", "-s", std::to_string(megabytes) + "M", image});
  mustRun({"/sbin/mkfs.ext4", "-q", "-F", image});
}

void mountImage(const std::string& image, const std::string& dir) {
  // noauto_da_alloc turns off ext4's implicit flush when a file is replaced by rename or
  // truncation, so a missing fsync can show up as lost data.
  mustRun({"/bin/mount", "-o", "loop,noauto_da_alloc", image, dir});
}

bool unmount(const std::string& dir) {
  // A volume stays busy while a process still uses it, so umount is retried 20 times, 100 ms
  // apart, for about two seconds.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const Outcome outcome = runProgram({"/bin/umount", dir}, "");
    if (outcome.exited && outcome.status == 0) return true;
    ::usleep(100000);
  }
  return false;
}

void cutPower(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + dir);
  __u32 flags = VAEL_EXT4_GOING_FLAGS_NOLOGFLUSH;
  const int rc = ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("EXT4_IOC_SHUTDOWN " + dir);
}

void syncVolume(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

}  // namespace vael::campaign
