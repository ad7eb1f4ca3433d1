/*
 * Lists a bundle's contents by path relative to its root, and works out where its seal lies, which
 * directories are nested code and what identifier it signs under. The scan goes down into
 * directories without following links and sorts its entries by path, an order signatureFolderIn
 * relies on. The first unsafe entry and the first read error are recorded instead of thrown, so a
 * caller must check both before relying on the entries.
 */
#include "platform/codesign/bundle_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "platform/property_list.h"

namespace vael {
namespace {

// Also what ends a loop of links: the 41st link followed counts as leading outside.
constexpr int kMaxLinkHops = 40;
constexpr const char* kCodeExtensions[] = {"app", "framework", "bundle", "appex", "xpc", "plugin"};

// Empty parts are dropped, so "/a//b/" gives a, b. The leading slash is lost, which is why
// leadsOutside tests for it separately.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream stream(path);
  std::string part;
  while (std::getline(stream, part, '/'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

std::string parentOf(const std::string& relative) {
  auto slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

bool readLink(const std::string& path, std::string& target) {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // readlink cuts silently, so a full buffer may hold only part of the target.
  if (length < 0 || static_cast<size_t>(length) >= buffer.size()) return false;
  target.assign(buffer.data(), static_cast<size_t>(length));
  return true;
}

// Follows the link at `link` (relative to `root`) through every link it meets
// on the way, as the kernel would, but tracking the position as components
// below the root: stepping above the root, an absolute target or a loop
// means the link leads outside. Missing components end the search inside.
bool leadsOutside(const std::string& root, const std::string& link, const std::string& target) {
  // A relative target starts from the link's own directory. For link "a/b" to "../../x", the
  // position begins as [a], the first ".." empties it and the second leads outside; "../x" would
  // end at x, inside.
  std::vector<std::string> position = components(parentOf(link));
  std::deque<std::string> pending;
  auto push = [&](const std::string& text) {
    auto parts = components(text);
    // The target's parts go in front of what is still pending: with "c" left to visit, a link to
    // "d/e" makes it d, e, c.
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return !text.empty() && text[0] == '/';
  };
  if (push(target)) return true;
  int hops = 0;
  while (!pending.empty()) {
    std::string part = pending.front();
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (position.empty()) return true;
      position.pop_back();
      continue;
    }
    position.push_back(part);
    std::string path = root + "/" + joined(position);
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
    std::string next;
    if (++hops > kMaxLinkHops || !readLink(path, next)) return true;
    // The link's own name gives way to its target, which is resolved from the directory holding
    // the link.
    position.pop_back();
    if (push(next)) return true;
  }
  return false;
}

class Scanner {
 public:
  explicit Scanner(std::string root) : root_(std::move(root)) {
    folder_ = signatureFolder(root_);
    file_ = signatureFile(root_);
  }

  // Good for one call, as the result is moved out. Sorting removes the dependence on readdir's
  // order, so the same tree gives the same list.
  TreeScan run() {
    walk("");
    std::sort(scan_.entries.begin(), scan_.entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    return std::move(scan_);
  }

 private:
  void noteUnsafe(const std::string& why) {
    if (scan_.unsafe.empty()) scan_.unsafe = why;
  }
  // Reads errno, so call it straight after the failing call, before anything can change it.
  void noteReadError(const std::string& what, const std::string& relative) {
    if (scan_.readError.empty())
      scan_.readError = what + " " + (relative.empty() ? root_ : relative) + ": " + std::strerror(errno);
  }

  void walk(const std::string& relative) {
    std::string directory = relative.empty() ? root_ : root_ + "/" + relative;
    DIR* stream = ::opendir(directory.c_str());
    if (!stream) return noteReadError("cannot open directory", relative);
    // Names are collected and the stream closed before going deeper, so a deep tree does not hold
    // one descriptor open per level.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (dirent* entry = ::readdir(stream)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) noteReadError("cannot read directory", relative);
    ::closedir(stream);
    for (const auto& name : names) visit(relative.empty() ? name : relative + "/" + name);
  }

  void visit(const std::string& relative) {
    struct stat info;
    std::string path = root_ + "/" + relative;
    if (::lstat(path.c_str(), &info) != 0) return noteReadError("cannot examine", relative);
    TreeEntry entry;
    entry.path = relative;
    if (S_ISDIR(info.st_mode)) {
      entry.type = TreeEntry::Type::directory;
      // The bundle's own signature folder is not listed, so creating it does not change the
      // listing. It is still walked, so a stray file beside the seal does appear.
      if (relative != folder_) scan_.entries.push_back(entry);
      return walk(relative);
    }
    if (S_ISREG(info.st_mode)) {
      // The seal cannot cover its own contents. Only the root's seal is skipped; those of nested
      // bundles are listed like other files.
      if (relative == file_) return;
      entry.type = TreeEntry::Type::file;
      entry.executable = (info.st_mode & 0111) != 0;
      entry.size = static_cast<std::uint64_t>(info.st_size);
      if (info.st_mode & (S_ISUID | S_ISGID)) noteUnsafe("set-user-id or set-group-id file " + relative);
      scan_.entries.push_back(entry);
      return;
    }
    if (S_ISLNK(info.st_mode)) {
      entry.type = TreeEntry::Type::link;
      if (!readLink(path, entry.target)) return noteReadError("cannot read link", relative);
      if (leadsOutside(root_, relative, entry.target))
        noteUnsafe("symbolic link leads outside the bundle: " + relative + " -> " + entry.target);
      scan_.entries.push_back(entry);
      return;
    }
    // Sockets, pipes and devices are noted but not added to the entries.
    noteUnsafe("special file " + relative);
  }

  std::string root_;
  std::string folder_;
  std::string file_;
  TreeScan scan_;
};

// Uses lstat, so a symbolic link to a directory does not count, just as it is not a directory
// entry in a scan.
bool isDirectory(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Gives "" for a file that is unreadable, does not parse, has no dictionary at its root or lacks
// the key; signingIdentifier then falls back to the bundle's name.
std::string identifierFrom(const std::string& plistPath) {
  std::ifstream in(plistPath, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  try {
    auto list = parsePropertyList(bytes.str());
    if (list.root != PropertyList::Kind::dictionary) return {};
    return list.string("CFBundleIdentifier").value_or("");
  } catch (const std::exception&) {
    return {};
  }
}

std::string lastComponent(const std::string& path) {
  auto parts = components(path);
  return parts.empty() ? path : parts.back();
}

}  // namespace

std::string signatureFolder(const std::string& bundle) {
  return isDirectory(bundle + "/Contents") ? "Contents/_CodeSignature" : "_CodeSignature";
}

std::string signatureFile(const std::string& bundle) { return signatureFolder(bundle) + "/seal"; }

TreeScan scanTree(const std::string& bundle) { return Scanner(bundle).run(); }

// The same choice as signatureFolder, made from a listing instead of the disk. `entries` must be
// sorted by path for the binary search, and `root` is a nested bundle's path within that listing.
std::string signatureFolderIn(const std::vector<TreeEntry>& entries, const std::string& root) {
  std::string contents = root + "/Contents";
  auto it = std::lower_bound(entries.begin(), entries.end(), contents,
                             [](const TreeEntry& e, const std::string& p) { return e.path < p; });
  bool hasContents = it != entries.end() && it->path == contents && it->type == TreeEntry::Type::directory;
  return hasContents ? contents + "/_CodeSignature" : root + "/_CodeSignature";
}

bool isCodeBundleName(const std::string& name) {
  auto dot = name.rfind('.');
  // A name that is only an extension, such as ".app", is not a bundle. Otherwise the last dot
  // decides: "A.app" matches, "A.app.zip" does not.
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  return std::any_of(std::begin(kCodeExtensions), std::end(kCodeExtensions),
                     [&](const char* known) { return extension == known; });
}

std::vector<std::string> nestedBundles(const std::vector<TreeEntry>& entries) {
  bool hasContents = std::any_of(entries.begin(), entries.end(), [](const TreeEntry& e) {
    return e.path == "Contents" && e.type == TreeEntry::Type::directory;
  });
  std::string area = hasContents ? "Contents/" : "";
  std::vector<std::string> found;
  for (const auto& entry : entries)
    if (entry.type == TreeEntry::Type::directory && entry.path.starts_with(area) &&
        isCodeBundleName(lastComponent(entry.path)))
      found.push_back(entry.path);
  // Depth is the number of slashes: "Contents/A.app/Contents/B.xpc" has 3 and comes before
  // "Contents/A.app" with 1, so inner bundles are sealed first. Bundles of equal depth keep their
  // path order.
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(found.begin(), found.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return found;
}

std::string signingIdentifier(const std::string& bundle) {
  std::string fromPlist;
  struct stat info;
  // Only the file's existence picks the place: a Contents/Info.plist without a usable identifier
  // leads to the bundle's name, not to Resources/Info.plist.
  if (::stat((bundle + "/Contents/Info.plist").c_str(), &info) == 0)
    fromPlist = identifierFrom(bundle + "/Contents/Info.plist");
  else
    fromPlist = identifierFrom(bundle + "/Resources/Info.plist");
  return fromPlist.empty() ? lastComponent(bundle) : fromPlist;
}

}  // namespace vael
