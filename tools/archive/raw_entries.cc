/*
 * Checks ZIP records at byte level, apart from the library reader. refuseUnsafeRawEntries finds
 * the end record from the back of the file, loads the central directory and walks its entries,
 * testing the name, the Unix file type and then the name in the local header each entry points to.
 * Integers are read with le and file ranges with File::read, which refuses a range outside the
 * file; le checks no bounds, so its callers must.
 */
#include "tools/archive/raw_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "tools/archive/entry_path.h"

namespace vael {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Locator = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;

uint64_t le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  // Starts at the last byte because ZIP stores the lowest one first: 50 4b 01 02 becomes
  // 0x02014b50.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

class File {
 public:
  explicit File(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) fail();
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint64_t size() const { return size_; }
  std::string read(uint64_t at, uint64_t length) const {
    // Written without at + length, which could wrap. In a file of 100 bytes, 20 bytes at 80 pass
    // and 21 are refused. This also limits the allocation below to the file's size.
    if (at > size_ || length > size_ - at) refuse("ZIP record runs past the end of " + path_);
    std::string out(length, '\0');
    uint64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail();
      if (n == 0) refuse("archive shrank while being read: " + path_);
      done += static_cast<uint64_t>(n);
    }
    return out;
  }

 private:
  [[noreturn]] void fail() const { throw PlatformError::posix(errno, "cannot read archive", path_); }
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

const unsigned char* bytes(const std::string& s, size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

void checkName(const std::string& record, size_t at, size_t length) {
  if (length == 0) refuse("entry with an empty name refused");
  // Code that takes the name as a C string would stop at the NUL and see "a" for "a\0b".
  if (std::memchr(record.data() + at, '\0', length)) refuse("entry whose name holds a NUL byte refused");
}

constexpr unsigned kUnixHost = 3;

void checkType(const std::string& cd, size_t at) {
  // This byte names the host system; for Unix the upper half of the external attributes, at 40,
  // holds the mode with its file type. A type of 0, none given, is let through.
  if (le(bytes(cd, at + 5), 1) != kUnixHost) return;
  auto type = static_cast<mode_t>(le(bytes(cd, at + 40), 2)) & S_IFMT;
  if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK)
    refuse("special file refused: " + cd.substr(at + kCentralSize, le(bytes(cd, at + 28), 2)));
}

struct Directory {
  uint64_t offset, size, count;
};

Directory findDirectory(const File& file) {
  // The end record may be followed by a comment of up to 0xFFFF bytes, so it must begin within
  // this tail.
  uint64_t tailLength = std::min<uint64_t>(file.size(), kEndSize + 0xFFFF);
  std::string tail = file.read(file.size() - tailLength, tailLength);
  // Searches backwards. at starts one past the last possible position and is lowered after the
  // test, so the unsigned value is not used after wrapping: a tail of 22 bytes tries position 0
  // only, a shorter one none.
  for (size_t at = tail.size() >= kEndSize ? tail.size() - kEndSize + 1 : 0; at-- > 0;) {
    if (le(bytes(tail, at), 4) != kEndSignature) continue;
    Directory d{le(bytes(tail, at + 16), 4), le(bytes(tail, at + 12), 4), le(bytes(tail, at + 10), 2)};
    uint64_t endAt = file.size() - tailLength + at;
    // A field with all bits set means that the real value is in the ZIP64 end record, found
    // through the 20-byte locator just before this record. Without a locator the values stand as
    // read.
    if ((d.offset == 0xFFFFFFFF || d.size == 0xFFFFFFFF || d.count == 0xFFFF) && endAt >= 20) {
      std::string locator = file.read(endAt - 20, 20);
      if (le(bytes(locator), 4) == kEnd64Locator) {
        std::string end64 = file.read(le(bytes(locator, 8), 8), 56);
        if (le(bytes(end64), 4) != kEnd64Signature) refuse("damaged ZIP64 end record");
        // In the order of Directory's fields: offset, size, count.
        d = {le(bytes(end64, 48), 8), le(bytes(end64, 40), 8), le(bytes(end64, 32), 8)};
      }
    }
    return d;
  }
  refuse("not a ZIP archive (no central directory)");
}

// The local header offset, from the ZIP64 extra field when the 32-bit field is saturated.
uint64_t localOffset(const std::string& cd, size_t at, size_t nameLength, size_t extraLength) {
  uint64_t offset = le(bytes(cd, at + 42), 4);
  if (offset != 0xFFFFFFFF) return offset;
  // The ZIP64 field holds 8-byte values for the saturated fields only, sizes before the offset.
  // With both sizes saturated skip is 16, and the field needs at least 24 bytes.
  size_t skip = (le(bytes(cd, at + 24), 4) == 0xFFFFFFFF ? 8 : 0) + (le(bytes(cd, at + 20), 4) == 0xFFFFFFFF ? 8 : 0);
  for (size_t p = at + kCentralSize + nameLength, end = p + extraLength; p + 4 <= end;) {
    uint64_t id = le(bytes(cd, p), 2), length = le(bytes(cd, p + 2), 2);
    // A field that overruns the extra area ends the search and leads to the refusal below.
    if (p + 4 + length > end) break;
    if (id == 0x0001 && skip + 8 <= length) return le(bytes(cd, p + 4 + skip), 8);
    p += 4 + length;
  }
  refuse("ZIP entry without its ZIP64 offset");
}

}  // namespace

void refuseUnsafeRawEntries(const std::string& archivePath) {
  File file(archivePath);
  Directory d = findDirectory(file);
  std::string cd = file.read(d.offset, d.size);
  size_t at = 0;
  for (uint64_t i = 0; i < d.count; ++i) {
    // Tested before the record's fields are read: the count comes from the archive and may promise
    // more records than cd holds.
    if (at + kCentralSize > cd.size() || le(bytes(cd, at), 4) != kCentralSignature)
      refuse("damaged ZIP central directory in " + archivePath);
    size_t nameLength = le(bytes(cd, at + 28), 2), extraLength = le(bytes(cd, at + 30), 2),
           commentLength = le(bytes(cd, at + 32), 2);
    if (at + kCentralSize + nameLength + extraLength + commentLength > cd.size())
      refuse("damaged ZIP central directory in " + archivePath);
    checkName(cd, at + kCentralSize, nameLength);
    checkType(cd, at);
    uint64_t local = localOffset(cd, at, nameLength, extraLength);
    // The local header carries its own copy of the name, which gets the same test as the central
    // one.
    std::string header = file.read(local, kLocalSize);
    if (le(bytes(header), 4) != kLocalSignature) refuse("damaged ZIP local header in " + archivePath);
    size_t localNameLength = le(bytes(header, 26), 2);
    checkName(file.read(local + kLocalSize, localNameLength), 0, localNameLength);
    at += kCentralSize + nameLength + extraLength + commentLength;
  }
}

}  // namespace vael
