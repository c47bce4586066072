// What the program takes from an application on the accessibility bus, and
// when: a private bus (dbus-daemon) and a hostile application of our own
// (tarvik-test-hostile-accessible) that plays the registry too. A folder or
// an address longer than one can be is no answer; a window with endless
// children costs no more memory than a few of its replies; and an
// application as slow as a browser is read ahead, its answer kept for the
// window and title it was read for.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "platform/x11/services.h"
#include "support/scoped_environment.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of live bytes (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::process::Child;

constexpr const char* kTitle = "Hostile window";

// Bytes the process has allocated and not freed (freed blocks that the
// address sanitizer still holds back do not count).
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 now = mallinfo2();
  return now.uordblks + now.hblkhd;
#endif
}

// A child whose standard output is gathered, with a wait for a line.
class Watched {
 public:
  static std::unique_ptr<Watched> start(std::string program, std::vector<std::string> args) {
    auto watched = std::unique_ptr<Watched>(new Watched);
    auto started = Child::start({.program = std::move(program),
                                 .args = std::move(args),
                                 .input = base::process::Stdio::kPipe,
                                 .output = base::process::Stdio::kPipe,
                                 .error = base::process::Stdio::kNull,
                                 .on_output = [raw = watched.get()](std::string_view chunk) {
                                   std::lock_guard lock(raw->mutex_);
                                   raw->output_ += chunk;
                                   raw->changed_.notify_all();
                                 }});
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return nullptr;
    watched->child_.emplace(std::move(*started));
    return watched;
  }
  // Ending the child leaves its readers to finish what is still in the pipe
  // (a process it started may hold it open); releasing the child joins
  // them, before the output they write into goes.
  ~Watched() {
    if (child_) child_->end(2s);
    child_.reset();
  }

  // The first line that starts with `prefix` (bounded wait).
  std::optional<std::string> line_starting(const std::string& prefix,
                                           std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t at = 0; at < output_.size();) {
        std::size_t end = output_.find('\n', at);
        if (end == std::string::npos) break;
        if (output_.compare(at, prefix.size(), prefix) == 0) {
          found = output_.substr(at, end - at);
          return true;
        }
        at = end + 1;
      }
      return false;
    });
    return found;
  }
  pid_t pid() const { return child_->pid(); }
  Status write(std::string_view line) { return child_->write_input(line); }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  Watched() = default;
  std::optional<Child> child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

class HostileBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = Watched::start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus_);
    auto address = bus_->line_starting("unix:");
    ASSERT_TRUE(address) << "the private bus did not start";
    address_ = *address;
    at_spi_bus_.emplace("AT_SPI_BUS_ADDRESS", address_);
  }

  // The hostile application in `mode` with `size` (its document answering
  // `delay` late), once it serves.
  std::unique_ptr<Watched> application(const std::string& mode, long size,
                                       std::chrono::milliseconds delay = 0ms) {
    auto started = Watched::start(
        TARVIK_HOSTILE_ACCESSIBLE_PATH,
        {address_, kTitle, mode, std::to_string(size), std::to_string(delay.count())});
    if (!started) return nullptr;
    EXPECT_TRUE(started->line_starting("READY")) << "the hostile application did not start";
    return started;
  }

  static platform::OnScreen window_of(const Watched& application) {
    platform::OnScreen window;
    window.number = 77;
    window.pid = application.pid();
    window.name = kTitle;
    return window;
  }

  std::unique_ptr<Watched> bus_;
  std::string address_;
  std::optional<test_support::ScopedEnvironment> at_spi_bus_;
};

TEST_F(HostileBusTest, AFolderOrAnAddressLongerThanOneCanBeIsNoAnswer) {
  const std::string folder_of_4095 = "/" + std::string(4094, 'a');
  const std::string address_of_8192 = "https://example.org/" + std::string(8192 - 20, 'a');
  struct Case {
    const char* mode;
    long size;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"folder", 4095, folder_of_4095},     {"folder", 4096, std::nullopt},
      {"folder", 100'000, std::nullopt},    {"folder", 1'000'000, std::nullopt},
      {"address", 8192, address_of_8192},   {"address", 8193, std::nullopt},
      {"address", 1'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " of " + std::to_string(c.size) + " bytes");
    auto hostile = application(c.mode, c.size);
    ASSERT_TRUE(hostile);
    auto front_app = platform::x11::make_front_app();
    const auto window = window_of(*hostile);
    const bool folder = std::string(c.mode) == "folder";
    // Generous budgets: the point is what comes back, not how fast.
    auto answer =
        folder ? front_app->folder_shown(window, 5s) : front_app->page_address(window, 5s);
    EXPECT_EQ(answer, c.answer);
  }
}

TEST_F(HostileBusTest, AWindowWithEndlessChildrenCostsOnlyAFewOfItsReplies) {
  // Every object has 20,000 children (one reply of about 0.5 MB): a walk
  // that queued each child it was sent would ask every object it visits
  // for its children and hold them all, until its time ran out.
  auto hostile = application("children", 20'000);
  ASSERT_TRUE(hostile);
  auto front_app = platform::x11::make_front_app();
  const auto window = window_of(*hostile);

  const std::size_t before = live_heap_bytes();
  std::atomic<std::size_t> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      std::size_t now = live_heap_bytes();
      if (now > peak.load()) peak = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  // A budget far beyond the question's own limit: the answer comes when
  // the walk ends, however slow the machine.
  constexpr auto kBudget = 60s;
  // The walk went below the window when the application was asked a
  // child's role (it names each object whose role is asked, once it reads
  // the question). A machine so loaded that reading the window's 20,000
  // children used up the walk's own time asks again: a later walk finds the
  // connection made and the window known. An answer stays current for a
  // second, so each walk after the first waits that out.
  bool reached_a_child = false;
  for (int walk = 0; walk < 3 && !reached_a_child; ++walk) {
    if (walk > 0) std::this_thread::sleep_for(1200ms);
    const auto started = Clock::now();
    auto folder = front_app->folder_shown(window, kBudget);
    const auto took = Clock::now() - started;
    EXPECT_EQ(folder, std::nullopt);
    // It ends by its own limit even so.
    EXPECT_LT(took, kBudget);
    reached_a_child = hostile->line_starting("ROLE /t/c", 10s).has_value();
  }
  done = true;
  sampler.join();

  // It took no more children than it could visit: the window's own filled
  // its queue.
  EXPECT_EQ(hostile->line_starting("CHILDREN /t/c", 0ms), std::nullopt)
      << "the children of a child were asked for";
  EXPECT_LT(peak.load() - before, std::size_t{32} << 20)
      << "the question held " << ((peak.load() - before) >> 20) << " MB at its peak";
  // On a machine so loaded that no walk went below the window, the checks
  // above prove less than they should: say so rather than pass.
  if (!reached_a_child)
    GTEST_SKIP() << "the walk ran out of its own time before it reached a child: "
                 << hostile->output().substr(0, 300);
}

TEST_F(HostileBusTest, ASlowApplicationsAnswerIsReadAheadForItsWindowAndTitle) {
  // The page's address comes 300 ms late, as from Firefox on a busy
  // machine; a shake waits 60 ms.
  constexpr auto kBudget = 60ms;
  auto hostile = application("address", 64, 300ms);
  ASSERT_TRUE(hostile);
  const std::string address = "https://example.org/" + std::string(64 - 20, 'a');
  auto front_app = platform::x11::make_front_app();
  const auto window = window_of(*hostile);

  // Asked cold, it is too slow for the budget.
  EXPECT_EQ(front_app->page_address(window, kBudget), std::nullopt);
  // Read ahead, the answer is there for the next question at once.
  front_app->read_ahead(window, platform::Shown::kPageAddress);
  std::optional<std::string> ready;
  for (auto deadline = Clock::now() + 10s; !ready && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    ready = front_app->page_address(window, kBudget);
  EXPECT_EQ(ready, address);
  auto started = Clock::now();
  EXPECT_EQ(front_app->page_address(window, kBudget), address);
  EXPECT_LT(Clock::now() - started, kBudget) << "a current answer waits for nothing";

  // Later, when the application has stopped answering: the window is read
  // again for each question, and while that read runs, and after it gave
  // up, the answer read before for this window and title stands.
  ::kill(hostile->pid(), SIGSTOP);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(front_app->page_address(window, kBudget), address);
  EXPECT_EQ(front_app->page_address(window, kBudget), address);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(front_app->page_address(window, kBudget), address);
  ::kill(hostile->pid(), SIGCONT);

  // Never an answer read for another title, or another window.
  platform::OnScreen retitled = window;
  retitled.name = "Another page";
  EXPECT_EQ(front_app->page_address(retitled, kBudget), std::nullopt);
  platform::OnScreen other = window;
  other.number += 1;
  EXPECT_EQ(front_app->page_address(other, kBudget), std::nullopt);
  // Each is read in its turn, and then known.
  std::optional<std::string> later;
  for (auto deadline = Clock::now() + 10s; !later && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    later = front_app->page_address(retitled, kBudget);
  EXPECT_EQ(later, address);
}

TEST_F(HostileBusTest, AnAnswerReadBeforeThePageChangedIsNoAnswer) {
  constexpr auto kBudget = 60ms;
  auto hostile = application("address", 64, 300ms);
  ASSERT_TRUE(hostile);
  const std::string address = "https://example.org/" + std::string(64 - 20, 'a');
  auto front_app = platform::x11::make_front_app();
  const auto window = window_of(*hostile);
  front_app->read_ahead(window, platform::Shown::kPageAddress);
  std::optional<std::string> ready;
  for (auto deadline = Clock::now() + 10s; !ready && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    ready = front_app->page_address(window, kBudget);
  ASSERT_EQ(ready, address);

  // The page loads anew under the same title: the event tells of it, and
  // the window in front is read again at once. The application stops
  // before it answers that read: the answer read before the change is not
  // given, however often it is asked for.
  auto reads = [&] {
    const std::string output = hostile->output();
    std::size_t count = 0;
    for (std::size_t at = output.find("CHILDREN /org/a11y/atspi/accessible/root");
         at != std::string::npos;
         at = output.find("CHILDREN /org/a11y/atspi/accessible/root", at + 1))
      ++count;
    return count;
  };
  const std::size_t before = reads();
  ASSERT_TRUE(hostile->write("load\n"));
  ASSERT_TRUE(hostile->line_starting("LOADED"));
  for (auto deadline = Clock::now() + 5s; reads() == before && Clock::now() < deadline;
       std::this_thread::sleep_for(5ms)) {
  }
  ASSERT_GT(reads(), before) << "the event did not make the window be read again";
  ::kill(hostile->pid(), SIGSTOP);
  EXPECT_EQ(front_app->page_address(window, kBudget), std::nullopt);
  front_app->read_ahead(window, platform::Shown::kPageAddress);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(front_app->page_address(window, kBudget), std::nullopt);
  ::kill(hostile->pid(), SIGCONT);
  // Answering again, it is read afresh.
  std::optional<std::string> again;
  for (auto deadline = Clock::now() + 10s; !again && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    again = front_app->page_address(window, kBudget);
  EXPECT_EQ(again, address);
}

TEST_F(HostileBusTest, OfTwoWindowsOfOneTitleTheAddressIsTheirOwnOrNone) {
  // Two windows of one application show pages of one title; the one asked
  // about is told by its place on the screen, else by its being the
  // active one; when neither tells, there is no address.
  const std::string one = "https://example.org/one" + std::string(64 - 23, 'a');
  const std::string two = "https://example.org/two" + std::string(64 - 23, 'a');
  struct Case {
    const char* what;
    const char* mode;
    double x, y, width, height;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"the first by its place", "twins-0", 100, 100, 800, 600, one},
      {"the second by its place", "twins-0", 1000, 100, 800, 600, two},
      {"the place before the other's being active", "twins-2", 100, 100, 800, 600, one},
      {"a pixel off still its place", "twins-0", 1001, 99, 800, 600, two},
      {"the active second where no place matches", "twins-2", 0, 0, 1920, 1080, two},
      {"the active first where no place matches", "twins-1", 0, 0, 1920, 1080, one},
      {"neither active, no place", "twins-0", 0, 0, 1920, 1080, std::nullopt},
      {"both active, no place", "twins-3", 0, 0, 1920, 1080, std::nullopt},
  };
  long number = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto hostile = application(c.mode, 64);
    ASSERT_TRUE(hostile);
    auto front_app = platform::x11::make_front_app();
    platform::OnScreen window = window_of(*hostile);
    window.number = ++number;
    window.x = c.x;
    window.y = c.y;
    window.width = c.width;
    window.height = c.height;
    EXPECT_EQ(front_app->page_address(window, 5s), c.answer);
  }
}

TEST_F(HostileBusTest, APageThatChangesWithoutPauseIsReadAFewTimesASecond) {
  auto hostile = application("address", 64);
  ASSERT_TRUE(hostile);
  const std::string address = "https://example.org/" + std::string(64 - 20, 'a');
  auto front_app = platform::x11::make_front_app();
  const auto window = window_of(*hostile);
  front_app->read_ahead(window, platform::Shown::kPageAddress);
  std::optional<std::string> ready;
  for (auto deadline = Clock::now() + 10s; !ready && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    ready = front_app->page_address(window, 60ms);
  ASSERT_EQ(ready, address);

  auto reads = [&] {
    const std::string output = hostile->output();
    std::size_t count = 0;
    for (std::size_t at = output.find("CHILDREN /org/a11y/atspi/accessible/root");
         at != std::string::npos;
         at = output.find("CHILDREN /org/a11y/atspi/accessible/root", at + 1))
      ++count;
    return count;
  };
  // The page's text changes every 50 ms for three seconds: 60 events.
  std::this_thread::sleep_for(1200ms);
  const std::size_t before = reads();
  ASSERT_TRUE(hostile->write("storm 50 60\n"));
  ASSERT_TRUE(hostile->line_starting("STORMED", 20s));
  const std::size_t during = reads() - before;
  std::cout << "reads while the page changed 60 times in 3 s: " << during << "\n";
  EXPECT_GE(during, 2u) << "the page was not followed while it changed";
  EXPECT_LE(during, 16u) << "the page was read for every change";
  // Once it is quiet, it is read after its last change, and that answer is
  // given.
  std::optional<std::string> after;
  for (auto deadline = Clock::now() + 10s; !after && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    after = front_app->page_address(window, 60ms);
  EXPECT_EQ(after, address);
}

TEST_F(HostileBusTest, ExtentsNearTheLargestNumberPointInsideTheWindow) {
  // A frame that cannot search, at (INT_MAX - 1, INT_MAX - 1) with a size of
  // INT_MAX each way: its middle is past any 32-bit number.
  auto hostile = application("extents", 64);
  ASSERT_TRUE(hostile);
  auto front_app = platform::x11::make_front_app();
  struct Case {
    double x, y, width, height;
    std::optional<std::string> point;
  };
  const Case cases[] = {
      {100, 50, 800, 600, "POINT 899 649"},
      {-300, -200, 400, 300, "POINT 99 99"},
      // A window of no size on the screen has no point to ask about.
      {0, 0, 0, 0, std::nullopt},
  };
  long number = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    platform::OnScreen window = window_of(*hostile);
    window.number = ++number;
    window.x = c.x;
    window.y = c.y;
    window.width = c.width;
    window.height = c.height;
    auto answer = front_app->page_address(window, 5s);
    if (c.point) {
      EXPECT_EQ(answer, "https://example.org/" + std::string(64 - 20, 'a'));
      EXPECT_EQ(hostile->line_starting(*c.point, 2s), c.point) << hostile->output();
    } else {
      EXPECT_EQ(answer, std::nullopt);
    }
  }
  EXPECT_EQ(hostile->output().find("POINT -"), std::string::npos) << hostile->output();
}

}  // namespace
