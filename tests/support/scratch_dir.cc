#include "tests/support/scratch_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vael::testing {

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/vael-test-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(pattern).string();
}

ScratchDir::~ScratchDir() {
  // A test may leave directories without write or search permission, which
  // would stop the removal where root is not the one running the tests.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  fs::remove_all(path_, ec);
}

}  // namespace vael::testing
