/*
 * Unpacks an archive in stages: raw record check, full plan, space check, then directories, files,
 * links and last the directories' modes and times. Files are written by several threads, each with
 * its own reader; they share the plan, the Beneath root, a counter that hands out runs of files
 * and a stop flag. Directories start out writable for the owner and get their final state once
 * nothing more is created inside them. The first failure in a thread is kept, the others stop, and
 * it is thrown again after all have joined.
 */
#include "tools/archive/extract.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "platform/error.h"
#include "tools/archive/beneath.h"
#include "tools/archive/entry_path.h"
#include "tools/archive/extraction_plan.h"
#include "tools/archive/raw_entries.h"
#include "tools/archive/zip_reader.h"

namespace vael {
namespace {

constexpr unsigned kMaxThreads = 8;
// More runs than threads, so that a thread done with light work can take another run while a
// slower one is still busy.
constexpr uint64_t kChunksPerThread = 4;
constexpr uint64_t kPerFileCost = 16384;  // what creating a file weighs, in bytes of data

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a late write error is not lost.
  void close(const std::string& path) {
    int fd = fd_;
    // Given up before the call, so the destructor does not close the same number again, even when
    // close fails and throws.
    fd_ = -1;
    if (::close(fd) != 0) throw PlatformError::posix(errno, "cannot close", path);
  }

 private:
  int fd_;
};

// Thread-safe collection of warnings, handed on in one place.
class Warnings {
 public:
  explicit Warnings(const Warn& warn) : warn_(warn) {}
  void add(const std::string& text) {
    // Held during the callback too: calls from different threads do not overlap, but a callback
    // that came back into add would lock the same mutex twice.
    std::lock_guard lock(mutex_);
    warn_(text);
  }

 private:
  // A reference, so the Warn must outlive this object.
  const Warn& warn_;
  std::mutex mutex_;
};

void checkSpace(const Beneath& root, uint64_t declared) {
  struct statvfs vfs;
  if (::fstatvfs(root.descriptor(), &vfs) != 0)
    throw PlatformError::posix(errno, "cannot read free space of", root.root());
  unsigned long long available = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  // The first test keeps the subtraction from wrapping. With 100 MiB available up to 36 MiB may be
  // declared; with 50 MiB even an archive without data is refused.
  if (available < kSpaceReserve || declared > available - kSpaceReserve)
    refuse("archive needs " + std::to_string(declared) + " bytes, more than the free space of " +
           root.root() + " (" + std::to_string(available) + " bytes) less the reserve");
}

void setAttributes(int fd, const PlannedEntry& entry, const std::string& where, Warnings& warnings) {
  for (const auto& a : entry.attributes) {
    std::string name = "user." + a.name;
    if (::fsetxattr(fd, name.c_str(), a.value.data(), a.value.size(), 0) == 0) continue;
    // Only missing support is reduced to a warning; other errors end the extraction.
    if (errno == ENOTSUP) {
      warnings.add("file system takes no extended attributes; " + a.name + " dropped on " + where);
      continue;
    }
    throw PlatformError::posix(errno, "cannot set attribute " + a.name + " on", where);
  }
}

// Attributes, then mode (a read-only file may refuse attributes), then time.
void finish(int fd, const PlannedEntry& entry, const std::string& where, Warnings& warnings) {
  setAttributes(fd, entry, where, warnings);
  if (::fchmod(fd, entry.mode) != 0) throw PlatformError::posix(errno, "cannot set mode of", where);
  if (!entry.hasTime) return;
  // The first element is the access time, left as it is; the second is the modification time.
  timespec times[2] = {{0, UTIME_OMIT}, entry.mtime};
  if (::futimens(fd, times) != 0) throw PlatformError::posix(errno, "cannot set time of", where);
}

void writeAll(int fd, int64_t offset, const void* data, size_t size, const std::string& where) {
  const char* p = static_cast<const char*>(data);
  // pwrite may take fewer bytes than asked, so the rest is written from the advanced position.
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PlatformError::posix(errno, "cannot write", where);
    p += n;
    offset += n;
    size -= static_cast<size_t>(n);
  }
}

void extractFile(ZipReader& reader, const Beneath& root, const PlannedEntry& entry, Warnings& warnings) {
  std::string where = root.root() + "/" + entry.path;
  Descriptor fd(root.createFile(entry.path, 0600));
  uint64_t end = 0;
  reader.readData([&](int64_t offset, const void* data, size_t size) {
    // Compares with the room left instead of adding, so that offset plus size cannot wrap. With a
    // declared size of 10, a block of 2 bytes at offset 8 passes and one of 3 is refused before it
    // is written.
    if (offset < 0 || static_cast<uint64_t>(offset) > entry.size || size > entry.size - static_cast<uint64_t>(offset))
      refuse("entry data exceeds its declared size of " + std::to_string(entry.size) + " bytes: " + entry.path);
    writeAll(fd.get(), offset, data, size, where);
    end = std::max(end, static_cast<uint64_t>(offset) + size);
  });
  if (end != entry.size)
    refuse("entry data is shorter than its declared size of " + std::to_string(entry.size) + " bytes: " + entry.path);
  // Follows the last write, which would otherwise move the modification time again.
  finish(fd.get(), entry, where, warnings);
  fd.close(where);
}

// Consecutive runs of files of about equal weight; a thread takes runs in
// increasing order, so its reader only ever moves forward.
std::vector<size_t> chunkStarts(const std::vector<PlannedEntry>& files, unsigned threads) {
  uint64_t total = 0;
  for (const auto& f : files) total += f.size + kPerFileCost;
  uint64_t target = std::max<uint64_t>(1, total / (threads * kChunksPerThread));
  std::vector<size_t> starts{0};
  uint64_t weight = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    // A run closes once it has reached the target, so it may exceed it by part of one file. Eight
    // empty files and one thread: total 131072, target 32768, starts 0, 2, 4, 6, 8, the last being
    // the end marker.
    if (weight >= target) {
      starts.push_back(i);
      weight = 0;
    }
    weight += files[i].size + kPerFileCost;
  }
  starts.push_back(files.size());
  return starts;
}

void extractFiles(const std::string& archivePath, const Beneath& root, const ExtractionPlan& plan,
                  unsigned threads, Warnings& warnings) {
  if (plan.files.empty()) return;
  std::vector<size_t> starts = chunkStarts(plan.files, threads);
  std::atomic<size_t> nextChunk{0};
  std::atomic<bool> stop{false};
  std::mutex errorMutex;
  std::exception_ptr error;
  auto work = [&] {
    // An exception that left a std::thread would end the process, so it is caught and stored for
    // the calling thread.
    try {
      ZipReader reader(archivePath);
      // The atomic counter gives each run to one thread. N runs have N + 1 starts, hence the test
      // on chunk + 1.
      for (size_t chunk; !stop && (chunk = nextChunk++) + 1 < starts.size();) {
        for (size_t i = starts[chunk]; i < starts[chunk + 1] && !stop; ++i) {
          while (reader.index() != plan.files[i].index)
            if (!reader.next()) refuse("archive changed while being extracted: " + archivePath);
          extractFile(reader, root, plan.files[i], warnings);
        }
      }
    } catch (...) {
      std::lock_guard lock(errorMutex);
      if (!error) error = std::current_exception();
      stop = true;
    }
  };
  // There is at least one run here, as plan.files is not empty; threads beyond the number of runs
  // would find nothing to do. The calling thread works too, so the pool holds one fewer.
  threads = static_cast<unsigned>(std::min<size_t>(threads, starts.size() - 1));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The threads use this function's locals by reference, so they must end before it throws or
  // returns.
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

void finishDirectories(const Beneath& root, const ExtractionPlan& plan, Warnings& warnings) {
  // Children before parents: a parent made read-only must not block them,
  // and its time is set after the last change inside it.
  for (auto it = plan.directories.rbegin(); it != plan.directories.rend(); ++it) {
    Descriptor fd(root.open(it->path, O_RDONLY | O_DIRECTORY));
    finish(fd.get(), *it, root.root() + "/" + it->path, warnings);
  }
}

unsigned threadCount(unsigned wanted) {
  if (wanted) return wanted;
  // hardware_concurrency may return 0 when the number is unknown, which becomes 1. The upper limit
  // does not apply to a number the caller asked for.
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

}  // namespace

void extractArchive(const std::string& archivePath, const std::string& destination, const ExtractOptions& options) {
  refuseUnsafeRawEntries(archivePath);
  ExtractionPlan plan = planExtraction(archivePath);
  Warnings warnings(options.warn);
  for (const auto& w : plan.warnings) warnings.add(w);
  Beneath root(destination);
  checkSpace(root, plan.declaredBytes);
  // The plan lists parents first, so each parent exists before its children. Mode 0700 lets
  // entries be created even where the final mode is read-only.
  for (const auto& d : plan.directories) root.makeDirectory(d.path, 0700);
  extractFiles(archivePath, root, plan, threadCount(options.threads), warnings);
  for (const auto& l : plan.links) root.makeLink(l.path, l.linkTarget, l.hasTime ? l.mtime : timespec{0, UTIME_OMIT});
  finishDirectories(root, plan, warnings);
}

}  // namespace vael
