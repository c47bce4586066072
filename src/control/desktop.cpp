#include "control/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <thread>

#include "platform/desktop.h"
#include "sensing/keys.h"

namespace control::desktop::imp {
namespace {

using namespace std::chrono_literals;

std::string class_of(const platform::OnScreen& entry) {
  return !entry.app_class.empty() ? entry.app_class : bundle_of(entry.pid);
}

platform::MouseButton input_button(engine::Button button) {
  switch (button) {
    case engine::Button::Left:
      return platform::MouseButton::kLeft;
    case engine::Button::Right:
      return platform::MouseButton::kRight;
    case engine::Button::Middle:
      return platform::MouseButton::kMiddle;
  }
  return platform::MouseButton::kLeft;
}

bool contains(const platform::OnScreen& entry, double x, double y) {
  return entry.x <= x && x < entry.x + entry.width && entry.y <= y && y < entry.y + entry.height;
}

}  // namespace

std::string bundle_of(std::int32_t pid) {
  if (pid <= 0) return "";
  return platform::current()->windows->application_of(pid);
}

bool is_search_panel(const platform::OnScreen& entry) {
  if (entry.layer <= 0 || entry.width <= 200 || entry.height <= 40 || entry.alpha <= 0)
    return false;
  return safety::is_launcher_class(class_of(entry));
}

safety::Window describe(const platform::OnScreen& entry) {
  safety::Window window{.klass = class_of(entry),
                        .instance = entry.app_instance,
                        .title = entry.name,
                        .number = entry.number,
                        .own = entry.pid == ::getpid()};
  window.processes = platform::current()->windows->processes_in(entry);
  return window;
}

safety::Window front(platform::GrabProbe probe) {
  auto windows = platform::current()->windows;
  std::vector<platform::OnScreen> listed = windows->on_screen();
  for (const auto& entry : listed)
    if (is_search_panel(entry)) return describe(entry);
  // Another client's panel or grab takes every key before the active window
  // sees one; when its window cannot be told, nothing can.
  platform::KeyboardHolder holder = windows->keyboard_holder(probe);
  if (holder.other) return holder.window ? describe(*holder.window) : safety::Window{};
  auto active = windows->active_window();
  if (!active) return {};
  // The active window itself when it is an ordinary one; X clients that
  // name no process still have a window to come back to.
  if (active->layer == 0 &&
      (active->pid == 0 || std::any_of(listed.begin(), listed.end(), [&](const auto& entry) {
         return entry.number == active->number;
       })))
    return describe(*active);
  const std::int32_t pid = active->pid;
  if (pid <= 0) return {};
  for (const auto& entry : listed)
    if (entry.pid == pid && entry.layer == 0) return describe(entry);
  safety::Window windowless{
      .klass = bundle_of(pid), .number = -static_cast<std::int64_t>(pid), .own = pid == ::getpid()};
  platform::OnScreen process;
  process.pid = pid;
  windowless.processes = windows->processes_in(process);
  return windowless;
}

Result<std::unique_ptr<platform::InputSession>> input_backend() {
  return platform::current()->input->open_session();
}

Desktop::Desktop() = default;

Desktop::~Desktop() {
  // A drag whose driver went away while it held the button: let go of it,
  // so the user's pointer does not stay dragging.
  std::optional<engine::Button> holding;
  {
    std::lock_guard lock(held_mutex_);
    holding = held_;
  }
  if (holding) (void)button(*holding, engine::Press::Release);
  if (left_out_any_) platform::current()->screen->set_left_out({});
}

Status Desktop::pointer_job(const std::function<Status(platform::InputSession&)>& job) {
  std::lock_guard lock(pointer_mutex_);
  if (!pointer_input_) pointer_input_ = TRY(input_backend());
  return job(*pointer_input_);
}

Status Desktop::set_cursor(std::int32_t x, std::int32_t y) {
  const platform::Point to{x, y};
  return pointer_job([&](platform::InputSession& input) { return input.move_pointer(to); });
}

Status Desktop::button(engine::Button button, engine::Press press) {
  const platform::MouseButton which = input_button(button);
  // X has no click count: a toolkit counts clicks that come within its
  // double-click time, which the engine's 70 ms between clicks keeps to.
  if (press != engine::Press::Release) {
    TRY_STATUS(pointer_job([&](platform::InputSession& input) {
      return input.button(which, platform::Direction::kPress);
    }));
  }
  {
    std::lock_guard lock(held_mutex_);
    if (press == engine::Press::Press) {
      held_ = button;
    } else {
      held_.reset();
    }
  }
  if (press == engine::Press::Press) return {};
  return pointer_job([&](platform::InputSession& input) {
    return input.button(which, platform::Direction::kRelease);
  });
}

std::optional<platform::Point> Desktop::pointer() {
  std::lock_guard lock(pointer_mutex_);
  if (!pointer_source_) {
    auto opened = platform::current()->pointer->open_source();
    if (!opened) return std::nullopt;
    pointer_source_ = std::move(*opened);
  }
  auto at = pointer_source_->read();
  if (at) last_pointer_ = *at;
  return at;
}

platform::Point Desktop::cursor() {
  if (auto at = pointer()) return *at;
  std::lock_guard lock(pointer_mutex_);
  return last_pointer_;
}

Status Desktop::keys(const safety::Chord& chord) {
  auto input = TRY(input_backend());
  std::vector<platform::Key> modifiers;
  for (auto modifier : chord.modifiers) modifiers.push_back(safety::input_key(modifier));
  std::optional<platform::Key> key;
  if (chord.key) key = safety::input_key(*chord.key);
  // A lone character the active layout lacks is typed through a spare key
  // code by the input layer itself; a chord's key must be on the keyboard.
  TRY_STATUS(keys::check_keys(*input, modifiers, key));
  // The pause after each event lets the receiving toolkit see them apart.
  return keys::press_chord(*input, modifiers, key, keys::kEventPause);
}

Status Desktop::text(std::string_view text) {
  auto input = TRY(input_backend());
  return input->type_text(text);
}

Status Desktop::scroll(std::int32_t vertical, std::int32_t horizontal) {
  if (vertical == 0 && horizontal == 0) return {};
  auto input = TRY(input_backend());
  if (vertical != 0) TRY_STATUS(input->scroll(vertical, 0));
  if (horizontal != 0) TRY_STATUS(input->scroll(0, horizontal));
  return {};
}

void Desktop::focus(const safety::Window& window) {
  auto windows = platform::current()->windows;
  std::vector<platform::OnScreen> listed = windows->on_screen();
  for (const auto& entry : listed) {
    const bool match =
        window.number >= 0
            ? entry.number == window.number
            : entry.layer == 0 && -static_cast<std::int64_t>(entry.pid) == window.number;
    if (match && entry.number != 0) {
      (void)windows->activate(entry.number);
      return;
    }
  }
}

Result<platform::Image> Desktop::capture(const engine::Monitor& monitor) {
  const std::int64_t cx = monitor.x + static_cast<std::int64_t>(monitor.width) / 2;
  const std::int64_t cy = monitor.y + static_cast<std::int64_t>(monitor.height) / 2;
  const std::int64_t px = cx, py = cy;
  auto screen = platform::current()->screen;
  auto displays = TRY(screen->displays());
  const platform::DisplayInfo* chosen = nullptr;
  for (const auto& display : displays) {
    if (display.x <= px && px < display.x + display.width && display.y <= py &&
        py < display.y + display.height) {
      chosen = &display;
      break;
    }
  }
  if (!chosen) {
    if (displays.empty()) return fail("There is no display.");
    chosen = &displays.front();
  }
  auto image = TRY(screen->capture(*chosen));
  if (image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4)
    return fail("bad image");
  return image;
}

safety::Window Desktop::window_at(std::int32_t x, std::int32_t y) {
  const double px = x, py = y;
  const std::int64_t hud = hud_.load();
  for (const auto& entry : platform::current()->windows->on_screen()) {
    if ((hud != 0 && entry.number == hud) || entry.alpha <= 0 || !contains(entry, px, py)) continue;
    if (entry.layer == 0 || entry.pid == ::getpid() || is_search_panel(entry))
      return describe(entry);
  }
  return {};
}

safety::Window Desktop::front() { return imp::front(); }

safety::Window Desktop::front_as_seen() { return imp::front(platform::GrabProbe::kLookOnly); }

void Desktop::leave_out(std::vector<std::int64_t> windows) {
  left_out_any_ = left_out_any_ || !windows.empty();
  platform::current()->screen->set_left_out(std::move(windows));
}

}  // namespace control::desktop::imp
