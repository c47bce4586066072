// Desktop sensing: the screenshot pipeline (capture, scale, JPEG, base64) at
// 1920x1080 from the X server and at 5120x2880 scaled to 2560x1440, the time
// from an accepted shake to the overlay being shown, the pointer thread's
// cost while the pointer rests, and the cost of finding the keyboard target.
// The X benches need a display (scripts/with-test-desktop
// build/bench/tarvik_bench --benchmark_filter=Sens).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/sync.h"
#include "control/desktop.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "platform/x11/desktop.h"
#include "sensing/mouse_hook.h"
#include "sensing/screenshot.h"
#include "shell/headless.h"
#include "shell/windows.h"

// Xlib last: its macros (Status, Bool, None) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// The real desktop, its clipboard on a private GTK thread.
bool install_x11() {
  if (!have_display()) return false;
  auto toolkit = platform::x11::private_toolkit_thread();
  if (!toolkit) return false;
  platform::install(platform::x11::make_desktop(*toolkit));
  return true;
}

void BM_SensingScreenshot1080p(benchmark::State& state) {
  if (!install_x11()) {
    state.SkipWithError("needs an X display");
    return;
  }
  auto screen = platform::current()->screen;
  auto displays = screen->displays();
  if (!displays || displays->front().width != 1920) {
    state.SkipWithError("needs a 1920x1080 display");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto raw = context::capture_raw_screenshot(10, 10);
    auto encoded = context::encode_screenshot_to_b64(*raw);
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["base64_bytes"] = static_cast<double>(bytes);
  platform::install(nullptr);
}
BENCHMARK(BM_SensingScreenshot1080p)->Unit(benchmark::kMillisecond)->MinTime(2);

// A 5120x2880 capture with a gradient, so the JPEG has work to do.
platform::Image gradient_5k() {
  platform::Image image;
  image.width = 5120;
  image.height = 2880;
  image.stride = image.width * 4;
  image.format = platform::PixelFormat::kBgrx;
  image.pixels.resize(static_cast<std::size_t>(image.stride) * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = image.pixels.data() + static_cast<std::size_t>(y) * image.stride + x * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>((x ^ y) >> 3);
    }
  return image;
}

// Scale, JPEG and base64 of a 5120x2880 capture (the capture itself is not
// timed: this X server is 1920x1080).
void BM_SensingScreenshot5K(benchmark::State& state) {
  const platform::Image image = gradient_5k();
  for (auto _ : state) {
    auto encoded = context::encode_screenshot_to_b64(image);
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_SensingScreenshot5K)->Unit(benchmark::kMillisecond)->MinTime(3);

// The scaling step alone, by the number of bands.
void BM_SensingResize5K(benchmark::State& state) {
  const platform::Image image = gradient_5k();
  for (auto _ : state) {
    auto scaled = context::resize_image(image, 2560, 1440, static_cast<unsigned>(state.range(0)));
    benchmark::DoNotOptimize(scaled);
  }
}
BENCHMARK(BM_SensingResize5K)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the detector firing (the action starting) to "shake-detected", which
// is sent right after the overlay has been placed and shown.
void BM_SensingShakeToOverlay(benchmark::State& state) {
  if (!install_x11()) {
    state.SkipWithError("needs an X display");
    return;
  }
  shell::HeadlessApp app;
  app.create_windows(shell::configured_windows());
  std::mutex mutex;
  std::condition_variable changed;
  std::chrono::steady_clock::time_point shown{};
  bool ready = false;
  app.set_event_listener([&](const shell::EmittedEvent& event) {
    std::lock_guard lock(mutex);
    if (event.event == "shake-detected") shown = std::chrono::steady_clock::now();
    if (event.event == "context-ready") ready = true;
    changed.notify_all();
  });
  std::atomic<std::uint64_t> counter{0};
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      ready = false;
    }
    const std::uint64_t generation = ++counter;
    auto start = std::chrono::steady_clock::now();
    std::thread action([&] {
      mouse_hook::shake_action(app, 500, 500, 350, generation, counter, [] { return true; });
    });
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return ready; });
    state.SetIterationTime(std::chrono::duration<double>(shown - start).count());
    lock.unlock();
    action.join();
  }
  platform::install(nullptr);
}
BENCHMARK(BM_SensingShakeToOverlay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// CPU seconds used so far by this process's thread named `name`.
double thread_cpu_seconds(const std::string& name) {
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread;
    if (!std::getline(comm, thread) || thread != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoul(field);
      if (i == 15) system = std::stoul(field);
    }
    return static_cast<double>(user + system) / sysconf(_SC_CLK_TCK);
  }
  return 0;
}

// The pointer thread's share of one core while the pointer rests.
void BM_SensingPointerThreadIdle(benchmark::State& state) {
  if (!install_x11()) {
    state.SkipWithError("needs an X display");
    return;
  }
  shell::HeadlessApp app;
  double share = 0;
  for (auto _ : state) {
    auto listener = mouse_hook::start(app, mouse_hook::Options{.signed_in = [] { return false; }});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start-up probe
    double before = thread_cpu_seconds("pointer");
    auto wall = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    share = (thread_cpu_seconds("pointer") - before) / seconds;
  }
  state.counters["core_percent"] = share * 100;
  platform::install(nullptr);
}
BENCHMARK(BM_SensingPointerThreadIdle)->Unit(benchmark::kMillisecond)->Iterations(1);

// The keyboard target, asked before every shake and every typed piece of an
// Act task, on a desktop of range(0) windows beside ten off-screen toolkit
// helpers, with range(1) notification popups on screen (which make it try a
// keyboard grab).
void BM_SensingFrontWindow(benchmark::State& state) {
  if (!install_x11()) {
    state.SkipWithError("needs an X display");
    return;
  }
  Display* display = XOpenDisplay(nullptr);
  const ::Window root = DefaultRootWindow(display);
  std::vector<::Window> windows;
  auto make = [&](int x, int y, int width, int height, bool popup) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = popup ? True : False;
    ::Window window = XCreateWindow(display, root, x, y, width, height, 0, CopyFromParent,
                                    InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(display, window);
    windows.push_back(window);
    return window;
  };
  for (int i = 0; i < state.range(0); ++i) make(10 * i, 10 * i, 400, 300, false);
  for (int i = 0; i < 10; ++i) make(-100, -100, 1, 1, true);
  for (int i = 0; i < state.range(1); ++i) {
    ::Window popup = make(1500, 20 + 110 * i, 400, 100, true);
    XClassHint hint{const_cast<char*>("dunst"), const_cast<char*>("Dunst")};
    XSetClassHint(display, popup, &hint);
  }
  XSync(display, False);
  for (auto _ : state) benchmark::DoNotOptimize(control::desktop::imp::front());
  for (::Window window : windows) XDestroyWindow(display, window);
  XCloseDisplay(display);
  platform::install(nullptr);
}
BENCHMARK(BM_SensingFrontWindow)
    ->Args({0, 0})
    ->Args({60, 0})
    ->Args({60, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
