// Runs durable once on argv[1] with the bytes of argv[2] and prints how it
// ended: "ok", a failure code, or "posix <errno>". Driven under strace by
// the durable tests.
#include <cstdio>

#include "platform/linux/posix_file_system.h"
#include "records/failure.h"
#include "storage/storage.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  vael::PosixFileSystem files;
  try {
    vael::durable(files, argv[2], argv[1]);
    std::printf("ok");
  } catch (const vael::Failure& failure) {
    std::printf("%s", failure.code().c_str());
  } catch (const vael::PlatformError& error) {
    std::printf("posix %d", error.code());
  }
  return 0;
}
