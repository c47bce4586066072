#include "base/memory.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// The trim happens once the calls stop, and a burst of calls asks for one.
TEST(MemoryTest, FreePagesAreGivenBackOnceTheCallsStop) {
  unsigned before = base::memory::trims_done();
  for (int call = 0; call < 20; ++call) base::memory::trim_when_quiet(200ms);
  unsigned after = before;
  for (int wait = 0; wait < 200 && after == before; ++wait) {
    std::this_thread::sleep_for(50ms);
    after = base::memory::trims_done();
  }
  EXPECT_EQ(after, before + 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(base::memory::trims_done(), before + 1);
}

}  // namespace
