/*
 * Checks a bundle on disk against its seal. validateBundle first authenticates the seal and
 * compares the scanned tree with the sealed entries, then tests the caller's requirement, then the
 * nested bundles, and hashes file contents last. A nested bundle's digests are matched against the
 * outer seal without reading the files, so its check is complete only once checkContent has run on
 * the outer bundle. Helpers report through a Verdict, and the first refusal ends the check.
 */
#include "platform/codesign/seal_validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/code_signing.h"
#include "platform/codesign/bundle_tree.h"
#include "platform/codesign/file_hashing.h"
#include "platform/codesign/signing_key.h"

namespace vael {
namespace {

Verdict refuse(int status, std::string reason) { return {status, std::move(reason)}; }

// Reads root/folder/seal without following a link at the folder or the file.
Verdict readSealText(const std::string& root, const std::string& folder, std::string& text) {
  std::string where = root + "/" + folder + "/seal";
  int directory = ::open((root + "/" + folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0 && (errno == ENOENT || errno == ENOTDIR)) return refuse(kSealUnsigned, root + " is not signed");
  if (directory < 0) return refuse(kSealReadError, "cannot open " + where + ": " + std::strerror(errno));
  int fd = ::openat(directory, "seal", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Saved at once because close may overwrite errno.
  int openError = errno;
  ::close(directory);
  if (fd < 0 && openError == ENOENT) return refuse(kSealUnsigned, root + " is not signed");
  // A link in place of the seal fails with ELOOP under O_NOFOLLOW and lands here, as a bad seal
  // and not as an unsigned bundle.
  if (fd < 0) return refuse(kSealSignatureInvalid, "cannot open " + where + ": " + std::strerror(openError));
  struct stat info;
  Verdict verdict;
  // Checked on the open descriptor, so the answers concern the very file that is read. The size
  // limit comes before the resize and bounds the allocation.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxSealSize) {
    verdict = refuse(kSealSignatureInvalid, where + " is not a seal file");
  } else {
    text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t got = ::read(fd, text.data() + done, text.size() - done);
      if (got < 0 && errno == EINTR) continue;
      // A read of 0 means the file became shorter after fstat; a partial seal is refused, not
      // parsed.
      if (got <= 0) {
        verdict = refuse(kSealReadError, "cannot read " + where);
        break;
      }
      done += static_cast<size_t>(got);
    }
  }
  ::close(fd);
  return verdict;
}

// Reads, parses and authenticates the seal in root/folder.
std::optional<Seal> authenticSeal(const std::string& root, const std::string& folder, Verdict& verdict) {
  std::string text;
  verdict = readSealText(root, folder, text);
  if (!verdict.ok()) return std::nullopt;
  std::string error;
  auto decoded = decodeSeal(text, error);
  if (!decoded) {
    verdict = refuse(kSealSignatureInvalid, root + ": " + error);
    return std::nullopt;
  }
  // The key is taken from the seal itself, so this proves that its holder signed the text, not who
  // the holder is; that is left to a requirement.
  if (!signatureValid(decoded->seal.publicKey, decoded->signedText, decoded->seal.signature)) {
    verdict = refuse(kSealSignatureInvalid, root + ": the seal's signature is not authentic");
    return std::nullopt;
  }
  // checkNested dereferences the parse of this same text without testing it, and relies on this
  // check to do so.
  if (!parseRequirement(decoded->seal.requirement)) {
    verdict = refuse(kSealSignatureInvalid, root + ": the sealed designated requirement is malformed");
    return std::nullopt;
  }
  return std::move(decoded->seal);
}

const char* typeName(TreeEntry::Type type) {
  switch (type) {
    case TreeEntry::Type::directory: return "directory";
    case TreeEntry::Type::file: return "file";
    case TreeEntry::Type::link: return "symbolic link";
  }
  return "entry";
}

std::string difference(const TreeEntry& sealed, const TreeEntry& actual) {
  if (sealed.type != actual.type)
    return sealed.path + " was a " + typeName(sealed.type) + ", is a " + typeName(actual.type);
  if (sealed.executable != actual.executable)
    return sealed.path + (actual.executable ? " became executable" : " is no longer executable");
  if (sealed.target != actual.target) return "symbolic link " + sealed.path + " changed its target";
  return "file " + sealed.path + " changed";
}

// Both lists sorted by path. Returns the first difference, empty when none.
std::string compareEntries(const std::vector<SealedEntry>& sealed, const std::vector<TreeEntry>& actual,
                           bool strict) {
  // Walks both lists in step. With sealed a, c and actual a, b, c, the two a entries pair up, then
  // b sorts before c: strict mode refuses b as unsealed, otherwise only the actual index moves on
  // and the two c entries pair up.
  size_t s = 0, a = 0;
  while (s < sealed.size() || a < actual.size()) {
    if (a == actual.size() || (s < sealed.size() && sealed[s].entry.path < actual[a].path))
      return "sealed entry missing: " + sealed[s].entry.path;
    if (s == sealed.size() || actual[a].path < sealed[s].entry.path) {
      if (strict) return "entry not sealed: " + actual[a].path;
      ++a;
      continue;
    }
    if (!(sealed[s].entry == actual[a])) return difference(sealed[s].entry, actual[a]);
    ++s, ++a;
  }
  return {};
}

// Binary search, so the entries must be sorted by path. The pointer leads into seal and lasts no
// longer than its entries.
const SealedEntry* findSealed(const Seal& seal, const std::string& path) {
  auto it = std::lower_bound(seal.entries.begin(), seal.entries.end(), path,
                             [](const SealedEntry& e, const std::string& p) { return e.entry.path < p; });
  return it != seal.entries.end() && it->entry.path == path ? &*it : nullptr;
}

// The structure of root against its own seal; content is left to the caller.
std::optional<Seal> checkStructure(const std::string& root, bool strict, Verdict& verdict,
                                   TreeScan& scan) {
  auto seal = authenticSeal(root, signatureFolder(root), verdict);
  if (!seal) return std::nullopt;
  scan = scanTree(root);
  // A scan error is reported first, since an incomplete scan could otherwise pass for missing
  // entries.
  if (!scan.readError.empty()) verdict = refuse(kSealReadError, scan.readError);
  else if (strict && !scan.unsafe.empty()) verdict = refuse(kSealUnsafeEntry, scan.unsafe);
  else if (auto why = compareEntries(seal->entries, scan.entries, strict); !why.empty())
    verdict = refuse(kSealContentsChanged, why);
  if (!verdict.ok()) return std::nullopt;
  return seal;
}

// A nested bundle: its own seal and structure, and the same content digests
// as the outer seal, whose digests the caller then checks against the disk.
Verdict checkNested(const std::string& bundle, const std::string& nested, const Seal& outer, bool strict) {
  Verdict verdict;
  std::string root = bundle + "/" + nested;
  TreeScan scan;
  auto seal = checkStructure(root, strict, verdict, scan);
  if (seal && !satisfies(*parseRequirement(seal->requirement), {seal->identifier, seal->publicKey}))
    verdict = refuse(kSealSignatureInvalid, root + " does not satisfy its own designated requirement");
  for (size_t i = 0; seal && verdict.ok() && i < seal->entries.size(); ++i) {
    const SealedEntry& inner = seal->entries[i];
    if (inner.entry.type != TreeEntry::Type::file) continue;
    // Inner file f of nested bundle N is looked up as N/f. A file unknown to the outer seal is
    // refused even without strict mode, because checkContent hashes the outer seal's files alone
    // and would not read it.
    const SealedEntry* same = findSealed(outer, nested + "/" + inner.entry.path);
    if (!same || same->digests != inner.digests)
      verdict = refuse(kSealContentsChanged, "file " + inner.entry.path + " changed");
  }
  // The inner status is replaced by kSealNestedInvalid; its cause survives in the reason text.
  if (!verdict.ok()) verdict = refuse(kSealNestedInvalid, "nested code " + nested + ": " + verdict.reason);
  return verdict;
}

Verdict checkContent(const std::string& bundle, const Seal& seal) {
  std::vector<HashJob> jobs;
  // Parallel to jobs: digest i of the outcome is compared with files[i], so both lists must grow
  // together.
  std::vector<const SealedEntry*> files;
  for (const auto& sealed : seal.entries) {
    if (sealed.entry.type != TreeEntry::Type::file) continue;
    jobs.push_back({bundle + "/" + sealed.entry.path, sealed.entry.size});
    files.push_back(&sealed);
  }
  HashOutcome outcome = hashFiles(jobs);
  if (!outcome.error.empty()) return refuse(kSealContentsChanged, outcome.error);
  for (size_t i = 0; i < files.size(); ++i)
    if (outcome.digests[i] != files[i]->digests)
      return refuse(kSealContentsChanged, "file " + files[i]->entry.path + " changed");
  return Verdict::success();
}

}  // namespace

// Stops after decoding, unlike authenticSeal, so the requirement text may also be malformed and
// the caller must test its parse.
std::optional<Seal> readSeal(const std::string& bundle, Verdict& verdict) {
  std::string text;
  verdict = readSealText(bundle, signatureFolder(bundle), text);
  if (!verdict.ok()) return std::nullopt;
  std::string error;
  auto decoded = decodeSeal(text, error);
  if (!decoded) {
    verdict = refuse(kSealSignatureInvalid, bundle + ": " + error);
    return std::nullopt;
  }
  return std::move(decoded->seal);
}

Verdict validateBundle(const std::string& bundle, unsigned flags, const RequirementExpr* requirement) {
  // Unknown bits are refused, not ignored, so no caller takes success for a check that did not
  // run. The known mask is 25, so flags of 2 leave 2 and are refused.
  if (flags & ~kKnownValidityFlags) return refuse(kSealInvalidFlags, "unknown validity flags");
  struct stat info;
  if (::stat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return refuse(kSealNoCode, bundle + " is not a bundle directory");
  bool strict = flags & kStrictValidate;
  Verdict verdict;
  TreeScan scan;
  auto seal = checkStructure(bundle, strict, verdict, scan);
  if (!seal) return verdict;
  // Identifier and key come from the seal, so they can be relied on here only because
  // checkStructure has verified its signature.
  if (requirement && !satisfies(*requirement, {seal->identifier, seal->publicKey}))
    return refuse(kSealRequirementFailed, bundle + " does not satisfy the requirement " +
                                              formatRequirement(*requirement));
  if (flags & kCheckNestedCode) {
    for (const auto& nested : nestedBundles(scan.entries)) {
      verdict = checkNested(bundle, nested, *seal, strict);
      if (!verdict.ok()) return verdict;
    }
  }
  return checkContent(bundle, *seal);
}

}  // namespace vael
