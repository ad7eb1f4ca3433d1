// vael-archive: unpacks (-x -k ARCHIVE DEST) or makes (-c -k [--keepParent]
// SOURCE ARCHIVE) the ZIP archive of an application bundle. Arguments are
// taken by position only, so a path that begins with "-" is still a path.
// Exit status 0 on success; 1 with a message on standard error on failure;
// 2 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tools/archive/create.h"
#include "tools/archive/extract.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vael-archive -x -k ARCHIVE DEST\n"
               "       vael-archive -c -k [--keepParent] SOURCE ARCHIVE\n");
  return 2;
}

void warn(const std::string& text) { std::fprintf(stderr, "vael-archive: warning: %s\n", text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "-x" && args[1] == "-k") {
      // Extracted modes are set explicitly afterwards; until then the mask
      // must not take the owner's access to what is being filled in.
      mode_t mask = ::umask(0);
      ::umask(mask & ~mode_t{0700});
      // libarchive turns every entry's DOS time into a time_t with mktime,
      // and with TZ unset glibc then stats /etc/localtime anew under a
      // process-wide lock on each call, which serialises the extracting
      // threads. Naming that same file once keeps the local time identical.
      ::setenv("TZ", ":/etc/localtime", /*overwrite=*/0);
      vael::extractArchive(args[2], args[3], {.threads = 0, .warn = warn});
    } else if (args.size() == 4 && args[0] == "-c" && args[1] == "-k") {
      vael::createArchive(args[2], args[3], false, warn);
    } else if (args.size() == 5 && args[0] == "-c" && args[1] == "-k" && args[2] == "--keepParent") {
      vael::createArchive(args[3], args[4], true, warn);
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vael-archive: %s\n", e.what());
    return 1;
  }
  return 0;
}
