/*
 * Seals a bundle by scanning its tree, hashing its regular files, signing the collected facts and
 * storing the result inside it. Nested bundles are sealed first, because their seal files are
 * among the files the outer seal hashes. A failure before storeSeal leaves that bundle's old seal
 * in place, though nested bundles already done keep their new ones.
 */
#include "platform/codesign/bundle_signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/codesign/bundle_tree.h"
#include "platform/codesign/file_hashing.h"
#include "platform/codesign/requirement_language.h"
#include "platform/codesign/seal.h"
#include "platform/codesign/signing_key.h"
#include "platform/error.h"

namespace vael {
namespace {

[[noreturn]] void refuse(const std::string& why) { throw PlatformError(ErrorDomain::other, 1, why); }

TreeScan safeScan(const std::string& bundle) {
  struct stat info;
  if (::stat(bundle.c_str(), &info) != 0) throw PlatformError::posix(errno, "stat", bundle);
  if (!S_ISDIR(info.st_mode)) refuse(bundle + " is not a bundle directory");
  TreeScan scan = scanTree(bundle);
  // The read error is checked first: a scan that could not read everything may also have missed an
  // unsafe entry.
  if (!scan.readError.empty()) refuse(scan.readError);
  if (!scan.unsafe.empty()) refuse("refusing to sign " + bundle + ": " + scan.unsafe);
  return scan;
}

void writeAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t written = ::write(fd, data.data() + done, data.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw PlatformError::posix(errno, "write", path);
    done += static_cast<size_t>(written);
  }
}

void syncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw PlatformError::posix(errno, "open", path);
  int result = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int error = errno;
  ::close(fd);
  if (result != 0) throw PlatformError::posix(error, "fsync", path);
}

// Writes the seal through a temporary file renamed over the old one, so a
// bundle always holds either its old seal or the whole new one.
void storeSeal(const std::string& bundle, const std::string& text) {
  std::string folder = bundle + "/" + signatureFolder(bundle);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) throw PlatformError::posix(errno, "mkdir", folder);
  // The temporary file lies in the seal's own folder so that the rename stays within one file
  // system.
  std::string temporary = folder + "/seal.XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw PlatformError::posix(errno, "mkstemp", temporary);
  try {
    // mkstemp creates the file with mode 0600; other users need to read the seal too.
    if (::fchmod(fd, 0644) != 0) throw PlatformError::posix(errno, "fchmod", temporary);
    writeAll(fd, text, temporary);
    // Flushed before the rename, so that after a crash the final name does not point at unwritten
    // data.
    if (::fsync(fd) != 0) throw PlatformError::posix(errno, "fsync", temporary);
    if (::close(fd) != 0) {
      // A descriptor must not be closed again after a failed close; -1 tells the handler below to
      // skip it.
      fd = -1;
      throw PlatformError::posix(errno, "close", temporary);
    }
    fd = -1;
    std::string final = folder + "/seal";
    if (::rename(temporary.c_str(), final.c_str()) != 0) throw PlatformError::posix(errno, "rename", temporary);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  syncDirectory(folder);
}

// The canonical designated requirement for signing `bundle` with `key`.
std::string designatedRequirement(const std::string& bundle, const EVP_PKEY& key,
                                  const std::optional<std::string>& requirement) {
  SignerFacts facts{signingIdentifier(bundle), publicKeyText(key)};
  std::string text = requirement.value_or(defaultDesignatedRequirement(facts.identifier, facts.publicKey));
  std::string error;
  auto parsed = parseRequirement(text, &error);
  if (!parsed) refuse("the requirement is not valid: " + error);
  // A requirement naming another identifier or key would make the bundle fail its own requirement,
  // so it is refused before anything is written.
  if (!satisfies(*parsed, facts))
    refuse("the requirement is not satisfied by this signature (identifier \"" + facts.identifier + "\")");
  return formatRequirement(*parsed);
}

void signOne(const std::string& bundle, const EVP_PKEY& key, const std::optional<std::string>& requirement) {
  Seal seal;
  seal.identifier = signingIdentifier(bundle);
  seal.publicKey = publicKeyText(key);
  seal.requirement = designatedRequirement(bundle, key, requirement);

  // Scanned afresh, since sealing the nested bundles has changed files since signBundle's scan.
  TreeScan scan = safeScan(bundle);
  std::vector<HashJob> jobs;
  for (const auto& entry : scan.entries)
    if (entry.type == TreeEntry::Type::file) jobs.push_back({bundle + "/" + entry.path, entry.size});
  HashOutcome hashed = hashFiles(jobs);
  if (!hashed.error.empty()) refuse(hashed.error);
  // Digests come in job order, and jobs hold files only, so `next` advances only at files: for
  // directory, file, link, file, digests 0 and 1 go to the second and fourth entries.
  size_t next = 0;
  for (auto& entry : scan.entries) {
    SealedEntry sealed{std::move(entry), {}};
    if (sealed.entry.type == TreeEntry::Type::file) sealed.digests = std::move(hashed.digests[next++]);
    seal.entries.push_back(std::move(sealed));
  }
  // Signed last, once identifier, key, requirement and entries are all filled in.
  seal.signature = signMessage(key, sealBody(seal));
  storeSeal(bundle, encodeSeal(seal));
}

}  // namespace

void signBundle(const std::string& bundle, const EVP_PKEY& key, const std::optional<std::string>& requirement) {
  TreeScan scan = safeScan(bundle);
  // Refuse a bad requirement before any nested bundle is re-signed.
  std::string designated = designatedRequirement(bundle, key, requirement);
  for (const auto& nested : nestedBundles(scan.entries)) signOne(bundle + "/" + nested, key, std::nullopt);
  // `designated` is already the canonical text; signOne parses and checks it again.
  signOne(bundle, key, designated);
}

void signBundleOnly(const std::string& bundle, const EVP_PKEY& key,
                    const std::optional<std::string>& requirement) {
  signOne(bundle, key, requirement);
}

}  // namespace vael
