#include "platform/linux/system_log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/scratch.h"

namespace vael {
namespace {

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
  std::optional<std::string> saved_;
};

const std::regex linePattern(
    R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) ([^\[]+)\[(\d+):(\d+)\] (.*))");

TEST(SystemLog, StampsEachLineWithLocalTimeProgramProcessAndThread) {
  TimeZone zone("IST-5:30");
  test::Scratch scratch;
  const std::string path = scratch.path() + "/stderr";
  const std::time_t before = std::time(nullptr);
  {
    SystemLog log("vael-update");
    StandardErrorToFile redirect(path);
    logMessage(log, Message::status, "prepared");
  }
  const std::time_t after = std::time(nullptr);
  const std::string text = test::readFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::smatch m;
  const std::string line = text.substr(0, text.size() - 1);
  ASSERT_TRUE(std::regex_match(line, m, linePattern)) << line;
  EXPECT_EQ(m[8], "vael-update");
  EXPECT_EQ(m[9], std::to_string(::getpid()));
  EXPECT_EQ(m[10], std::to_string(::gettid()));
  EXPECT_EQ(m[11], "Vael update: prepared");
  std::tm stamp{};
  stamp.tm_year = std::stoi(m[1]) - 1900;
  stamp.tm_mon = std::stoi(m[2]) - 1;
  stamp.tm_mday = std::stoi(m[3]);
  stamp.tm_hour = std::stoi(m[4]);
  stamp.tm_min = std::stoi(m[5]);
  stamp.tm_sec = std::stoi(m[6]);
  const std::time_t stamped = ::timegm(&stamp) - (5 * 3600 + 30 * 60);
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
  std::vector<int> next(threads, 0);
  const std::regex message(R"(thread (\d+) line (\d+) (x+))");
  while (std::getline(lines, line)) {
    std::smatch m, n;
    ASSERT_TRUE(std::regex_match(line, m, linePattern)) << line.substr(0, 80);
    const std::string text = m[11];
    ASSERT_TRUE(std::regex_match(text, n, message)) << text.substr(0, 80);
    EXPECT_EQ(n[3].length(), body.size());
    const int t = std::stoi(n[1]);
    EXPECT_EQ(std::stoi(n[2]), next[t]++);
    ++count;
  }
  EXPECT_EQ(count, threads * perThread);
}

}  // namespace
}  // namespace vael
