#include "platform/linux/main_loop.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vael {
namespace {

// run() never returns; a task that throws this is how a test gets its thread back.
struct StopLoop {};

std::thread runInThread(MainLoop& loop) {
  return std::thread([&loop] {
    try {
      loop.run();
    } catch (const StopLoop&) {
    }
  });
}

TEST(MainLoop, RunsTasksFromManyThreadsOnItsOwnThreadInPostedOrder) {
  MainLoop loop;
  constexpr int posters = 4, perPoster = 500;
  std::vector<std::pair<int, int>> ran;  // touched by the loop thread only
  std::vector<std::thread::id> threads;
  std::thread runner = runInThread(loop);
  std::vector<std::thread> threadsPosting;
  for (int p = 0; p < posters; ++p)
    threadsPosting.emplace_back([&, p] {
      for (int i = 0; i < perPoster; ++i)
        loop.post([&, p, i] {
          ran.emplace_back(p, i);
          threads.push_back(std::this_thread::get_id());
        });
    });
  for (auto& t : threadsPosting) t.join();
  loop.post([] { throw StopLoop{}; });
  const std::thread::id runnerId = runner.get_id();
  runner.join();

  ASSERT_EQ(ran.size(), static_cast<size_t>(posters * perPoster));
  std::vector<int> next(posters, 0);
  for (const auto& [poster, index] : ran) EXPECT_EQ(index, next[poster]++) << "poster " << poster;
  for (const auto& id : threads) EXPECT_EQ(id, runnerId);
}

TEST(MainLoop, ATaskPostedByATaskRunsAfterThoseAlreadyQueued) {
  MainLoop loop;
  std::string order;
  loop.post([&] {
    order += 'A';
    loop.post([&] {
      order += 'C';
      throw StopLoop{};
    });
  });
  loop.post([&] { order += 'B'; });
  runInThread(loop).join();
  EXPECT_EQ(order, "ABC");
}

TEST(MainLoop, WaitsForATaskPostedLater) {
  MainLoop loop;
  std::thread runner = runInThread(loop);
  std::promise<void> ran;
  // The loop is idle here; a task posted later still wakes it.
  std::this_thread::yield();
  loop.post([&] { ran.set_value(); });
  ran.get_future().wait();
  loop.post([] { throw StopLoop{}; });
  runner.join();
}

}  // namespace
}  // namespace vael
