// The pointer listener: a thread that reads the pointer every 10 ms, feeds
// each new position (in points of the display under it: the pointer is read
// in physical pixels) to the shake detector and, when it fires and no Act-mode
// task runs, starts the shake action on a thread of its own with a new
// generation number (so an action overtaken by a newer shake drops its
// result). The shake action shows the overlay beside the pointer, sends
// "shake-detected", captures the context and sends "context-ready".
// start() may be called from any thread; the listener ends when its handle
// is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "config/config.h"
#include "sensing/shake_detector.h"
#include "shell/app.h"

namespace mouse_hook {

struct Options {
  shake_detector::Settings detector{};
  std::uint32_t capture_radius = 350;  // handed to each action; the capture is always whole
  // Whether the user is signed in; account::require_signed_in unless a
  // test says.
  std::function<bool()> signed_in{};
  std::chrono::milliseconds poll{10};
};

// The listener's settings from the configuration (read once, at start).
Options options_from(const config::AppConfig& config);

class Listener {
 public:
  struct Shared;
  explicit Listener(std::shared_ptr<Shared> shared);
  // Stops polling, then waits a few seconds at most for running actions.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the listener thread and returns at once. The app must outlive the
// handle.
std::unique_ptr<Listener> start(shell::App& app, Options options);

// Runs once on the listener thread before polling: when synthetic input or
// reading the screen is not possible, tells the windows
// ("macos-accessibility-needed"); a window that mounts later asks the same.
void check_and_request_accessibility(shell::App& app);

// One shake: runs on its own thread. `generation` is this shake's number,
// `counter` the shared one; a newer value there means a newer shake.
void shake_action(shell::App& app, std::int32_t x, std::int32_t y, std::uint32_t capture_radius,
                  std::uint64_t generation, const std::atomic<std::uint64_t>& counter,
                  const std::function<bool()>& signed_in);

}  // namespace mouse_hook
