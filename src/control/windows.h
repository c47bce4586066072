// The two windows of a running Act-mode task and its global shortcuts: the
// effects layer ("hud"), a transparent, click-through window over the whole
// monitor that shows where the task points, and the control bar
// ("controlbar"), a small bar near the top (or bottom) edge with the task's
// status, its question and its controls. `AppStage` is the engine's view of
// them: effects go to the effects layer, and the bar moves out of the way of
// an action point. The shortcuts and the bar's commands steer the task
// through `apply`. Any thread may call these; window work runs on the main
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "control/engine.h"
#include "control/state.h"
#include "shell/app.h"

namespace control {

inline constexpr std::string_view kHudLabel = "hud";
inline constexpr std::string_view kBarLabel = "controlbar";

// A rectangle in physical pixels.
struct PixelRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// How the shortcuts and the bar's commands steer a task.
struct ControlCommand {
  enum class Kind { Answer, Toggle, Stop };
  Kind kind = Kind::Toggle;
  bool allow = false;  // Answer only

  static ControlCommand answer(bool allow) { return {Kind::Answer, allow}; }
  static ControlCommand toggle() { return {Kind::Toggle}; }
  static ControlCommand stop() { return {Kind::Stop}; }
};

// Toggle: pause or resume; Stop: end as stopped; Answer: answer the question
// now on the bar (never allowing the rest), nothing when none is pending.
void apply(state::Control& control, const ControlCommand& command);

// The engine's stage for one task. Copies share the two flags.
class AppStage final : public engine::Stage {
 public:
  // The task's monitor: its position and size in physical pixels and its
  // scale factor (physical pixels per point; 1 when not positive).
  AppStage(shell::App& app, std::int32_t x, std::int32_t y, std::uint32_t width,
           std::uint32_t height, double scale);

  // "control-effect" to the effects layer, at the point in points relative
  // to the monitor; failures are dropped.
  void effect(std::string_view kind, std::int32_t x, std::int32_t y) override;
  // When the point lies under the bar (margin included), moves the bar to the
  // other edge and answers true.
  bool keep_clear(std::int32_t x, std::int32_t y) override;

  // Sizes and places the bar from both flags as they are now; nothing when
  // the bar does not exist; failures are dropped.
  void place_bar();
  // Sets the tall flag; true when that changed it.
  bool set_tall(bool tall);

  // Where the bar goes now, and the effects layer's rectangle.
  PixelRect bar_rect() const;
  PixelRect hud_rect() const;

  bool bottom() const { return bottom_->load(); }
  bool tall() const { return tall_->load(); }
  std::int32_t origin_x() const { return x_; }
  std::int32_t origin_y() const { return y_; }
  double scale() const { return scale_; }
  shell::App& app() const { return *app_; }

 private:
  shell::App* app_;
  std::shared_ptr<std::atomic<bool>> bottom_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> tall_ = std::make_shared<std::atomic<bool>>(false);
  std::int32_t x_, y_;
  std::uint32_t width_, height_;
  double scale_;
};

// Registers the four shortcuts (toggle, stop, allow, deny) for the task's
// Control, each with its fall-backs; answers the labels that registered.
Keys register_keys(shell::App& app, std::shared_ptr<state::Control> control);

// Builds and shows the effects layer and the control bar; answers the
// effects window's number, 0 when the effects layer is not shown (no
// compositing manager: a full-screen transparent window would paint opaque
// and black out the screen). A failure leaves what was built for `take_down`.
Result<std::int64_t> open_windows(shell::App& app, const std::shared_ptr<AppStage>& stage);

// Removes the shortcuts and both windows; failures are dropped.
void take_down(shell::App& app);

}  // namespace control
