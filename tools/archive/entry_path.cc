/*
 * Turns the names stored in an archive into relative paths and sorts them into content,
 * AppleDouble attributes and the rest. classifyEntry splits a name with components, which drops or
 * refuses single parts, and joins what is left; attributesMemberFor builds a member name in the
 * other direction. Bad names leave through refuse as an exception, so callers see accepted paths
 * only.
 */
#include "tools/archive/entry_path.h"

#include <vector>

#include "platform/error.h"

namespace vael {
namespace {

const std::string kMetadataDir = "__MACOSX";
const std::string kAttributesPrefix = "._";

std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  // With <= the text after the last slash is taken too, even when empty: "a//b/" splits into "a",
  // "", "b" and "", and the empty parts are dropped below.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") refuse("entry with a \"..\" component refused: " + name);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::string join(std::vector<std::string>::const_iterator begin,
                 std::vector<std::string>::const_iterator end) {
  std::string path;
  for (auto it = begin; it != end; ++it) path += (path.empty() ? "" : "/") + *it;
  return path;
}

}  // namespace

void refuse(const std::string& why) { throw PlatformError(ErrorDomain::other, 0, why); }

EntryName classifyEntry(const std::string& name) {
  if (name.empty()) refuse("entry with an empty name refused");
  if (name.front() == '/') refuse("entry with an absolute path refused: " + name);
  auto parts = components(name);
  if (parts.empty()) refuse("entry that names no file refused: " + name);
  if (parts.front() != kMetadataDir) return {MemberKind::content, join(parts.begin(), parts.end())};
  const std::string& leaf = parts.back();
  if (parts.size() < 2 || leaf.size() <= kAttributesPrefix.size() ||
      leaf.compare(0, kAttributesPrefix.size(), kAttributesPrefix) != 0)
    return {MemberKind::ignored, ""};
  // "__MACOSX/a/._b" gives dir "a" and file "b", so the path is "a/b".
  std::string dir = join(parts.begin() + 1, parts.end() - 1);
  std::string file = leaf.substr(kAttributesPrefix.size());
  // Stripping the prefix can uncover a dot name that components did not see: "._.." leaves "..".
  if (file == "." || file == "..") refuse("entry with a \"..\" component refused: " + name);
  return {MemberKind::attributes, dir.empty() ? file : dir + "/" + file};
}

std::string attributesMemberFor(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return kMetadataDir + "/" + kAttributesPrefix + path;
  return kMetadataDir + "/" + path.substr(0, slash + 1) + kAttributesPrefix + path.substr(slash + 1);
}

}  // namespace vael
