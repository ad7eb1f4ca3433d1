/*
 * Computes the SHA-256 digests of a list of files in parallel and returns them with at most one
 * error message. The outcome is sized first, then a pool cuts each job into chunk tasks with a
 * zeroed 32-byte slot for each, and the calling thread and its helpers draw tasks from one atomic
 * counter. Slots do not overlap, so digests are written without a lock; only the error text needs
 * the mutex. The first failure stops the pool and leaves unfinished slots zeroed, so the digests
 * count only when the error is empty.
 */
#include "platform/codesign/file_hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/codesign/seal.h"

namespace vael {
namespace {

constexpr size_t kReadBuffer = 256 << 10;
// Below this much data per thread, another thread costs more than it saves.
constexpr std::uint64_t kBytesPerThread = 4 << 20;

struct Task {
  size_t job;
  std::uint64_t chunk;
  std::uint64_t offset;
  std::uint64_t length;
};

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The affinity mask counts just the cores open to this process. If it cannot be read, the hardware
// count serves instead; that may be 0 for "unknown", hence the floor of 1.
unsigned usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class Pool {
 public:
  Pool(const std::vector<HashJob>& jobs, HashOutcome& outcome)
      : jobs_(jobs), outcome_(outcome), md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
    std::uint64_t total = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
      std::uint64_t count = digestCount(jobs[j].size);
      outcome.digests[j].assign(count * 32, '\0');
      // A file of 2.5 MiB gives three tasks at offsets 0, 1 MiB and 2 MiB, the last one 0.5 MiB
      // long. An empty file still gives one task, of length 0.
      for (std::uint64_t c = 0; c < count; ++c) {
        std::uint64_t offset = c * kSealChunkSize;
        std::uint64_t length = count == 1 ? jobs[j].size : std::min(kSealChunkSize, jobs[j].size - offset);
        tasks_.push_back({j, c, offset, length});
      }
      total += jobs[j].size;
    }
    std::stable_sort(tasks_.begin(), tasks_.end(), [&](const Task& a, const Task& b) {
      return jobs_[a.job].size > jobs_[b.job].size;
    });
    std::uint64_t wanted = std::max<std::uint64_t>(1, total / kBytesPerThread);
    // A total of 10 MiB asks for two threads, then cores and task count may lower that. Without
    // jobs the result is 0, and run still calls work once, which finds no task and returns.
    threads_ = static_cast<unsigned>(std::min<std::uint64_t>({wanted, usableCores(), tasks_.size()}));
  }

  void run() {
    if (!md_) return fail("SHA-256 is not available");
    // The calling thread is one of the pool; a thread that cannot be started
    // only makes the pool smaller.
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads_; ++i) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    // The helpers are joined when the vector goes out of scope after this call, so no thread
    // touches the outcome once run has returned.
    work();
  }

 private:
  void fail(const std::string& why) {
    std::lock_guard lock(errorMutex_);
    if (outcome_.error.empty()) outcome_.error = why;
    stop_ = true;
  }

  // An exception leaving a thread's function would end the process, so it is turned into the
  // pool's error here.
  void work() {
    try {
      workLoop();
    } catch (const std::exception&) {
      fail("hashing failed: out of resources");
    }
  }

  void workLoop() {
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
    if (!context) return fail("no digest context");
    for (;;) {
      // Each index is handed out once. After a failure the other threads finish the task they hold
      // and stop at this check.
      size_t index = next_.fetch_add(1);
      if (index >= tasks_.size() || stop_) return;
      std::string why = hash(tasks_[index], *context, buffer.get());
      if (!why.empty()) return fail(why);
    }
  }

  std::string hash(const Task& task, EVP_MD_CTX& context, char* buffer) {
    const HashJob& job = jobs_[task.job];
    int fd = ::open(job.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "cannot open " + job.path + ": " + std::strerror(errno);
    std::string why = hashRange(fd, task, context, buffer);
    ::close(fd);
    return why;
  }

  std::string hashRange(int fd, const Task& task, EVP_MD_CTX& context, char* buffer) {
    const HashJob& job = jobs_[task.job];
    struct stat info;
    // The digest count and offsets were derived from the job's size, so a file of another size
    // would no longer fit its slots.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != job.size)
      return job.path + " changed while it was read";
    if (EVP_DigestInit_ex2(&context, md_.get(), nullptr) != 1) return "digest failed";
    std::uint64_t done = 0;
    while (done < task.length) {
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(kReadBuffer, task.length - done));
      ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(task.offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return "cannot read " + job.path + ": " + std::strerror(errno);
      // End of file before the task's length is reached means the file shrank after the fstat
      // above.
      if (got == 0) return job.path + " changed while it was read";
      if (EVP_DigestUpdate(&context, buffer, static_cast<size_t>(got)) != 1) return "digest failed";
      done += static_cast<std::uint64_t>(got);
    }
    unsigned char* slot = reinterpret_cast<unsigned char*>(outcome_.digests[task.job].data()) + task.chunk * 32;
    if (EVP_DigestFinal_ex(&context, slot, nullptr) != 1) return "digest failed";
    return {};
  }

  const std::vector<HashJob>& jobs_;
  HashOutcome& outcome_;
  std::unique_ptr<EVP_MD, MdFree> md_;
  std::vector<Task> tasks_;
  unsigned threads_ = 1;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex errorMutex_;
};

}  // namespace

HashOutcome hashFiles(const std::vector<HashJob>& jobs) {
  HashOutcome outcome;
  outcome.digests.resize(jobs.size());
  Pool(jobs, outcome).run();
  return outcome;
}

}  // namespace vael
