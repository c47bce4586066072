// Act mode's desk on the X server: the screenshot a model receives (capture,
// scale to its size, JPEG, base64) for a 1920x1080 display, once plain and
// once with one of our windows composed out, and the cost of the task's
// pointer watcher (one check every 33 ms) as a share of a core. They need a
// display (scripts/with-test-desktop build/bench/tarvik_bench
// --benchmark_filter=Act).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "control/desktop.h"
#include "control/engine.h"
#include "control/state.h"
#include "platform/desktop.h"
#include "platform/x11/desktop.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#undef Status

namespace {

bool install_x11() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  auto toolkit = platform::x11::private_toolkit_thread();
  if (!toolkit) return false;
  platform::install(platform::x11::make_desktop(*toolkit));
  return true;
}

class NoStage final : public control::engine::Stage {
 public:
  void effect(std::string_view, std::int32_t, std::int32_t) override {}
  bool keep_clear(std::int32_t, std::int32_t) override { return false; }
};

void screenshot_for_model(benchmark::State& state, bool with_own_window) {
  if (!install_x11()) {
    state.SkipWithError("needs an X display");
    return;
  }
  const control::engine::Monitor monitor{0, 0, 1920, 1080};
  auto desk = std::make_shared<control::desktop::imp::Desktop>();
  Display* display = nullptr;
  ::Window own = 0;
  if (with_own_window) {
    display = XOpenDisplay(nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xff00ff;
    own = XCreateWindow(display, DefaultRootWindow(display), 1400, 20, 480, 72, 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, own);
    XSync(display, False);
    desk->leave_out({static_cast<std::int64_t>(own)});
  }
  auto [width, height] = monitor.screenshot_size();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto image = desk->capture(monitor);
    if (!image) {
      state.SkipWithError(image.error().c_str());
      break;
    }
    auto encoded = control::engine::encode_for_model(*image, width, height);
    bytes = encoded ? encoded->size() : 0;
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["base64_bytes"] = static_cast<double>(bytes);
  desk.reset();
  if (display) {
    XDestroyWindow(display, own);
    XCloseDisplay(display);
  }
}

void BM_ActScreenshotForModel1080p(benchmark::State& state) { screenshot_for_model(state, false); }
BENCHMARK(BM_ActScreenshotForModel1080p)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_ActScreenshotForModelWithOwnWindow(benchmark::State& state) {
  screenshot_for_model(state, true);
}
BENCHMARK(BM_ActScreenshotForModelWithOwnWindow)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The watcher as a task runs it: a running task past its grace window, the
// pointer at rest, one check every 33 ms for three seconds. The counter is
// the thread's CPU time over the wall time, in percent of one core.
void BM_ActPointerWatcher(benchmark::State& state) {
  if (!install_x11()) {
    state.SkipWithError("needs an X display");
    return;
  }
  auto control = std::make_shared<control::state::Control>(0);
  control->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(750));
  control::engine::Engine engine(control, control::engine::Monitor{0, 0, 1920, 1080},
                                 std::make_shared<control::desktop::imp::Desktop>(),
                                 std::make_shared<NoStage>());
  auto thread_cpu = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
  };
  double share = 0;
  for (auto _ : state) {
    const double cpu_start = thread_cpu();
    const auto wall_start = std::chrono::steady_clock::now();
    auto next = wall_start;
    for (int tick = 0; tick < 90; ++tick) {
      engine.watch_user();
      next += std::chrono::milliseconds(33);
      std::this_thread::sleep_until(next);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    share = (thread_cpu() - cpu_start) / wall * 100;
  }
  state.counters["core_percent"] = share;
  control->end(control::state::Phase::Done, "");
}
BENCHMARK(BM_ActPointerWatcher)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
