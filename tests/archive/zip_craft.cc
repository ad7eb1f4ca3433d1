/*
 * Writes ZIP archives from a list of entries and then changes chosen fields in their raw bytes.
 * writeZip lets libarchive produce a well-formed file; readBytes brings it into a string, the
 * patching functions overwrite parts of it, and writeBytes puts it back. The two header patches
 * work at fixed ZIP offsets and keep the length unchanged, so the offsets recorded in the archive
 * stay valid.
 */
#include "tests/archive/zip_craft.h"

#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace vael::test {
namespace {

// Starts at the highest byte, so 78 56 34 12 reads as 0x12345678. The unsigned cast keeps bytes
// from 0x80 up from being sign-extended.
uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint32_t le16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

void writeZip(const std::string& path, const std::vector<CraftedEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& c : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, c.name.c_str());
    archive_entry_set_mode(e, c.mode);
    archive_entry_set_mtime(e, 1700000000, 0);
    if (!c.hardlink.empty()) archive_entry_set_hardlink(e, c.hardlink.c_str());
    if (S_ISLNK(c.mode)) archive_entry_set_symlink(e, c.linkTarget.c_str());
    if (S_ISREG(c.mode)) archive_entry_set_size(e, static_cast<la_int64_t>(c.data.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (S_ISREG(c.mode) && !c.data.empty()) archive_write_data(a, c.data.data(), c.data.size());
    archive_entry_free(e);
  }
  if (archive_write_close(a) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  archive_write_free(a);
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushing here turns a failed write into an exception; the destructor would swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

void setDeclaredSize(std::string& zip, const std::string& name, uint32_t size) {
  for (size_t at = zip.find("PK\1\2"); at != std::string::npos; at = zip.find("PK\1\2", at + 4)) {
    size_t nameLength = le16(zip, at + 28);
    if (zip.compare(at + 46, nameLength, name) != 0 || nameLength != name.size()) continue;
    put32(zip, at + 24, size);
    size_t local = le32(zip, at + 42);
    // The compressed size comes from the central directory because the local one may be zero when
    // a data descriptor follows.
    uint32_t flags = le16(zip, local + 6), compressed = le32(zip, at + 20);
    if (le32(zip, local + 22) != 0) put32(zip, local + 22, size);
    if (flags & 8) {
      // The descriptor follows header, name, extra field and data: with local 0, a 12-byte name,
      // no extra field and 100 compressed bytes it starts at 142. Its signature is optional; when
      // present it moves the size from offset 8 to 12.
      size_t descriptor = local + 30 + le16(zip, local + 26) + le16(zip, local + 28) + compressed;
      if (zip.compare(descriptor, 4, "PK\7\10") == 0) put32(zip, descriptor + 12, size);
      else put32(zip, descriptor + 8, size);
    }
    return;
  }
  throw std::runtime_error("no entry " + name);
}

void replaceAll(std::string& bytes, const std::string& from, const std::string& to) {
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
    bytes.replace(at, from.size(), to);
}

}  // namespace vael::test

namespace vael::test {
void setStoredMode(std::string& zip, const std::string& name, uint16_t mode) {
  for (size_t at = zip.find("PK\1\2"); at != std::string::npos; at = zip.find("PK\1\2", at + 4)) {
    size_t nameLength = static_cast<unsigned char>(zip[at + 28]) | static_cast<unsigned char>(zip[at + 29]) << 8;
    if (nameLength != name.size() || zip.compare(at + 46, nameLength, name) != 0) continue;
    // The upper half of the external attributes holds the Unix mode, low byte first: 0100644 is
    // 0x81A4, stored as A4 81.
    zip[at + 40] = static_cast<char>(mode);
    zip[at + 41] = static_cast<char>(mode >> 8);
    return;
  }
  throw std::runtime_error("no entry " + name);
}
}  // namespace vael::test
