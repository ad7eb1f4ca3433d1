/*
 * Splits, joins and normalizes paths purely as text. standardizePath rebuilds a path from a stack
 * of components, while the other functions cut or join at a slash and leave "." and ".." as they
 * are.
 */
#include "platform/paths.h"

#include <vector>

namespace vael {

std::string standardizePath(const std::string& text, const std::string& cwd) {
  std::string full = (!text.empty() && text[0] == '/') ? text : cwd + "/" + text;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a". With "/a/b/../c", b is
      // pushed, then popped, leaving "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string parentPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // For "/" the slash is at 0 and nothing follows it, so the result is empty.
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string pathExtension(const std::string& path) {
  std::string name = lastComponent(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  // "x.tar.gz" gives "gz"; "x." gives an empty text, just like a name without a dot.
  return name.substr(dot + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace vael
