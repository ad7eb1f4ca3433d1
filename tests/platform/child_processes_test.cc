/*
 * Exercises PosixChildProcesses with real programs: the status run() returns, where the child's
 * output goes, which descriptors and arguments reach it, and the PlatformError thrown when nothing
 * can start. Redirect swaps a descriptor of the test process itself, since a child inherits
 * descriptors and not C++ streams. The helper behind VAEL_FD_LISTER reports what it inherited and
 * exits with the status it is given.
 */
#include "platform/linux/posix_child_processes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "tests/platform/scratch.h"

namespace vael {
namespace {

using test::Scratch;

// Points `fd` at a file for the lifetime of the object.
class Redirect {
 public:
  Redirect(int fd, const std::string& path) : fd_(fd) {
    // Text still buffered by stdio belongs to the old target, so it is flushed before the
    // descriptor changes.
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, fd);
    ::close(file);
  }
  ~Redirect() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(PosixChildProcesses, ReturnsTheExitStatusOr128PlusTheSignal) {
  PosixChildProcesses children;
  EXPECT_EQ(children.run(VAEL_FD_LISTER, {"0"}), 0);
  EXPECT_EQ(children.run(VAEL_FD_LISTER, {"3"}), 3);
  // The shell signals itself, so it ends by a signal and has no exit status: SIGKILL gives 137,
  // SIGTERM 143.
  EXPECT_EQ(children.run("/bin/sh", {"-c", "kill -KILL $$"}), 128 + 9);
  EXPECT_EQ(children.run("/bin/sh", {"-c", "kill -TERM $$"}), 128 + 15);
}

TEST(PosixChildProcesses, SendsBothOutputsToStandardErrorAndPassesNoOtherDescriptor) {
  Scratch scratch;
  const int inheritable = ::open("/dev/null", O_RDONLY);
  // Opened without O_CLOEXEC, so it would survive an exec unless run() keeps it from the child.
  ASSERT_GE(inheritable, 3);
  PosixChildProcesses children;
  int status = -1;
  {
    Redirect out(STDOUT_FILENO, scratch.path() + "/out");
    Redirect err(STDERR_FILENO, scratch.path() + "/err");
    status = children.run(VAEL_FD_LISTER, {"0"});
  }
  ::close(inheritable);
  EXPECT_EQ(status, 0);
  // The descriptor list was printed on the child's standard output, yet it must land here.
  EXPECT_EQ(test::readFile(scratch.path() + "/err"), "fds: 0 1 2\nlister-stderr\n");
  EXPECT_EQ(test::readFile(scratch.path() + "/out"), "");
}

TEST(PosixChildProcesses, PassesArgumentsExactly) {
  PosixChildProcesses children;
  // The shell exits 0 only when it received exactly these three arguments.
  EXPECT_EQ(children.run("/bin/sh", {"-c", "[ $# -eq 2 ] && [ \"$0\" = 'a b' ] && [ \"$1\" = '' ] && [ \"$2\" = '*' ]",
                                     "a b", "", "*"}),
            0);
}

TEST(PosixChildProcesses, ThrowsWhenTheProgramCannotStart) {
  Scratch scratch;
  const std::string plain = scratch.path() + "/plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  const struct {
    std::string program;
    int code;
  } cases[] = {{scratch.path() + "/missing", ENOENT}, {plain, EACCES}, {scratch.path(), EACCES}};
  PosixChildProcesses children;
  for (const auto& c : cases) {
    try {
      children.run(c.program, {});
      ADD_FAILURE() << c.program << " started";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain(), ErrorDomain::posix) << c.program;
      EXPECT_EQ(error.code(), c.code) << c.program;
      EXPECT_NE(error.message().find(c.program), std::string::npos);
    }
  }
}

TEST(PosixChildProcesses, RefusesAnArgumentThatCannotReachTheChildIntact) {
  PosixChildProcesses children;
  // The explicit length keeps the NUL; as a C string the argument would end after "a".
  EXPECT_THROW(children.run("/bin/true", {std::string("a\0b", 3)}), PlatformError);
}

}  // namespace
}  // namespace vael
