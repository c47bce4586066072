#include "control/windows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "base/log.h"

namespace control {
namespace {

// A product with the scale used as a size: truncated toward zero and held to
// 0 … 2^32 − 1; not-a-number counts as 0.
std::uint32_t size_of(double value) {
  if (!(value > 0)) return 0;
  double whole = std::trunc(value);
  if (whole >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(whole);
}

// A product with the scale used as an offset: truncated toward zero and held
// to the signed 32-bit range; not-a-number counts as 0.
std::int64_t offset_of(double value) {
  if (std::isnan(value)) return 0;
  double whole = std::trunc(value);
  if (whole <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (whole >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(whole);
}

std::int32_t clamp32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The bar's size in points, short and tall, and its distance from the edges.
constexpr double kBarWidth = 580, kBarShort = 122, kBarTall = 300;
constexpr double kBarTop = 44, kBarBottom = 90, kBarMargin = 24;

// One global shortcut: the chord as the keybinder reads it and the label the
// bar shows.
struct Candidate {
  const char* chord;
  const char* label;
};
struct Shortcut {
  ControlCommand command;
  std::optional<std::string> Keys::*slot;
  std::vector<Candidate> candidates;
};

const std::array<Shortcut, 4>& shortcuts() {
  static const std::array<Shortcut, 4> table{{
      {ControlCommand::toggle(),
       &Keys::play,
       {{"<Control><Alt>space", "Ctrl+Alt+Space"}, {"<Control><Alt>p", "Ctrl+Alt+P"}}},
      {ControlCommand::stop(), &Keys::stop, {{"<Control><Alt>q", "Ctrl+Alt+Q"}}},
      {ControlCommand::answer(true), &Keys::allow, {{"<Control><Alt>y", "Ctrl+Alt+Y"}}},
      {ControlCommand::answer(false), &Keys::deny, {{"<Control><Alt>n", "Ctrl+Alt+N"}}},
  }};
  return table;
}

// A window of the task: transparent, undecorated, above the others on every
// workspace, never taking the keyboard, hidden until shown.
Result<std::shared_ptr<shell::Window>> build(shell::App& app, std::string_view label,
                                             std::string title, const PixelRect& place,
                                             double scale, bool override_redirect) {
  shell::WindowSpec spec{.label = std::string(label),
                         .title = std::move(title),
                         .url = "index.html",
                         .width = std::max(1.0, place.width / scale),
                         .height = std::max(1.0, place.height / scale),
                         .transparent = true,
                         .always_on_top = true,
                         .skip_taskbar = true,
                         .shadow = false,
                         .visible = false,
                         .decorations = false,
                         .resizable = false,
                         .focus = false,
                         .focusable = false,
                         .all_workspaces = true,
                         .override_redirect = override_redirect,
                         .content_protected = true,
                         .has_position = true,
                         .x = place.x / scale,
                         .y = place.y / scale};
  auto made = app.create_window(spec);
  if (!made) return fail("The control overlay could not open: " + made.error());
  return made;
}

}  // namespace

void apply(state::Control& control, const ControlCommand& command) {
  switch (command.kind) {
    case ControlCommand::Kind::Toggle:
      control.toggle();
      return;
    case ControlCommand::Kind::Stop:
      control.end(state::Phase::Stopped, "");
      return;
    case ControlCommand::Kind::Answer:
      // Whatever question is on the bar; a shortcut never allows the rest.
      if (auto question = control.status().question)
        control.answer_for(question->id, command.allow, false);
      return;
  }
}

AppStage::AppStage(shell::App& app, std::int32_t x, std::int32_t y, std::uint32_t width,
                   std::uint32_t height, double scale)
    : app_(&app), x_(x), y_(y), width_(width), height_(height), scale_(scale > 0 ? scale : 1.0) {}

PixelRect AppStage::bar_rect() const {
  double s = scale_;
  std::uint32_t w = size_of(kBarWidth * s);
  std::uint32_t h = size_of((tall() ? kBarTall : kBarShort) * s);
  std::int64_t x = std::int64_t{x_} + (width_ > w ? (width_ - w) / 2 : 0);
  std::int64_t y = bottom() ? std::int64_t{y_} + height_ - offset_of(kBarBottom * s) - h
                            : std::int64_t{y_} + offset_of(kBarTop * s);
  return PixelRect{clamp32(x), clamp32(y), w, h};
}

PixelRect AppStage::hud_rect() const {
  return PixelRect{x_, y_, width_, height_ > 0 ? height_ - 1 : 0};
}

void AppStage::place_bar() {
  auto bar = app_->window(kBarLabel);
  if (!bar) return;
  PixelRect place = bar_rect();
  (void)bar->set_outer_position(place.x, place.y);
  (void)bar->set_outer_size(place.width, place.height);
}

bool AppStage::set_tall(bool tall) { return tall_->exchange(tall) != tall; }

void AppStage::effect(std::string_view kind, std::int32_t x, std::int32_t y) {
  shell::Json payload = {{"kind", kind},
                         {"x", static_cast<double>(std::int64_t{x} - x_) / scale_},
                         {"y", static_cast<double>(std::int64_t{y} - y_) / scale_}};
  app_->emit_to(kHudLabel, "control-effect", payload);
}

bool AppStage::keep_clear(std::int32_t x, std::int32_t y) {
  PixelRect bar = bar_rect();
  std::int64_t m = offset_of(kBarMargin * scale_);
  std::int64_t left = bar.x, top = bar.y;
  bool under =
      left - m <= x && x < left + bar.width + m && top - m <= y && y < top + bar.height + m;
  if (!under) return false;
  // Flipped atomically: the status watcher may place the bar at the same time.
  bool was = bottom_->load();
  while (!bottom_->compare_exchange_weak(was, !was)) {
  }
  place_bar();
  return true;
}

Keys register_keys(shell::App& app, std::shared_ptr<state::Control> control) {
  Keys keys;
  for (const Shortcut& shortcut : shortcuts()) {
    for (const Candidate& candidate : shortcut.candidates) {
      ControlCommand command = shortcut.command;
      auto registered =
          app.register_shortcut(candidate.chord, [control, command] { apply(*control, command); });
      if (registered) {
        keys.*shortcut.slot = candidate.label;
        break;
      }
      base::log::line("[control]", "{} is not available: {}", candidate.label, registered.error());
    }
  }
  return keys;
}

Result<std::int64_t> open_windows(shell::App& app, const std::shared_ptr<AppStage>& stage) {
  std::int64_t hud_number = 0;
  // Without a compositing manager the full-screen transparent layer would
  // paint opaque over the user's screen: the task runs without effects.
  if (app.compositing()) {
    PixelRect place = stage->hud_rect();
    // Left to itself by the window manager: a managed window's frame would
    // catch the clicks the layer lets through.
    auto hud = TRY(build(app, kHudLabel, "Tarvik effects", place, stage->scale(), true));
    TRY_STATUS(hud->raise());
    hud_number = TRY(hud->native_id());
    TRY_STATUS(hud->set_outer_position(place.x, place.y));
    TRY_STATUS(hud->set_outer_size(place.width, place.height));
    TRY_STATUS(hud->set_ignore_cursor_events(true));
    TRY_STATUS(hud->show());
  } else {
    base::log::line("[control]", "no compositing manager runs: the effects layer stays hidden");
  }
  auto bar =
      TRY(build(app, kBarLabel, "Tarvik controls", stage->bar_rect(), stage->scale(), false));
  TRY_STATUS(bar->raise());
  stage->place_bar();
  TRY_STATUS(bar->show());
  return hud_number;
}

void take_down(shell::App& app) {
  for (const Shortcut& shortcut : shortcuts())
    for (const Candidate& candidate : shortcut.candidates)
      (void)app.unregister_shortcut(candidate.chord);
  for (std::string_view label : {kHudLabel, kBarLabel})
    if (auto window = app.window(label)) (void)window->close();
}

}  // namespace control
