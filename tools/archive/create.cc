/*
 * Writes a directory tree to a ZIP file through libarchive. createArchive opens the source, and
 * addTree then walks it depth first by directory descriptor, handing each directory, regular file
 * and symbolic link to the one Writer. For files and directories the Writer adds their user
 * extended attributes as a separate AppleDouble member right after the entry. Writer::close has to
 * come last: if an exception ends the work earlier, the Writer's destructor deletes the unfinished
 * archive.
 */
#include "tools/archive/create.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>
#include <cstdlib>

#include "platform/error.h"
#include "tools/archive/apple_double.h"
#include "tools/archive/entry_path.h"

namespace vael {
namespace {

const std::string kUserPrefix = "user.";
constexpr size_t kCopyBlock = 1 << 20;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

class Writer {
 public:
  // Keeps a reference to warn, which therefore has to outlive the Writer.
  Writer(const std::string& path, const Warn& warn) : path_(path), warn_(warn), a_(archive_write_new()) {
    if (!a_ || archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_open_filename(a_, path.c_str()) != ARCHIVE_OK)
      fail("cannot create archive");
  }
  ~Writer() {
    archive_write_free(a_);
    // Reached with closed_ unset when an exception unwinds the Writer, so no partial archive is
    // left behind. The archive handle is released first.
    if (!closed_) ::unlink(path_.c_str());
  }
  void close() {
    if (archive_write_close(a_) != ARCHIVE_OK) fail("cannot finish archive");
    // Set after success alone, so an archive that could not be finished is deleted as well.
    closed_ = true;
  }

  void addDirectory(int fd, const std::string& name, const struct stat& st, const std::string& where) {
    EntryPtr e = entryFor(name, st);
    header(e.get());
    addAttributes(readAttributes(fd, where), name, st);
  }

  void addFile(int fd, const std::string& name, const struct stat& st, const std::string& where) {
    EntryPtr e = entryFor(name, st);
    // The size goes into the header, before the content is read, and comes from the caller's
    // earlier stat.
    archive_entry_set_size(e.get(), st.st_size);
    header(e.get());
    std::vector<char> buffer(kCopyBlock);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw PlatformError::posix(errno, "cannot read", where);
      if (n == 0) break;
      // A count below n is a failure too, since part of the content would be absent from the
      // archive.
      if (archive_write_data(a_, buffer.data(), static_cast<size_t>(n)) != n) fail("cannot write archive");
    }
    addAttributes(readAttributes(fd, where), name, st);
  }

  void addLink(const std::string& name, const std::string& target, const struct stat& st, const std::string& where) {
    EntryPtr e = entryFor(name, st);
    archive_entry_set_symlink(e.get(), target.c_str());
    header(e.get());
    // Asking with a null buffer returns the size of the name list, so a positive result means
    // there are attributes. The "l" form looks at the link and not at its target, and an error
    // here is ignored because the link itself is already stored.
    if (::llistxattr(where.c_str(), nullptr, 0) > 0) warn_("attributes of a link are not archived: " + where);
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    // There is no message to fetch when the handle could not be allocated, and libarchive may have
    // none set.
    const char* message = a_ ? archive_error_string(a_) : nullptr;
    refuse(what + " " + path_ + ": " + (message ? message : "unknown error"));
  }

  EntryPtr entryFor(const std::string& name, const struct stat& st) {
    EntryPtr e(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    // st_mode carries the file type as well as the permissions, so this also tells libarchive what
    // kind of entry it is.
    archive_entry_set_mode(e.get(), st.st_mode);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return e;
  }

  void header(archive_entry* e) {
    if (archive_write_header(a_, e) != ARCHIVE_OK) fail("cannot write entry to archive");
  }

  static Attributes readAttributes(int fd, const std::string& where) {
    std::string names;
    for (;;) {
      ssize_t n = ::flistxattr(fd, nullptr, 0);
      // A file system without extended attributes counts as having none.
      if (n < 0 && errno == ENOTSUP) return {};
      if (n < 0) throw PlatformError::posix(errno, "cannot list attributes of", where);
      names.resize(static_cast<size_t>(n));
      n = ::flistxattr(fd, names.data(), names.size());
      if (n >= 0) {
        names.resize(static_cast<size_t>(n));
        break;
      }
      // ERANGE means the list grew between the size query and the read, so both are done again
      // with the new size.
      if (errno != ERANGE) throw PlatformError::posix(errno, "cannot list attributes of", where);
    }
    Attributes out;
    // Names are stored back to back, each ended by a NUL. For "user.a" and "user.bc" the list has
    // 15 bytes: at takes the values 0 and 7, then reaches 15 and the loop ends.
    for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
      std::string name = names.c_str() + at;
      if (name.compare(0, kUserPrefix.size(), kUserPrefix) != 0) continue;
      // Cutting the prefix turns "user.com.apple.FinderInfo" into the name the AppleDouble encoder
      // gives its own field.
      out.push_back({name.substr(kUserPrefix.size()), readAttribute(fd, name, where)});
    }
    // The kernel promises no order, so sorting keeps the encoded bytes the same for the same
    // attributes.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return out;
  }

  static std::string readAttribute(int fd, const std::string& name, const std::string& where) {
    for (;;) {
      ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (n < 0) throw PlatformError::posix(errno, "cannot read attribute " + name + " of", where);
      std::string value(static_cast<size_t>(n), '\0');
      n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      // The value may have shrunk since the size query, so it is cut to the length really read.
      if (n >= 0) return value.substr(0, static_cast<size_t>(n));
      if (errno != ERANGE) throw PlatformError::posix(errno, "cannot read attribute " + name + " of", where);
    }
  }

  void addAttributes(const Attributes& attributes, const std::string& name, const struct stat& st) {
    if (attributes.empty()) return;
    std::string path = name;
    // Directory entries end in a slash, which has to go before the member's name is built from the
    // last component.
    if (!path.empty() && path.back() == '/') path.pop_back();
    std::string data = encodeAppleDouble(attributes);
    struct stat member = st;
    // The member is a regular file even when it describes a directory; the modification time is
    // kept from the original.
    member.st_mode = S_IFREG | 0644;
    EntryPtr e = entryFor(attributesMemberFor(path), member);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    header(e.get());
    if (archive_write_data(a_, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
      fail("cannot write archive");
  }

  std::string path_;
  const Warn& warn_;
  archive* a_;
  bool closed_ = false;
};

std::vector<std::string> sortedNames(int dirfd, const std::string& where) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is used to
  // leave the caller's open. Both share one read position, so a descriptor listed once would not
  // start at the beginning again.
  int copy = ::dup(dirfd);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) ::close(copy);
    throw PlatformError::posix(errno, "cannot list", where);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno, cleared beforehand, tells the two
  // apart.
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  int error = errno;
  ::closedir(dir);
  if (error) throw PlatformError::posix(error, "cannot list", where);
  // Sorting makes the order of entries independent of the file system.
  std::sort(names.begin(), names.end());
  return names;
}

void addTree(Writer& w, int dirfd, const std::string& prefix, const std::string& where) {
  for (const auto& name : sortedNames(dirfd, where)) {
    std::string path = where + "/" + name, entryName = prefix + name;
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw PlatformError::posix(errno, "cannot read", path);
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      if (n < 0) throw PlatformError::posix(errno, "cannot read link", path);
      // readlinkat adds no terminator, so the returned count sets the length.
      target.resize(static_cast<size_t>(n));
      w.addLink(entryName, target, st, path);
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the name has become a link since fstatat looked at it.
      // The descriptor stays open during the recursion, so each level of depth holds one.
      Fd child{::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (child.fd < 0) throw PlatformError::posix(errno, "cannot open", path);
      // The directory's own entry comes before its contents, and the trailing slash marks it as a
      // directory.
      w.addDirectory(child.fd, entryName + "/", st, path);
      addTree(w, child.fd, entryName + "/", path);
    } else if (S_ISREG(st.st_mode)) {
      Fd file{::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
      if (file.fd < 0) throw PlatformError::posix(errno, "cannot open", path);
      w.addFile(file.fd, entryName, st, path);
    } else {
      // Sockets, pipes and devices stop the whole archive instead of being left out silently.
      refuse("a ZIP archive cannot hold the special file " + path);
    }
  }
}

std::string baseName(const std::string& source) {
  // Resolving the path first gives a real name for sources such as "." or "dir/", whose text after
  // the last slash would not be the directory's name.
  std::unique_ptr<char, decltype(&free)> real(::realpath(source.c_str(), nullptr), &free);
  if (!real) throw PlatformError::posix(errno, "cannot resolve", source);
  std::string path = real.get();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void createArchive(const std::string& source, const std::string& archivePath, bool keepParent, const Warn& warn) {
  // Opened before the Writer exists, so a missing source does not create an archive file.
  Fd root{::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) throw PlatformError::posix(errno, "cannot open source directory", source);
  Writer w(archivePath, warn);
  // Stays empty without keepParent, so entries start at the top of the archive. With it, source
  // "/tmp/App.app" gives "App.app/", and the contents follow under that name.
  std::string prefix;
  if (keepParent) {
    struct stat st;
    if (::fstat(root.fd, &st) != 0) throw PlatformError::posix(errno, "cannot read", source);
    prefix = baseName(source) + "/";
    w.addDirectory(root.fd, prefix, st, source);
  }
  addTree(w, root.fd, prefix, source);
  w.close();
}

}  // namespace vael
