#pragma once
// One pass over a ZIP archive through libarchive, in the order of its central
// directory (the seekable reader, which is what knows each entry's mode).
// Each reader has its own handle and descriptor, so several may run at once
// on one archive, one per thread. Archive errors throw PlatformError with
// domain other, naming the archive.
#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <functional>
#include <string>

namespace vael {

class ZipReader {
 public:
  explicit ZipReader(const std::string& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Moves to the next entry (skipping what is left of the current one) and
  // returns it, owned by the reader until the next call; null at the end.
  archive_entry* next();
  // The position of the current entry in the pass, counting from 0.
  size_t index() const { return index_; }
  // Hands the current entry's data to `sink` block by block, with each
  // block's offset in the file.
  void readData(const std::function<void(int64_t offset, const void* data, size_t size)>& sink);
  // The whole of the current entry's data, refused when over `limit` bytes.
  std::string readAll(size_t limit);

 private:
  [[noreturn]] void fail(const char* what);
  std::string path_;
  archive* handle_;
  size_t index_ = SIZE_MAX;
};

}  // namespace vael
