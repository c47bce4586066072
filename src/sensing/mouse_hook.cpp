#include "sensing/mouse_hook.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "account/account.h"
#include "app/window_manager.h"
#include "base/log.h"
#include "base/sync.h"
#include "control/desktop.h"
#include "control/state.h"
#include "platform/desktop.h"
#include "sensing/clipboard.h"
#include "sensing/context.h"
#include "sensing/entity.h"
#include "sensing/last_capture.h"
#include "sensing/permissions.h"
#include "sensing/screenshot.h"

namespace mouse_hook {

struct Listener::Shared {
  shell::App* app = nullptr;
  Options options;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable changed;
  int running_actions = 0;
  std::thread thread;
};

namespace {

constexpr std::chrono::seconds kScreenshotWait{1};
constexpr std::chrono::seconds kActionsOnStop{3};
// How old the displays' scales may get while the pointer moves.
constexpr std::chrono::seconds kScalesFor{1};

// How many physical pixels make a point on each display, as the shell last
// told it. The pointer is read in physical pixels and the shake measured in
// points; the displays are asked of the main thread, which the pointer
// thread never waits for: it asks again at most once a second while the
// pointer moves, and goes on with what it knows meanwhile.
class Scales {
 public:
  explicit Scales(shell::App& app) : app_(app) {}

  // Whether the displays have been told once; asks for them when not.
  bool known() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->known) return true;
    }
    refresh_when_due();
    return false;
  }

  // The position in points of the display under it (the first display when
  // it is under none).
  platform::Point in_points(platform::Point physical) {
    if (physical != last_) refresh_when_due();
    last_ = physical;
    double scale = 1.0;
    {
      std::lock_guard lock(state_->mutex);
      const shell::Monitor* under =
          app::window_manager::display_under(physical.x, physical.y, state_->monitors);
      if (under && under->scale_factor > 0) scale = under->scale_factor;
    }
    return platform::Point{app::window_manager::to_points(physical.x, scale),
                           app::window_manager::to_points(physical.y, scale)};
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<shell::Monitor> monitors;
    bool known = false;
    bool asking = false;
    std::chrono::steady_clock::time_point asked{};
  };

  void refresh_when_due() {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->asking || (state_->known && now - state_->asked < kScalesFor)) return;
      state_->asking = true;
      state_->asked = now;
    }
    app_.post_main([weak = std::weak_ptr<State>(state_), &app = app_] {
      auto state = weak.lock();
      if (!state) return;  // the listener has ended
      auto listed = app.monitors();
      std::lock_guard lock(state->mutex);
      state->monitors = listed ? std::move(*listed) : std::vector<shell::Monitor>{};
      state->known = true;
      state->asking = false;
    });
  }

  shell::App& app_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::Point last_{};
};

void watch_pointer(const std::shared_ptr<Listener::Shared>& shared) {
  auto source = platform::current()->pointer->open_source();
  if (!source) {
    base::log::line("[Tarvik]", "Mouse listener failed to start: no event source");
    return;
  }
  shake_detector::ShakeDetector detector(shared->options.detector);
  Scales scales(*shared->app);
  std::optional<platform::Point> previous;  // in points
  while (!shared->stopping.load()) {
    // Until the displays are known no swing can be measured: the pointer
    // is not read meanwhile.
    std::optional<platform::Point> point = scales.known() ? (*source)->read() : std::nullopt;
    if (point) {
      const platform::Point at = scales.in_points(*point);
      if (previous && at != *previous && detector.process(at.x, at.y) && !control::ACTIVE.load()) {
        // The detector is asked first, so a shake during an Act-mode task
        // still starts its cooldown.
        const std::uint64_t generation = shared->generation.fetch_add(1) + 1;
        {
          std::lock_guard lock(shared->mutex);
          ++shared->running_actions;
        }
        std::thread([shared, point = *point, generation] {
          shake_action(*shared->app, point.x, point.y, shared->options.capture_radius, generation,
                       shared->generation, shared->options.signed_in);
          std::lock_guard lock(shared->mutex);
          --shared->running_actions;
          shared->changed.notify_all();
        }).detach();
      }
      previous = at;
    }
    std::unique_lock lock(shared->mutex);
    shared->changed.wait_for(lock, shared->options.poll, [&] { return shared->stopping.load(); });
  }
}

}  // namespace

Options options_from(const config::AppConfig& config) {
  Options options;
  options.detector.min_reversals = config.reversal_threshold;
  options.detector.window = std::chrono::milliseconds(config.window_ms);
  options.detector.cooldown = std::chrono::milliseconds(config.cooldown_ms);
  options.detector.min_distance = config.min_displacement;
  options.capture_radius = config.capture_radius;
  return options;
}

Listener::Listener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Listener::~Listener() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_for(lock, kActionsOnStop,
                                 [&] { return shared_->running_actions == 0; }))
    base::log::line("[shake]", "a shake action was still running at exit");
}

std::unique_ptr<Listener> start(shell::App& app, Options options) {
  auto shared = std::make_shared<Listener::Shared>();
  shared->app = &app;
  // The shake runs off the main thread: a sign-in the keyring has not
  // answered yet is asked for again before the welcome is shown.
  if (!options.signed_in)
    options.signed_in = [] { return account::require_signed_in().has_value(); };
  shared->options = std::move(options);
  shared->thread = std::thread([shared] {
    pthread_setname_np(pthread_self(), "pointer");
    check_and_request_accessibility(*shared->app);
    // Browsers and file managers are read ahead as they come to the front,
    // for as long as the pointer is watched.
    std::unique_ptr<platform::Watch> front_window = context::watch_front_window();
    watch_pointer(shared);
  });
  return std::make_unique<Listener>(shared);
}

void check_and_request_accessibility(shell::App& app) {
  const permissions::Permissions granted = permissions::current();
  if (granted.accessibility && granted.screen_recording) return;
  // X11 has no settings pane to open; the windows ask what is missing
  // (`mac_permissions`) and say what to do.
  app.emit("macos-accessibility-needed", shell::Json(""));
}

void shake_action(shell::App& app, std::int32_t x, std::int32_t y, std::uint32_t,
                  std::uint64_t generation, const std::atomic<std::uint64_t>& counter,
                  const std::function<bool()>& signed_in) {
  if (!signed_in()) {
    app::window_manager::show_welcome(app);
    return;
  }
  std::optional<platform::OnScreen> front_window = context::foreground_window();
  // What the window shows is read while the selection and the screen are.
  context::read_ahead(front_window);
  std::optional<std::string> window_title = context::window_title_of(front_window);
  control::safety::Window front = control::desktop::imp::front();
  control::TARGET.exchange(front.number);

  const bool terminal = context::is_terminal(front);
  context::ClipboardBefore before = context::trigger_copy(
      app, context::Front{.window = front.number, .terminal = terminal, .own = front.own});
  std::optional<platform::Image> raw = context::capture_raw_screenshot(x, y);

  app::window_manager::show_overlay(app, x, y);
  app.emit("shake-detected", shell::Json{{"x", x}, {"y", y}, {"gen", generation}});

  // The encoding may take longer than the user should wait for the context:
  // after a second the context goes without a screenshot.
  auto encoded = std::make_shared<base::OneShot<std::optional<std::string>>>();
  std::thread([encoded, raw = std::move(raw)]() mutable {
    encoded->send(raw ? context::encode_screenshot_to_b64(*raw) : std::nullopt);
  }).detach();
  std::optional<std::string> screenshot;
  if (auto arrived = encoded->wait_for(kScreenshotWait); arrived && *arrived) {
    screenshot = std::move(**arrived);
    base::log::line("[shake]", "screenshot: OK ({} B base64)", screenshot->size());
  } else {
    base::log::line("[shake]", "screenshot: NONE \u2014 no screenshot will be sent to the model");
  }

  context::CapturedContext captured =
      context::capture(window_title, std::move(screenshot), before, front_window);
  if (counter.load() != generation) return;  // a newer shake has started

  const std::string text = captured.selection.value_or("");
  auto entity = entity::detect_entity(text);
  ContentType kind = entity::detect_content_type(text);
  shell::Json quick = shell::Json::array();
  for (const auto& action : entity::suggested_actions(kind))
    quick.push_back(base::json::to_sorted(entity::to_json(action)));
  // Kept for the overlay, which asks for it by the generation once it has let
  // go of its own copy.
  context::set_last_screenshot(generation, captured.screenshot);
  shell::Json payload = {
      {"app_context", captured.app_context
                          ? base::json::to_sorted(context::to_json(*captured.app_context))
                          : shell::Json(nullptr)},
      {"content_type", std::string(content_type_name(kind))},
      {"entity", entity ? base::json::to_sorted(entity::to_json(*entity)) : shell::Json(nullptr)},
      {"gen", generation},
      {"has_image", captured.screenshot.has_value()},
      {"quick_actions", std::move(quick)},
      {"screenshot_b64",
       captured.screenshot ? shell::Json(*captured.screenshot) : shell::Json(nullptr)},
      {"selected_text",
       captured.selection ? shell::Json(*captured.selection) : shell::Json(nullptr)},
      {"window_title", window_title ? shell::Json(*window_title) : shell::Json(nullptr)},
  };
  app.emit("context-ready", payload);
}

}  // namespace mouse_hook
