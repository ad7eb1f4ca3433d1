/*
 * Checks the lines SystemLog writes to standard error, by pointing that descriptor at a file and
 * parsing the result. One test compares every field of a single line with values taken from the
 * system, under a fixed time zone. The other lets many threads write long lines at once and
 * verifies that none is torn, lost or out of order within its thread. In both, the redirect ends
 * before the file is read.
 */
#include "platform/linux/system_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/scratch.h"

namespace vael {
namespace {

// Sends descriptor 2 to a file until destruction. It works below stdio, so it also catches output
// written straight to the descriptor.
class StandardErrorToFile {
 public:
  explicit StandardErrorToFile(const std::string& path) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~StandardErrorToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Sets TZ for the test: a zone 5 h 30 min east of UTC that needs no tz data.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set, in which case the destructor removes the variable instead of
  // setting it to an empty string.
  std::optional<std::string> saved_;
};

struct LogLine {
  std::tm stamp{};
  std::string program, pid, tid, message;
};

// Parses "YYYY-MM-DD HH:MM:SS.mmm PROGRAM[PID:TID] MESSAGE", strictly.
std::optional<LogLine> parseLogLine(const std::string& line) {
  // A "d" stands for any digit; every other character must match itself.
  static const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
  if (line.size() < shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return std::nullopt;
  }
  LogLine parsed;
  // The shape check has already proved these positions to be digits, so stoi cannot throw; it
  // reads base 10, so "08" is 8.
  auto number = [&](size_t at, size_t length) { return std::stoi(line.substr(at, length)); };
  // std::tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
  parsed.stamp.tm_year = number(0, 4) - 1900;
  parsed.stamp.tm_mon = number(5, 2) - 1;
  parsed.stamp.tm_mday = number(8, 2);
  parsed.stamp.tm_hour = number(11, 2);
  parsed.stamp.tm_min = number(14, 2);
  parsed.stamp.tm_sec = number(17, 2);
  // A failed find gives npos, and searching from npos fails again, so one check after all three is
  // enough. For "app[12:34] hi" the pieces are "app", "12", "34" and "hi".
  const size_t open = line.find('[', shape.size());
  const size_t colon = line.find(':', open);
  const size_t close = line.find("] ", colon);
  if (open == std::string::npos || colon == std::string::npos || close == std::string::npos)
    return std::nullopt;
  parsed.program = line.substr(shape.size(), open - shape.size());
  parsed.pid = line.substr(open + 1, colon - open - 1);
  parsed.tid = line.substr(colon + 1, close - colon - 1);
  parsed.message = line.substr(close + 2);
  return parsed;
}

TEST(SystemLog, StampsEachLineWithLocalTimeProgramProcessAndThread) {
  // POSIX TZ offsets count westward, so the minus sign means east of UTC.
  TimeZone zone("IST-5:30");
  test::Scratch scratch;
  const std::string path = scratch.path() + "/stderr";
  const std::time_t before = std::time(nullptr);
  pid_t writerThread = 0;
  {
    SystemLog log("vael-update");
    StandardErrorToFile redirect(path);
    // From a thread of its own, whose id differs from the process id.
    std::thread([&] {
      // In the main thread gettid() equals getpid(), which could not show the two ids being
      // swapped.
      writerThread = ::gettid();
      logMessage(log, Message::status, "prepared");
    }).join();
  }
  const std::time_t after = std::time(nullptr);
  const std::string text = test::readFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::string line = text.substr(0, text.size() - 1);
  auto parsed = parseLogLine(line);
  ASSERT_TRUE(parsed) << line;
  EXPECT_EQ(parsed->program, "vael-update");
  EXPECT_EQ(parsed->pid, std::to_string(::getpid()));
  EXPECT_NE(writerThread, ::getpid());
  EXPECT_EQ(parsed->tid, std::to_string(writerThread));
  EXPECT_EQ(parsed->message, "Vael update: prepared");
  // timegm reads the local stamp as if it were UTC, so the zone's 19800 seconds are taken off:
  // 05:30:00 local becomes 00:00:00 UTC. The parser drops the milliseconds, which suits the whole
  // seconds of before and after.
  const std::time_t stamped = ::timegm(&parsed->stamp) - (5 * 3600 + 30 * 60);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST(SystemLog, LinesFromManyThreadsStayWhole) {
  test::Scratch scratch;
  const std::string path = scratch.path() + "/stderr";
  constexpr int threads = 8, perThread = 200;
  const std::string body(2000, 'x');
  {
    SystemLog log("vael-update");
    StandardErrorToFile redirect(path);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i)
          log.write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + body);
      });
    for (auto& w : writers) w.join();
  }
  std::istringstream lines(test::readFile(path));
  std::string line;
  int count = 0;
  // The line number expected next from each thread. A lost, repeated or reordered line breaks the
  // count, while the interleaving between threads is left free.
  std::vector<int> next(threads, 0);
  while (std::getline(lines, line)) {
    const auto parsed = parseLogLine(line);
    ASSERT_TRUE(parsed) << line.substr(0, 80);
    int t = -1, i = -1, length = 0;
    // %n stores the characters consumed so far, including the blank before the body, and does not
    // count towards the result of 2.
    ASSERT_EQ(std::sscanf(parsed->message.c_str(), "thread %d line %d %n", &t, &i, &length), 2)
        << parsed->message.substr(0, 80);
    // Guards the index into next below.
    ASSERT_TRUE(t >= 0 && t < threads);
    EXPECT_EQ(parsed->message.substr(static_cast<size_t>(length)), body);
    EXPECT_EQ(i, next[t]++);
    ++count;
  }
  EXPECT_EQ(count, threads * perThread);
}

}  // namespace
}  // namespace vael
