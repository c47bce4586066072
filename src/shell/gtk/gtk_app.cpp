// GtkApp: start-up of GTK, the main loop and the exit, work handed to the main
// thread, events into the pages, the tray icon and the global shortcuts.
#include "shell/gtk/gtk_app.h"

#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>

#include <glib-unix.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/sync.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/gtk/testing.h"
#include "shell/opener.h"

// X11 last: Xlib's macros (Status, Bool, None) would clash with the headers
// above.
#include <gdk/gdkx.h>
#undef Status

namespace shell::gtk {

void prepare_page_processes() {
  // The pages are small local interfaces whose script costs about the same
  // time interpreted as compiled (a measured session of long streamed
  // answers: 19 s of the page process's CPU either way), while the compiled
  // code and its records stay with the page process: after that session it
  // idled 60 MB heavier with the script compilers on. The memory benchmark
  // agrees: the whole program wrote 85 MB fresh and 106 MB two minutes after
  // twenty questions with them off, 95 and 154 MB with them on. The one
  // switch:
  constexpr bool kPagesRunInterpreted = true;
  // The web process reads its script engine's settings from its environment,
  // which it takes whole from this one; a setting the user made stays as it
  // is, for the pages and for every child alike.
  if (!kPagesRunInterpreted || g_getenv("JSC_useJIT") != nullptr) return;
  // Only the pages: a browser on the same engine that the desktop opens for
  // an address, a command the assistant runs, an outside agent or a terminal
  // gets the environment the user started Tarvik with.
  base::process::set_for_this_process_only("JSC_useJIT", "0");
}

void use_x11_windows() {
  // GDK opens only the backends GDK_BACKEND names, among those allowed
  // (`initialise_gtk` allows X11 alone): a session that exports
  // "wayland" or "broadway" would leave it none, and the start would fail
  // for want of a display while one is there.
  base::process::set_for_this_process_only("GDK_BACKEND", "x11");
}

namespace {

// GTK is initialised once per process, on the first GtkApp's thread.
bool initialise_gtk() {
  static const bool ready = [] {
    // The desktop layer speaks X11 (EWMH, XTest), so the windows must be X11
    // windows too; on a Wayland session they go through Xwayland.
    gdk_set_allowed_backends("x11");
    if (!g_get_prgname()) g_set_prgname("tarvik");
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ready;
}

gboolean drain_posted_work(gpointer data) {
  static_cast<GtkApp::Impl*>(data)->drain();
  return G_SOURCE_REMOVE;
}

void run_work(std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    base::log::line("[shell]", "work on the main thread failed: {}", error.what());
  } catch (...) {
    base::log::line("[shell]", "work on the main thread failed");
  }
}

GdkPixbuf* pixbuf_of(const WindowIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The tray icon's image as a PNG in a private runtime folder, since the
// indicator takes an icon file rather than pixels. The file is named by its
// absolute path: the indicator's icon-theme-path route reads past the end of
// GTK's search-path list in its fallback icon.
Result<std::filesystem::path> write_tray_icon(GdkPixbuf* icon) {
  if (!icon) return fail("The tray icon has no image.");
  std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "tarvik";
  TRY_STATUS(base::files::create_folders(folder));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(icon, &buffer, &size, "png", &error, nullptr)) {
    std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("The tray icon could not be made: " + reason + ".");
  }
  std::filesystem::path file = folder / "tarvik-tray.png";
  auto written = base::files::write_atomic(file, std::string_view(buffer, size));
  g_free(buffer);
  if (!written) return fail("The tray icon could not be written: " + written.error());
  return file;
}

void tray_item_chosen(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tarvik-item"));
  if (id && impl->tray_handler) impl->tray_handler(id);
}

void shortcut_pressed(const char*, void* data) {
  auto* action = static_cast<std::function<void()>*>(data);
  if (*action) (*action)();
}

}  // namespace

void GtkApp::Impl::post(std::function<void()> work) {
  std::lock_guard lock(queue_mutex);
  queue.push_back(std::move(work));
  if (exiting) {
    queue_changed.notify_all();
  } else if (drain_source == 0) {
    drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, drain_posted_work, this, nullptr);
  }
}

void GtkApp::Impl::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex);
    batch.swap(queue);
    drain_source = 0;
  }
  for (auto& work : batch) run_work(work);
}

Result<std::unique_ptr<GtkApp>> GtkApp::create(ShellContext context) {
  if (!initialise_gtk())
    return fail("Tarvik needs an X display, and none could be opened (is DISPLAY set?).");
  std::unique_ptr<GtkApp> app(new GtkApp());
  auto impl = std::make_shared<Impl>();
  impl->app = app.get();
  impl->main_thread = std::this_thread::get_id();
  impl->context = std::move(context);
  // GLib takes the application's name once per process.
  static std::once_flag named;
  std::call_once(
      named, [&] { g_set_application_name(impl->context.config.identity.product_name.c_str()); });
  impl->icon = pixbuf_of(impl->context.default_window_icon);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->set_up_web_context();
  impl->watch_compositing();
  std::weak_ptr<Impl> weak = impl;
  impl->bridge = std::make_unique<bridge::Bridge>(
      *app, impl->context.permissions, [weak](const bridge::PageRef& page, std::string script) {
        auto impl = weak.lock();
        if (!impl) return;
        if (impl->on_main()) {
          impl->run_in_page(page, script);
          return;
        }
        impl->post([weak, page, script = std::move(script)] {
          if (auto impl = weak.lock()) impl->run_in_page(page, script);
        });
      });
  if (impl->context.config.load_from_development_server)
    impl->bridge->accept_development_server(impl->context.config.development_url);
  app->impl_ = std::move(impl);
  return app;
}

GtkApp::~GtkApp() {
  if (!impl_) return;
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.queue_mutex);
    if (impl.drain_source != 0) g_source_remove(impl.drain_source);
    impl.drain_source = 0;
    impl.queue.clear();
  }
  impl.stop_watching_compositing();
  for (guint source : impl.signal_sources) g_source_remove(source);
  impl.signal_sources.clear();
  for (auto& [chord, action] : impl.shortcuts) keybinder_unbind(chord.c_str(), shortcut_pressed);
  impl.shortcuts.clear();
  if (impl.indicator) g_object_unref(impl.indicator);
  // Destroying a window runs its destroy handler, which removes it from the map.
  while (!impl.natives.empty()) {
    NativeWindow& native = *impl.natives.begin()->second;
    cut_shape_as_it_goes(native);
    gtk_widget_destroy(native.window);
  }
  if (impl.web_settings) g_object_unref(impl.web_settings);
  if (impl.web_context) g_object_unref(impl.web_context);
  if (impl.icon) g_object_unref(impl.icon);
  if (impl.loop) g_main_loop_unref(impl.loop);
  impl.bridge.reset();
  // Let GTK finish what the destruction queued (unrealising, the web
  // processes' good-byes) before the next GtkApp in this process starts.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  impl_.reset();
}

int GtkApp::run(std::function<Status()> setup) {
  Impl& impl = *impl_;
  for (const auto& spec : impl.context.config.windows) {
    auto made = impl.make_window(spec);
    if (!made) {
      base::log::line("[shell]", "start-up failed: the window {} could not be made: {}", spec.label,
                      made.error());
      return 1;
    }
  }
  if (setup) {
    Status ready = setup();
    if (!ready) {
      base::log::line("[shell]", "start-up failed: {}", ready.error());
      return 1;
    }
  }
  bool exit_asked;
  {
    std::lock_guard lock(impl.exit_mutex);
    exit_asked = impl.exit_code.has_value();
  }
  if (!exit_asked) g_main_loop_run(impl.loop);

  // The exit handler may wait for work that needs the main thread, so while
  // it runs the main thread keeps doing posted work (and nothing else: no
  // window events, no page commands).
  std::function<void()> handler;
  int code;
  {
    std::lock_guard lock(impl.exit_mutex);
    handler = std::move(impl.exit_handler);
    code = impl.exit_code.value_or(0);
  }
  if (handler) {
    std::atomic<bool> done = false;
    {
      std::lock_guard lock(impl.queue_mutex);
      impl.exiting = true;
      if (impl.drain_source != 0) g_source_remove(impl.drain_source);
      impl.drain_source = 0;
    }
    std::thread exit_thread([&] {
      handler();
      std::lock_guard lock(impl.queue_mutex);
      done = true;
      impl.queue_changed.notify_all();
    });
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(impl.queue_mutex);
        impl.queue_changed.wait(lock, [&] { return done || !impl.queue.empty(); });
        if (impl.queue.empty() && done) break;
        batch.swap(impl.queue);
      }
      for (auto& work : batch) run_work(work);
    }
    exit_thread.join();
    std::lock_guard lock(impl.queue_mutex);
    impl.exiting = false;
  }
  impl.exit_finished = true;
  return code;
}

const ShellContext& GtkApp::context() const { return impl_->context; }

std::shared_ptr<Window> GtkApp::window(std::string_view label) {
  std::lock_guard lock(impl_->handles_mutex);
  auto found = impl_->handles.find(label);
  return found == impl_->handles.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() {
  std::lock_guard lock(impl_->handles_mutex);
  std::vector<std::shared_ptr<Window>> all;
  for (const auto& [label, handle] : impl_->handles) all.push_back(handle);
  return all;
}

Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowSpec& spec) {
  TRY_STATUS(on_main(*this, [&]() -> Status {
    TRY(impl_->make_window(spec));
    return {};
  }));
  auto handle = window(spec.label);
  if (!handle) return fail("The window " + spec.label + " was closed as it was made.");
  return handle;
}

Result<std::vector<Monitor>> GtkApp::monitors() {
  return on_main(*this, []() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> all;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      all.push_back(describe_monitor(monitor));
      all.back().primary = monitor == primary;
    }
    return all;
  });
}

bool GtkApp::compositing() {
  return on_main(*this, []() -> bool {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // Asked of the server each time: a compositing manager may come or go
    // while the program runs.
    std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(x));
    Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != 0;
  });
}

// Events always pass through the main thread's queue, so every page gets
// them in the order they were emitted, whichever thread emitted them.
void GtkApp::emit(std::string_view event, const Json& payload) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak, event = std::string(event), payload] {
    if (auto impl = weak.lock()) impl->bridge->emit(event, payload);
  });
}

void GtkApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak, label = std::string(label), event = std::string(event), payload] {
    if (auto impl = weak.lock()) impl->bridge->emit_to(label, event, payload);
  });
}

void GtkApp::post_main(std::function<void()> work) { impl_->post(std::move(work)); }

bool GtkApp::on_main_thread() const { return impl_->on_main(); }

void GtkApp::set_command_handler(CommandHandler handler) {
  impl_->bridge->set_command_handler(std::move(handler));
}

void GtkApp::set_close_handler(std::function<void(CloseRequest&)> handler) {
  std::lock_guard lock(impl_->exit_mutex);
  impl_->close_handler = std::move(handler);
}

void GtkApp::set_exit_handler(std::function<void()> handler) {
  std::lock_guard lock(impl_->exit_mutex);
  impl_->exit_handler = std::move(handler);
}

Status GtkApp::set_tray(const TraySpec& spec, std::function<void(const std::string&)> on_item) {
  return on_main(*this, [&]() -> Status {
    Impl& impl = *impl_;
    std::filesystem::path image = TRY(write_tray_icon(impl.icon));
    if (!impl.indicator) {
      impl.indicator = app_indicator_new(spec.id.c_str(), image.c_str(),
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!impl.indicator) return fail("The tray icon could not be made.");
    }
    app_indicator_set_title(impl.indicator, spec.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : spec.items) {
      GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.id.empty()) {
        g_object_set_data_full(G_OBJECT(entry), "tarvik-item", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(tray_item_chosen), &impl);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    impl.tray_handler = std::move(on_item);
    app_indicator_set_menu(impl.indicator, GTK_MENU(menu));  // the indicator keeps the menu
    app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  });
}

Status GtkApp::register_shortcut(const std::string& chord, std::function<void()> on_press) {
  return on_main(*this, [&]() -> Status {
    static const bool ready = (keybinder_init(), true);
    (void)ready;
    Impl& impl = *impl_;
    if (impl.shortcuts.contains(chord))
      return fail("The shortcut " + chord + " is already registered.");
    auto action = std::make_unique<std::function<void()>>(std::move(on_press));
    if (!keybinder_bind(chord.c_str(), shortcut_pressed, action.get()))
      return fail("The shortcut " + chord +
                  " could not be registered; another application may use it.");
    impl.shortcuts.emplace(chord, std::move(action));
    return {};
  });
}

Status GtkApp::unregister_shortcut(const std::string& chord) {
  return on_main(*this, [&]() -> Status {
    Impl& impl = *impl_;
    auto found = impl.shortcuts.find(chord);
    if (found == impl.shortcuts.end()) return {};
    keybinder_unbind(chord.c_str(), shortcut_pressed);
    impl.shortcuts.erase(found);
    return {};
  });
}

void GtkApp::hide_application() {
  on_main(*this, [&] {
    for (auto& [label, native] : impl_->natives) hide_keeping_place(*native);
  });
}

Status GtkApp::open_url(std::string_view url) { return open_with_desktop(url); }

Status GtkApp::open_url_and_wait(std::string_view url, std::chrono::milliseconds bound) {
  return open_with_desktop_and_wait(url, bound);
}

namespace {

// What the lost display's handler runs: set once by exit_on_termination.
struct TerminationWork {
  std::function<void()> exit_work;
  std::chrono::seconds bound{10};
};
TerminationWork* termination_work = nullptr;

// Xlib calls this on whichever thread's connection broke, and ends the
// process when it returns: the first caller does the exit work, bounded;
// any other waits for the end.
int display_lost(Display*) {
  static std::atomic<bool> claimed = false;
  if (claimed.exchange(true) || termination_work == nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  base::log::line("[shell]", "the connection to the X server was lost: quitting");
  auto done = std::make_shared<base::OneShot<bool>>();
  std::thread([work = termination_work->exit_work, done] {
    if (work) work();
    done->send(true);
  }).detach();
  (void)done->wait_for(
      std::chrono::duration_cast<std::chrono::milliseconds>(termination_work->bound));
  ::_exit(1);
}

}  // namespace

void GtkApp::exit_on_termination(int code, std::chrono::seconds bound) {
  struct Signal {
    std::weak_ptr<Impl> impl;
    int number;
    int code;
    std::chrono::seconds bound;
  };
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    guint source = g_unix_signal_add_full(
        G_PRIORITY_HIGH, number,
        [](gpointer data) -> gboolean {
          const auto* signal = static_cast<Signal*>(data);
          auto impl = signal->impl.lock();
          if (!impl) return G_SOURCE_REMOVE;
          base::log::line("[shell]", "{} received: quitting", strsignal(signal->number));
          {
            std::lock_guard lock(impl->exit_mutex);
            if (impl->exit_code) return G_SOURCE_CONTINUE;  // already on its way out
          }
          // A stuck exit must not keep the process alive past the bound.
          std::thread([weak = signal->impl, code = signal->code, bound = signal->bound] {
            const auto deadline = std::chrono::steady_clock::now() + bound;
            while (std::chrono::steady_clock::now() < deadline) {
              auto alive = weak.lock();
              if (!alive || alive->exit_finished) return;
              alive.reset();
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            base::log::line("[shell]", "the exit work did not finish in time");
            ::_exit(code);
          }).detach();
          impl->app->exit(signal->code);
          return G_SOURCE_CONTINUE;
        },
        new Signal{impl_, number, code, bound},
        [](gpointer data) { delete static_cast<Signal*>(data); });
    impl_->signal_sources.push_back(source);
  }
  std::weak_ptr<Impl> weak = impl_;
  termination_work = new TerminationWork{
      .exit_work =
          [weak] {
            auto impl = weak.lock();
            if (!impl) return;
            std::function<void()> handler;
            {
              std::lock_guard lock(impl->exit_mutex);
              handler = impl->exit_handler;
            }
            if (handler) handler();
          },
      .bound = bound};
  XSetIOErrorHandler(display_lost);
}

void GtkApp::exit(int code) {
  {
    std::lock_guard lock(impl_->exit_mutex);
    if (impl_->exit_code) return;
    impl_->exit_code = code;
  }
  std::weak_ptr<Impl> weak = impl_;
  impl_->post([weak] {
    if (auto impl = weak.lock()) g_main_loop_quit(impl->loop);
  });
}

// Test access: outside pages and script evaluation.
namespace testing {

struct Access {
  static GtkApp::Impl& impl(GtkApp& app) { return *app.impl_; }
};

Status load_foreign_page(GtkApp& app, std::string_view label, std::string_view html,
                         std::string_view base_uri) {
  GtkApp::Impl& impl = Access::impl(app);
  return on_main(app, [&]() -> Status {
    NativeWindow* native = impl.native(label);
    if (!native) return fail("no window " + std::string(label));
    native->allow_foreign_once = true;
    webkit_web_view_load_html(native->view, std::string(html).c_str(),
                              std::string(base_uri).c_str());
    return {};
  });
}

Status use_mock_capture_devices(GtkApp& app) {
  GtkApp::Impl& impl = Access::impl(app);
  return on_main(app, [&]() -> Status {
    if (!impl.web_settings) return fail("the web views are not set up yet");
    webkit_settings_set_enable_mock_capture_devices(impl.web_settings, TRUE);
    return {};
  });
}

Status snapshot_png(GtkApp& app, std::string_view label, const std::filesystem::path& file) {
  GtkApp::Impl& impl = Access::impl(app);
  return on_main(app, [&]() -> Status {
    NativeWindow* native = impl.native(label);
    if (!native) return fail("no window " + std::string(label));
    GdkWindow* surface = gtk_widget_get_window(native->window);
    if (!surface || !gtk_widget_get_visible(native->window))
      return fail("the window " + std::string(label) + " is not shown");
    // What the X server shows, so every layer of the page is in it.
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                   gdk_window_get_height(surface));
    if (!pixels) return fail("the window could not be read");
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixels, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixels);
    if (!saved) {
      std::string reason = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail("the picture could not be written: " + reason);
    }
    return {};
  });
}

void observe_page_messages(
    GtkApp& app, std::function<void(const std::string& window, const std::string& text)> observer) {
  Access::impl(app).message_observer = std::move(observer);
}

Result<std::string> evaluate(GtkApp& app, std::string_view label, std::string_view script,
                             std::chrono::milliseconds timeout) {
  struct Pending {
    base::OneShot<Result<std::string>> answer;
  };
  auto pending = std::make_shared<Pending>();
  GtkApp::Impl& impl = Access::impl(app);
  TRY_STATUS(on_main(app, [&]() -> Status {
    NativeWindow* native = impl.native(label);
    if (!native) return fail("no window " + std::string(label));
    auto* held = new std::shared_ptr<Pending>(pending);
    webkit_web_view_evaluate_javascript(
        native->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Pending>> pending(
              static_cast<std::shared_ptr<Pending>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*pending)->answer.send(fail(error ? error->message : "evaluation failed"));
            if (error) g_error_free(error);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          (*pending)->answer.send(std::string(json ? json : "undefined"));
          g_free(json);
          g_object_unref(value);
        },
        held);
    return {};
  }));
  auto answer = pending->answer.wait_for(timeout);
  if (!answer) return fail("the script did not finish in time");
  return std::move(*answer);
}

Status snapshot(GtkApp& app, std::string_view label, const std::string& png_path,
                std::chrono::milliseconds timeout) {
  struct Pending {
    std::string path;
    base::OneShot<Status> done;
  };
  auto pending = std::make_shared<Pending>();
  pending->path = png_path;
  GtkApp::Impl& impl = Access::impl(app);
  TRY_STATUS(on_main(app, [&]() -> Status {
    NativeWindow* native = impl.native(label);
    if (!native) return fail("no window " + std::string(label));
    auto* held = new std::shared_ptr<Pending>(pending);
    webkit_web_view_get_snapshot(
        native->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
        WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Pending>> pending(
              static_cast<std::shared_ptr<Pending>*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            (*pending)->done.send(fail(error ? error->message : "no snapshot"));
            if (error) g_error_free(error);
            return;
          }
          cairo_status_t written = cairo_surface_write_to_png(surface, (*pending)->path.c_str());
          cairo_surface_destroy(surface);
          if (written != CAIRO_STATUS_SUCCESS)
            (*pending)->done.send(fail(cairo_status_to_string(written)));
          else
            (*pending)->done.send(Status{});
        },
        held);
    return {};
  }));
  auto done = pending->done.wait_for(timeout);
  if (!done) return fail("the snapshot did not come in time");
  return std::move(*done);
}

}  // namespace testing

}  // namespace shell::gtk
