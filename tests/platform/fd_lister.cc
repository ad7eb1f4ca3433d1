// Prints its open descriptors on standard output ("fds: 0 1 2") and a line
// on standard error, then exits with the status given as its one argument.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  std::printf("fds:");
  DIR* dir = opendir("/proc/self/fd");
  if (dir) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      std::printf(" %s", entry->d_name);
    }
    closedir(dir);
  }
  std::printf("\n");
  std::fflush(stdout);
  std::fprintf(stderr, "lister-stderr\n");
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
