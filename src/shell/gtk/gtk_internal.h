// Private to src/shell/gtk: the state behind GtkApp and its windows. Fields
// marked "main thread" are touched only there; the rest carry their own lock.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/bridge.h"
#include "shell/gtk/gtk_app.h"

typedef struct _AppIndicator AppIndicator;

namespace shell::gtk {

class GtkWindowHandle;

// What the X server shows of a window (gtk_shape.cpp): all of it, the
// rounded panel its page paints (a transparent window without a compositing
// manager), or nothing (until its page has painted).
enum class Outline { kWhole, kPanel, kNothing };
struct WindowShape {
  Outline outline = Outline::kWhole;
  // For a panel: the window's size in device pixels and its scale factor.
  int width = 0, height = 0, scale = 1;
  bool operator==(const WindowShape&) const = default;
};

// One window with its web view (main thread).
struct NativeWindow {
  GtkApp::Impl* impl = nullptr;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // our reference
  std::uint64_t load = 0;                       // number of the page load in the view
  // Lets the next navigation leave the application's pages (tests only).
  bool allow_foreign_once = false;
  // When the page was last loaded again after its web process died.
  std::chrono::steady_clock::time_point last_reload{};
  // The shape last given to the window (gtk_shape.cpp); unset until first
  // fitted.
  std::optional<WindowShape> shape;
  // Whether the page of this load has painted, whether the window is shown
  // cut to nothing until it does, and the timer of that wait, then of asking
  // the page (gtk_first_paint.cpp; 0 when none).
  bool painted = false;
  bool veiled = false;
  guint veil_timeout = 0;
  // The size (points) at which the page last said it has painted, cleared
  // when the window takes another; whether the window's shape holds back a
  // growth until the page has painted at the new size, the timer of that
  // wait, then of asking the page (0 when none), and the frame clock whose
  // next frame, once the page has painted, lets the growth show (gtk_shape.cpp,
  // gtk_first_paint.cpp).
  std::optional<std::pair<int, int>> painted_size;
  std::optional<std::pair<int, int>> reported_size;  // said, its frame not drawn yet
  bool growth_held = false;
  guint growth_timeout = 0;
  GdkFrameClock* growth_clock = nullptr;  // our reference
  gulong growth_frame = 0;
  // Where the window was when it was last hidden (points). GTK forgets a
  // hidden window's place, and the window manager would put it somewhere of
  // its own choosing; the next show puts it back unless it was moved since.
  std::optional<std::pair<int, int>> kept_place;
  // Whether the page was last told its window has the keyboard, and the
  // pending report of a change (gtk_window.cpp), 0 when none.
  bool page_focused = false;
  guint focus_report = 0;
  // Scripts for the page waiting to be run (replies and events, in order),
  // and whether a run of earlier ones is still under way in the page, since
  // when.
  std::deque<std::string> outbox;
  bool delivering = false;
  std::chrono::steady_clock::time_point delivering_since{};
};

// Hides the window, noting its place for the next show.
void hide_keeping_place(NativeWindow& native);

// Whether `uri` is one of the application's pages: the embedded ones, and in
// a development build the development server's.
bool is_application_page(const NativeWindow& native, std::string_view uri);

// Shows the window, veiled until its page has painted when that page has not
// painted yet (gtk_first_paint.cpp). Main thread.
void show_when_painted(NativeWindow& native);
// Hears the page of the window say it has painted, in the pages that match
// `own_pages` (a null-terminated list of URI patterns).
void watch_first_paint(NativeWindow& native, const char* const* own_pages);
void stop_watching_first_paint(NativeWindow& native);
// A new page was committed in the window: it has painted nothing yet.
void page_replaced(NativeWindow& native);
// The window was given its current size: what the page painted at another
// size no longer shows all of it.
void window_size_changed(NativeWindow& native);
// Whether the window's shape may grow to `width` × `height` points: the page
// has painted at that size. Else the wait starts (once), and the shape is
// fitted again once the page says it has.
bool growth_may_show(NativeWindow& native, int width, int height);
// The shape has been fitted without holding a growth back: no wait is due.
void growth_shown(NativeWindow& native);

struct GtkApp::Impl : std::enable_shared_from_this<GtkApp::Impl> {
  GtkApp* app = nullptr;
  ShellContext context;
  std::thread::id main_thread;

  // Work handed to the main thread, run in the order it was posted.
  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<std::function<void()>> queue;
  guint drain_source = 0;  // pending idle source, 0 when none
  bool exiting = false;    // the exit handler runs: the queue is drained by hand

  // The main loop and the exit.
  GMainLoop* loop = nullptr;
  std::mutex exit_mutex;
  std::optional<int> exit_code;
  std::function<void(CloseRequest&)> close_handler;  // under exit_mutex
  std::function<void()> exit_handler;                // under exit_mutex
  // The termination signals' sources (exit_on_termination), and whether the
  // exit handler has finished, which a signal's time bound waits for.
  std::vector<guint> signal_sources;
  std::atomic<bool> exit_finished = false;

  // Web views (main thread).
  WebKitWebContext* web_context = nullptr;
  WebKitSettings* web_settings = nullptr;
  GdkPixbuf* icon = nullptr;
  std::unique_ptr<bridge::Bridge> bridge;
  // Sees every page message before the bridge does (benches only).
  std::function<void(const std::string& window, const std::string& text)> message_observer;
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> natives;

  // Window handles for any thread.
  std::mutex handles_mutex;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>, std::less<>> handles;

  // Tray and shortcuts (main thread).
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> tray_handler;
  std::map<std::string, std::unique_ptr<std::function<void()>>, std::less<>> shortcuts;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  void post(std::function<void()> work);
  void drain();
  NativeWindow* native(std::string_view label);

  // Window life (gtk_window.cpp).
  void set_up_web_context();
  Result<NativeWindow*> make_window(const WindowSpec& spec);
  void forget_window(NativeWindow* native);
  void run_in_page(const bridge::PageRef& page, const std::string& script);
  void deliver_outbox(NativeWindow& native);

  // Window shapes: transparent windows without a compositing manager, veiled
  // windows (gtk_shape.cpp).
  gulong composited_handler = 0;  // on the default screen
  void watch_window_shape(NativeWindow* native);
  void watch_compositing();
  void stop_watching_compositing();
};

// Gives the window the shape it needs now: nothing while veiled, else a
// transparent window's panel while no compositing manager runs, else all of
// it (main thread).
void fit_window_shape(NativeWindow& native);
// Cuts a window shown as its panel to nothing, with the window manager's
// frame around it, before it is hidden or destroyed (main thread).
void cut_shape_as_it_goes(NativeWindow& native);
// Whether a compositing manager runs on the screen of `widget`.
bool compositor_runs(GtkWidget* widget);

// The Window interface over one native window, usable from any thread.
class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(std::weak_ptr<GtkApp::Impl> impl, std::string label)
      : impl_(std::move(impl)), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status unminimize() override;
  Status center() override;
  Status set_position(double x, double y) override;
  Status set_size(double width, double height) override;
  Status set_always_on_top(bool on_top) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status start_dragging() override;
  Status toggle_maximize() override;
  Status close() override;
  Result<bool> is_visible() override;
  Result<bool> has_focus() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Status set_outer_position(std::int32_t x, std::int32_t y) override;
  Status set_outer_size(std::uint32_t width, std::uint32_t height) override;
  Result<std::int64_t> native_id() override;
  Status raise() override;

 private:
  // Runs `work` with the native window on the main thread.
  template <class R, class F>
  Result<R> with_native(F&& work);

  std::weak_ptr<GtkApp::Impl> impl_;
  std::string label_;
};

// A monitor in physical pixels.
Monitor describe_monitor(GdkMonitor* monitor);

}  // namespace shell::gtk
