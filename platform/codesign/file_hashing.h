#pragma once
// SHA-256 of many files at once, streaming, on a pool of threads that lives
// only for the call. Large files are hashed as fixed-size chunks (the layout
// of seal.h), so one large file spreads over several cores.
#include <cstdint>
#include <string>
#include <vector>

namespace vael {

struct HashJob {
  std::string path;     // absolute
  std::uint64_t size;   // the size the file must still have
};

struct HashOutcome {
  // Per job, its raw digests concatenated (see digestCount in seal.h).
  std::vector<std::string> digests;
  // The first file that could not be read whole, or that changed size or
  // type; empty when every job was hashed.
  std::string error;
};

// Threads: as many as the cores this process may run on, fewer for a small
// total size; the largest files go first. Every thread is joined before the
// call returns. Peak memory: one read buffer per thread.
HashOutcome hashFiles(const std::vector<HashJob>& jobs);

}  // namespace vael
