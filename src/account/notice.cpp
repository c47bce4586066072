#include "account/notice.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/pool.h"

namespace notice {
namespace {

constexpr const char* kLabel = "toast";
// The installer download page. This deployment has no installer site; the
// address sits under the reserved ".invalid" domain like every unconfigured
// outside address.
constexpr const char* kDownloadAddress = "https://tarvik.invalid/download";

std::mutex& available_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::string>& stored_problem() {
  static std::optional<std::string> problem;
  return problem;
}
std::optional<Update>& stored_update() {
  static std::optional<Update> update;
  return update;
}

// A product turned into a signed 32-bit integer: truncated toward zero,
// clamped to the range, not-a-number as 0.
std::int32_t to_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(value));
}

// After each finished load of the toast's page: place it on the primary
// monitor, show it, and close it `delay` later.
void on_loaded(shell::App& app, std::chrono::milliseconds delay) {
  auto toast = app.window(kLabel);
  if (!toast) return;
  if (auto monitors = app.monitors(); monitors && !monitors->empty()) {
    const shell::Monitor* primary = &monitors->front();
    for (const auto& monitor : *monitors)
      if (monitor.primary) primary = &monitor;
    Position at = position_on(*primary);
    double scale = primary->scale_factor > 0 ? primary->scale_factor : 1.0;
    (void)toast->set_position(at.x / scale, at.y / scale);
  }
  (void)toast->show();
  std::weak_ptr<shell::Window> weak = toast;
  base::spawn([weak, delay] {
    std::this_thread::sleep_for(delay);
    if (auto window = weak.lock()) (void)window->close();
  });
}

}  // namespace

Position position_on(const shell::Monitor& monitor) {
  double scale = monitor.scale_factor;
  return Position{
      .x = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          std::int64_t{monitor.x} + monitor.width - to_i32(372 * scale),
          std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())),
      .y = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          std::int64_t{monitor.y} + monitor.height - to_i32(116 * scale),
          std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())),
  };
}

void show(shell::App& app, std::chrono::milliseconds delay, std::optional<std::string> problem) {
  {
    std::lock_guard lock(available_mutex());
    stored_problem() = problem;
  }
  shell::WindowSpec spec;
  spec.label = kLabel;
  spec.title = "Tarvik";
  spec.url = "index.html";
  spec.width = 360;
  // Room for a sentence of a few lines.
  spec.height = problem ? 168 : 104;
  spec.visible = false;
  spec.decorations = false;
  spec.resizable = false;
  spec.always_on_top = true;
  spec.focus = false;
  spec.focusable = false;
  spec.shadow = false;
  spec.skip_taskbar = true;
  spec.on_loaded = [&app, delay] { on_loaded(app, delay); };
  auto created = app.create_window(spec);
  if (!created) base::log::line("[notice]", "could not open: {}", created.error());
}

std::optional<Update> available() {
  std::lock_guard lock(available_mutex());
  return stored_update();
}

void download(shell::App& app) {
  if (auto opened = app.open_url(kDownloadAddress); !opened)
    base::log::line("[notice]", "browser could not be opened: {}", opened.error());
}

Result<shell::Answer> notice_close(shell::App& app, const std::string& window) {
  if (window == kLabel) {
    if (auto toast = app.window(kLabel)) (void)toast->close();
  }
  return nullptr;
}

Result<shell::Answer> notice_problem() {
  std::lock_guard lock(available_mutex());
  if (!stored_problem()) return nullptr;
  return shell::Answer(*stored_problem());
}

Result<shell::Answer> update_status() {
  auto update = available();
  if (!update) return nullptr;
  shell::Answer out = shell::Answer::object();
  out["version"] = update->version;
  out["notes"] = update->notes;
  return out;
}

Result<shell::Answer> update_download(shell::App& app, const std::string& window) {
  download(app);
  return notice_close(app, window);
}

}  // namespace notice
