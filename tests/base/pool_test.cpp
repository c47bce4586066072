// The task pools when the system refuses a new thread: the task is dropped
// with a sentence (and an asynchronous page command answers it) instead of
// the process ending. The refusal is real: the default stack of new threads
// is made larger than any address space can hold.
#include "base/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../app/app_fixture.h"
#include "base/sync.h"

namespace {

using namespace std::chrono_literals;

// While it lives, no new thread can be created in this process.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 50);  // beyond any address space
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

using PoolWithoutThreads = app_test::AppFixture;

TEST_F(PoolWithoutThreads, ATaskThatGetsNoThreadIsRefusedWithASentence) {
  std::atomic<int> ran = 0;
  {
    NoNewThreads refused;
    for (auto spawn : {base::spawn, base::spawn_blocking}) {
      auto started = spawn([&] { ++ran; });
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().find("Tarvik could not start this now: the system refused a new "
                                     "thread ("),
                0u)
          << started.error();
    }
    // An asynchronous page command gets the sentence as its answer.
    auto answer = call("overlay", "list_models");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().find("Tarvik could not start this now"), 0u) << answer.error();
  }
  EXPECT_EQ(ran, 0);

  // Once threads can be made again, both pools work.
  base::OneShot<bool> done;
  ASSERT_TRUE(base::spawn_blocking([&] { done.send(true); }));
  EXPECT_TRUE(done.wait_for(10s));
}

// Two long tasks handed over back to back while one thread idles: each gets
// a thread, neither waits for the other to end.
TEST(PoolTest, TasksHandedOverTogetherRunSideBySide) {
  base::OneShot<bool> warm;
  ASSERT_TRUE(base::spawn([&] { warm.send(true); }));
  ASSERT_TRUE(warm.wait_for(10s));
  std::this_thread::sleep_for(50ms);  // that thread is idle again

  std::atomic<int> started = 0, met = 0;
  auto task = [&] {
    ++started;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (started == 2) ++met;
  };
  ASSERT_TRUE(base::spawn(task));
  ASSERT_TRUE(base::spawn(task));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (met < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(met, 2) << "the second task waited for the first one to end";
}

}  // namespace
