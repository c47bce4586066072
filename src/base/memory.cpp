#include "base/memory.h"

#include <malloc.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace base::memory {
namespace {

using Clock = std::chrono::steady_clock;

struct Trimmer {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> due;
  bool started = false;
  unsigned done = 0;
};

// Never destroyed: the thread waits on it for the life of the process.
Trimmer& trimmer() {
  static Trimmer* const kTrimmer = new Trimmer;
  return *kTrimmer;
}

void run(Trimmer& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (!state.due) {
      state.changed.wait(lock);
      continue;
    }
    if (state.changed.wait_until(lock, *state.due) != std::cv_status::timeout) continue;
    if (!state.due || Clock::now() < *state.due) continue;
    state.due.reset();
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
    ++state.done;
  }
}

}  // namespace

void trim_when_quiet(std::chrono::milliseconds quiet) {
  Trimmer& state = trimmer();
  std::lock_guard lock(state.mutex);
  state.due = Clock::now() + quiet;
  if (!state.started) {
    try {
      std::thread(run, std::ref(state)).detach();
      state.started = true;
    } catch (const std::system_error& error) {
      // Nothing is lost but the memory given back; the next call tries again.
      base::log::line("[memory]", "could not start the trimming thread: {}", error.what());
      state.due.reset();
      return;
    }
  }
  state.changed.notify_all();
}

void return_large_blocks_at_once() {
  // The C library's own starting size, held fixed.
  constexpr int kLargeBlockBytes = 128 * 1024;
  if (::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes) != 1)
    base::log::line("[memory]", "the size of large blocks could not be set");
}

unsigned trims_done() {
  Trimmer& state = trimmer();
  std::lock_guard lock(state.mutex);
  return state.done;
}

}  // namespace base::memory
