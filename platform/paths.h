#pragma once
// Path texts as the installer compares them. Paths are plain absolute texts;
// standardizing works on the text alone and never looks at the disk.
#include <string>

namespace vael {

// `text` taken as a file path, made absolute against `cwd` and standardized:
// "." components dropped, each ".." removes the component before it, repeated
// and trailing separators removed. "/" stays "/".
std::string standardizePath(const std::string& text, const std::string& cwd);

// The path without its last component ("/" for a top-level entry).
std::string parentPath(const std::string& path);

// The last component; for "dir/" it is "dir".
std::string lastComponent(const std::string& path);

// The extension of the last component: the text after its last ".", or empty
// when it has none (a leading dot alone, as in ".app", is an extension too).
std::string pathExtension(const std::string& path);

// `dir` + "/" + `name`.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace vael
