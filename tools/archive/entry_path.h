#pragma once
// What an archive entry's name stands for. Names come from outside, so every
// one is checked here before it reaches the file system.
#include <string>

namespace vael {

// Throws the error that refuses an archive: PlatformError, domain other.
[[noreturn]] void refuse(const std::string& why);

enum class MemberKind {
  content,     // a file, directory or link of the tree
  attributes,  // "__MACOSX/DIR/._NAME": extended attributes of DIR/NAME
  ignored,     // anything else under "__MACOSX"
};

struct EntryName {
  MemberKind kind;
  // The normalised relative path of the entry ("a/b/c": no empty, "." or
  // trailing components); for attributes, the path of the file they belong to.
  std::string path;
};

// Classifies and normalises `name`. Refuses (throws) an empty name, an
// absolute one, one with a ".." component, or one that names nothing.
EntryName classifyEntry(const std::string& name);

// The AppleDouble member name that carries the attributes of `path`.
std::string attributesMemberFor(const std::string& path);

}  // namespace vael
