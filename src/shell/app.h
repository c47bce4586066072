// The webview application shell as the core sees it: windows by label,
// events into the pages, the command handler the pages call, work handed to
// the main (UI) thread, tray, global shortcuts and opening addresses. Two
// implementations: shell/gtk (GTK + WebKitGTK) and shell/headless (tests and
// tarvik-ipc). Window methods may be called from any thread: they hand their
// work to the main thread and wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "shell/reply.h"
#include "shell/window_setup.h"

namespace shell {

using Json = nlohmann::json;

// A display in physical pixels, with the work area (the part not covered by
// panels and docks) and its scale factor.
struct Monitor {
  std::string name{};
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale_factor = 1.0;
  bool primary = false;  // the desktop's primary display
};

// A window's place and size in physical pixels (the X server's own units).
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // A window shown again after `hide` comes back where it was, unless it
  // was moved meanwhile.
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  virtual Status unminimize() = 0;
  virtual Status center() = 0;
  // Position and size in points (logical pixels).
  virtual Status set_position(double x, double y) = 0;
  virtual Status set_size(double width, double height) = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  virtual Status set_ignore_cursor_events(bool ignore) = 0;
  virtual Status start_dragging() = 0;
  virtual Status toggle_maximize() = 0;
  // Destroys the window (used for windows made at run time).
  virtual Status close() = 0;
  virtual Result<bool> is_visible() = 0;
  // Whether the window has the keyboard focus.
  virtual Result<bool> has_focus() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  // The frame's top-left corner and outer size, in physical pixels.
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  // Moves and sizes the window in physical pixels.
  virtual Status set_outer_position(std::int32_t x, std::int32_t y) = 0;
  virtual Status set_outer_size(std::uint32_t width, std::uint32_t height) = 0;
  // The native (X11) window number; 0 for a window that has none (headless).
  virtual Result<std::int64_t> native_id() = 0;
  // Stacks the window above every other window.
  virtual Status raise() = 0;
};

// One call of a page command: the calling window, the command name and the
// arguments object (camelCase keys).
struct Invocation {
  std::string window;
  std::string command;
  Json args = Json::object();
};

using CommandHandler = std::function<void(Invocation, Reply)>;

// A close request for a window; the handler may prevent it.
struct CloseRequest {
  std::string label;
  bool prevent = false;
};

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
};
struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
};

class App {
 public:
  virtual ~App() = default;

  // Windows.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;
  virtual Result<std::vector<Monitor>> monitors() = 0;
  // Whether a compositing manager runs (on X11: the selection
  // _NET_WM_CM_S<screen> has an owner). Without one a transparent window
  // paints opaque.
  virtual bool compositing() { return false; }

  // Events into the pages: to every window, or to one window by label.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // The main thread: `post_main` queues work there and returns at once.
  virtual void post_main(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;

  // Hooks set while the application is assembled, before it runs.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_close_handler(std::function<void(CloseRequest&)> handler) = 0;
  virtual void set_exit_handler(std::function<void()> handler) = 0;

  // Tray icon with a menu; the handler gets the chosen item's id on the main
  // thread.
  virtual Status set_tray(const TraySpec& spec,
                          std::function<void(const std::string&)> on_item) = 0;
  // Global shortcuts ("<Control><Alt>space" style chords).
  virtual Status register_shortcut(const std::string& chord, std::function<void()> on_press) = 0;
  virtual Status unregister_shortcut(const std::string& chord) = 0;

  // Hides every window of ours so the desktop gives the focus back to the
  // application that was active before.
  virtual void hide_application() = 0;
  // Opens an address with the desktop's default handler (xdg-open).
  virtual Status open_url(std::string_view url) = 0;
  // Opens it and waits at most `bound` for the handler's verdict (see
  // shell::open_with_desktop_and_wait); callers off the main thread only.
  virtual Status open_url_and_wait(std::string_view url, std::chrono::milliseconds bound) {
    (void)bound;
    return open_url(url);
  }
  // Asks the event loop to end; the exit handler runs, then the process ends
  // with `code`.
  virtual void exit(int code) = 0;
};

// Holds the result of work handed to the main thread until the caller takes it.
template <class R>
class OneShotBox {
 public:
  template <class... V>
  void put(V&&... value) {
    {
      std::lock_guard lock(mutex_);
      if constexpr (!std::is_void_v<R>) value_.emplace(std::forward<V>(value)...);
      done_ = true;
    }
    ready_.notify_all();
  }
  R take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_; });
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value_{};
};

// Runs `work` on the main thread and waits for its result; inline when the
// caller already is on the main thread.
template <class F>
auto on_main(App& app, F&& work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (app.on_main_thread()) return work();
  auto done = std::make_shared<OneShotBox<R>>();
  app.post_main([&work, done] {
    if constexpr (std::is_void_v<R>) {
      work();
      done->put();
    } else {
      done->put(work());
    }
  });
  return done->take();
}

}  // namespace shell
