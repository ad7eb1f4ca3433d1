#pragma once
// Whole-tree operations of PosixFileSystem, over descriptors relative to the
// directory being worked on, so that a tree of thousands of files costs a few
// system calls per entry and no path is looked up twice.
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace vael::posix {

// See FileSystem::copyTree. Throws PlatformError; ENOTSUP for a FIFO, device
// or socket.
void copyTree(const std::string& from, const std::string& to);
// See FileSystem::removeTree.
void removeTree(const std::string& path);
// See FileSystem::listDirectory.
std::vector<std::string> listDirectory(const std::string& path);
// See FileSystem::walk. The walk holds one directory descriptor per level it
// is inside of.
std::unique_ptr<TreeWalk> walk(const std::string& root);

}  // namespace vael::posix
