/*
 * Wraps one libarchive read handle as a forward-only pass. The constructor opens the archive,
 * next() steps to an entry, and readData() or readAll() then consumes that entry's data. Both draw
 * on the same stream position, so an entry's data can be taken only once, before the following
 * next().
 */
#include "tools/archive/zip_reader.h"

#include "tools/archive/entry_path.h"

namespace vael {
namespace {
// Small blocks keep skipping cheap: every entry's local header is read
// through one, and a reader skips every entry that another thread unpacks.
constexpr size_t kBlockSize = 16384;
}  // namespace

ZipReader::ZipReader(const std::string& path) : path_(path), handle_(archive_read_new()) {
  if (!handle_) refuse("out of memory opening " + path);
  archive_read_support_format_zip_seekable(handle_);
  // AppleDouble members are read and applied by us, not folded away.
  archive_read_set_format_option(handle_, "zip", "mac-ext", nullptr);
  if (archive_read_open_filename(handle_, path.c_str(), kBlockSize) != ARCHIVE_OK) {
    // The message is copied first because its text belongs to the handle. The handle is freed here
    // since a throwing constructor never runs the destructor.
    std::string message = archive_error_string(handle_) ? archive_error_string(handle_) : "unknown error";
    archive_read_free(handle_);
    refuse("cannot open archive " + path + ": " + message);
  }
}

ZipReader::~ZipReader() { archive_read_free(handle_); }

void ZipReader::fail(const char* what) {
  const char* message = archive_error_string(handle_);
  refuse(std::string(what) + " " + path_ + ": " + (message ? message : "unknown error"));
}

archive_entry* ZipReader::next() {
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(handle_, &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  // Warnings count as failures too: ARCHIVE_WARN is not ARCHIVE_OK.
  if (r != ARCHIVE_OK) fail("cannot read entry of archive");
  // The first call wraps SIZE_MAX to 0; reaching the end leaves the index unchanged.
  ++index_;
  return entry;
}

void ZipReader::readData(const std::function<void(int64_t, const void*, size_t)>& sink) {
  for (;;) {
    const void* data;
    size_t size;
    la_int64_t offset;
    int r = archive_read_data_block(handle_, &data, &size, &offset);
    if (r == ARCHIVE_EOF) return;
    if (r != ARCHIVE_OK) fail("cannot read data of archive");
    sink(offset, data, size);
  }
}

std::string ZipReader::readAll(size_t limit) {
  std::string out;
  readData([&](int64_t offset, const void* data, size_t size) {
    // Subtracting avoids overflow in offset + size: with limit 100 and offset 90, a block of 20
    // exceeds the remaining 10 and is refused.
    if (offset < 0 || static_cast<uint64_t>(offset) > limit || size > limit - static_cast<size_t>(offset))
      refuse("archive member too large in " + path_);
    // Blocks may leave holes; resize fills them with zero bytes.
    if (out.size() < static_cast<size_t>(offset) + size) out.resize(static_cast<size_t>(offset) + size);
    out.replace(static_cast<size_t>(offset), size, static_cast<const char*>(data), size);
  });
  return out;
}

}  // namespace vael
