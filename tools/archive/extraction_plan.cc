/*
 * Works out in memory what an extraction will create. collect goes once through the archive and
 * gathers content and attributes in two maps keyed by normalised path; planExtraction then checks
 * ancestors, joins attributes to their entries, adds the directories that are only implied and
 * splits the result by kind. The checks on the tree wait until both maps are complete, so the
 * order of the archive's entries does not change their outcome.
 */
#include "tools/archive/extraction_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <sys/stat.h>

#include "tools/archive/entry_path.h"
#include "tools/archive/zip_reader.h"

namespace vael {
namespace {

constexpr size_t kAttributesLimit = 64 << 20;
constexpr mode_t kImpliedDirectoryMode = 0755;

enum class Kind { file, directory, link };

struct Collected {
  std::map<std::string, std::pair<Kind, PlannedEntry>> entries;
  std::map<std::string, Attributes> attributes;
};

void collectContent(archive_entry* e, const std::string& path, size_t index, Collected& c) {
  if (archive_entry_hardlink(e)) refuse("hard link refused: " + path);
  mode_t type = archive_entry_filetype(e);
  // Whatever is neither directory nor link counts as a file, which holds because collect calls
  // refuseSpecial first.
  Kind kind = type == AE_IFDIR ? Kind::directory : type == AE_IFLNK ? Kind::link : Kind::file;
  mode_t perm = archive_entry_perm(e);
  if (perm & (S_ISUID | S_ISGID)) refuse("set-user-id or set-group-id entry refused: " + path);
  PlannedEntry p;
  p.index = index;
  p.path = path;
  p.mode = perm & 07777;
  if (archive_entry_mtime_is_set(e)) {
    p.hasTime = true;
    p.mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
  }
  if (kind == Kind::file) {
    // An unset size becomes -1, so one test refuses it together with a negative one, and the cast
    // to unsigned below sees only values from 0 up.
    la_int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
    if (size < 0) refuse("file without a declared size refused: " + path);
    p.size = static_cast<uint64_t>(size);
  }
  if (kind == Kind::link) {
    const char* target = archive_entry_symlink(e);
    if (!target || !*target) refuse("link without a target refused: " + path);
    p.linkTarget = target;
  }
  // emplace keeps the first entry and reports false for a second. Paths are normalised, so "a/b"
  // and "a//b" collide here. The message uses path because p has been moved from.
  if (!c.entries.emplace(path, std::pair{kind, std::move(p)}).second) refuse("path given twice refused: " + path);
}

void refuseSpecial(archive_entry* e, const std::string& name) {
  mode_t type = archive_entry_filetype(e);
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) refuse("special file refused: " + name);
}

Collected collect(const std::string& archivePath) {
  Collected c;
  ZipReader reader(archivePath);
  while (archive_entry* e = reader.next()) {
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    EntryName entry = classifyEntry(name);
    refuseSpecial(e, name);
    if (entry.kind == MemberKind::content) {
      collectContent(e, entry.path, reader.index(), c);
    } else if (entry.kind == MemberKind::attributes) {
      if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e))
        refuse("AppleDouble member that is not a file refused: " + name);
      // Tested before the assignment below, which would silently replace the first set.
      if (c.attributes.count(entry.path)) refuse("path given twice refused: " + name);
      c.attributes[entry.path] = decodeAppleDouble(reader.readAll(kAttributesLimit));
    }
  }
  return c;
}

// Every proper ancestor of `path` must be a directory of the tree.
void addAncestors(const std::string& path, Collected& c, std::set<std::string>& implied) {
  // For "a/b/c" this looks at "a" and "a/b", not at the path itself. A missing ancestor is noted
  // rather than refused, and the set holds it once however many entries need it.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string ancestor = path.substr(0, slash);
    auto it = c.entries.find(ancestor);
    if (it == c.entries.end()) implied.insert(ancestor);
    else if (it->second.first == Kind::link) refuse("entry through a link refused: " + path);
    else if (it->second.first == Kind::file) refuse("entry inside a file refused: " + path);
  }
}

}  // namespace

ExtractionPlan planExtraction(const std::string& archivePath) {
  Collected c = collect(archivePath);
  std::set<std::string> implied;
  // Runs on the complete map: an ancestor listed later in the archive than its children is still
  // found and not taken for an implied one.
  for (const auto& [path, entry] : c.entries) addAncestors(path, c, implied);

  ExtractionPlan plan;
  for (auto& [path, attributes] : c.attributes) {
    // Attributes reach a file or explicit directory whether their member came before or after it
    // in the archive.
    auto it = c.entries.find(path);
    if (it != c.entries.end() && it->second.first != Kind::link) {
      it->second.second.attributes = std::move(attributes);
      continue;
    }
    if (implied.count(path)) continue;  // taken up with the implied directory below
    plan.warnings.push_back((it == c.entries.end() ? "attributes for a path the archive does not hold dropped: "
                                                   : "attributes of a link dropped: ") + path);
  }
  for (const auto& path : implied) {
    // hasTime stays false, so the archive sets no modification time on an implied directory.
    PlannedEntry p;
    p.path = path;
    p.mode = kImpliedDirectoryMode;
    auto a = c.attributes.find(path);
    if (a != c.attributes.end()) p.attributes = std::move(a->second);
    c.entries.emplace(path, std::pair{Kind::directory, std::move(p)});
  }
  // Moves the entries out into the plan. Implied directories are in the map by now, so they share
  // the order by path with the explicit ones.
  for (auto& [path, entry] : c.entries) {
    auto& [kind, p] = entry;
    // Saturates: sizes come from outside and must not wrap the sum below the limit.
    if (kind == Kind::file) plan.declaredBytes = p.size > UINT64_MAX - plan.declaredBytes ? UINT64_MAX
                                                                                         : plan.declaredBytes + p.size;
    (kind == Kind::file ? plan.files : kind == Kind::directory ? plan.directories : plan.links).push_back(std::move(p));
  }
  // The map is ordered by path, so a parent comes before its children.
  std::sort(plan.files.begin(), plan.files.end(), [](auto& a, auto& b) { return a.index < b.index; });
  return plan;
}

}  // namespace vael
