// Windows and their web views: the shared web context with the "tarvik" URI
// scheme answering from the asset table, one window per WindowSpec with a view
// related to the first (so the views share one web process), the navigation
// rule, the page's message handler, focus events and the Window operations.
#include <libsoup/soup.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "base/log.h"
#include "shell/gtk/gtk_internal.h"

// X11 last: Xlib's macros (Status, Bool, None) would clash with the headers
// above.
#include <gdk/gdkx.h>
#undef Status

namespace shell::gtk {
namespace {

constexpr const char* kScheme = "tarvik";
constexpr const char* kMessageHandler = "tarvik";
// The one window whose page may record the microphone.
constexpr std::string_view kMicrophoneWindow = "overlay";
// Past this much memory a web or network process starts giving caches back
// (a third of it: conservatively, a half: strictly).
constexpr guint kMemoryLimitMegabytes = 256;
// A page that has not finished a run of script by then no longer holds the
// next one back (see run_in_page).
constexpr auto kRunHoldsBackAtMost = std::chrono::seconds(5);

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served =
      serve(impl->context.assets, impl->context.config.security.page_policy, path ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->bytes));
  gsize size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer held) { delete static_cast<std::string*>(held); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The development server's pages as a user-script pattern. Patterns name no
// port ("http://localhost/*"): the bridge still hears only the server's own
// port.
std::string development_page_pattern(std::string_view development_url) {
  std::size_t host = development_url.find("://");
  if (host == std::string_view::npos) return "";
  host += 3;
  std::size_t path = development_url.find('/', host);
  std::string_view authority = development_url.substr(host, path - host);
  authority = authority.substr(0, authority.rfind(':'));
  return std::string(development_url.substr(0, host)) + std::string(authority) + "/*";
}

// Only the application's pages may be shown; no page opens a new window.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view address = uri ? uri : "";
  if (is_application_page(*native, address) || std::exchange(native->allow_foreign_once, false)) {
    webkit_policy_decision_use(decision);
  } else {
    base::log::line("[shell]", "refused to leave the application's pages in the window {}",
                    native->spec.label);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void page_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  if (event == WEBKIT_LOAD_FINISHED) {
    // A copy: the handler may close (and so free) this window.
    if (auto loaded = native->spec.on_loaded) loaded();
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page: the old page's subscriptions and pending answers are void.
  ++native->load;
  page_replaced(*native);
  native->outbox.clear();
  native->delivering = false;
  native->impl->bridge->forget_window(native->spec.label);
}

// All pages share one web process: when it dies every window would stay
// blank until the program restarts, so each page is loaded again (at most
// once in a few seconds, so a page that kills its process cannot spin).
void page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                        gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  bool crashed = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
  base::log::line("[shell]", "the web process of the window {} {}", native->spec.label,
                  crashed ? "crashed" : "was ended");
  auto now = std::chrono::steady_clock::now();
  if (!crashed || now - native->last_reload < std::chrono::seconds(5)) return;
  native->last_reload = now;
  webkit_web_view_reload(view);
}

void page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::string message = text ? text : "";
  g_free(text);
  if (native->impl->message_observer) native->impl->message_observer(native->spec.label, message);
  const char* uri = webkit_web_view_get_uri(native->view);
  native->impl->bridge->receive({.window = native->spec.label, .load = native->load},
                                uri ? uri : "", message);
}

// Voice questions are recorded by the overlay's own page: that page, and only
// it, may open the microphone, and only the microphone. Every other
// permission request of every page (camera, screen, location, notifications,
// device lists, other windows, outside pages) is refused.
gboolean permission_requested(WebKitWebView* view, WebKitPermissionRequest* request,
                              gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  bool own_overlay =
      native->spec.label == kMicrophoneWindow && uri && is_application_page(*native, uri);
  bool audio_only = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    audio_only = webkit_user_media_permission_is_for_audio_device(media) &&
                 !webkit_user_media_permission_is_for_video_device(media) &&
                 !webkit_user_media_permission_is_for_display_device(media);
  }
  if (own_overlay && audio_only) {
    webkit_permission_request_allow(request);
  } else {
    base::log::line("[shell]", "refused a permission request of the window {}", native->spec.label);
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// The page hears whether its window has the keyboard once the events GDK has
// queued are handled, not each step GDK reports on the way: some steps undo
// one another at once. Without a window manager the keyboard follows the
// pointer, so a window shown under the pointer has it that way first; when
// the window is then focused, GDK reports it losing the keyboard and gaining
// it again in one go, though it never went anywhere. A page that acts on a
// blur (the overlay puts itself away) must not hear that one.
gboolean report_focus(gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  native->focus_report = 0;
  const bool focused = gtk_window_is_active(GTK_WINDOW(native->window)) == TRUE;
  if (focused != native->page_focused) {
    native->page_focused = focused;
    native->impl->app->emit_to(native->spec.label, focused ? "tarvik://focus" : "tarvik://blur",
                               nullptr);
  }
  return G_SOURCE_REMOVE;
}

// After GTK's own handler has taken the change in, and after every event
// already queued (those run at a higher priority).
gboolean window_focus_changed(GtkWidget*, GdkEvent*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  if (native->focus_report == 0)
    native->focus_report = g_idle_add_full(G_PRIORITY_HIGH_IDLE, report_focus, native, nullptr);
  return FALSE;
}

gboolean window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  std::function<void(CloseRequest&)> handler;
  {
    std::lock_guard lock(native->impl->exit_mutex);
    handler = native->impl->close_handler;
  }
  CloseRequest request{.label = native->spec.label, .prevent = false};
  if (handler) handler(request);
  return request.prevent ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void window_destroyed(GtkWidget*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  native->impl->forget_window(native);
}

GdkMonitor* monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkWindow* surface = gtk_widget_get_window(window);
  GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
  return monitor ? monitor : gdk_display_get_primary_monitor(display);
}

// A run of script in a page, until the page has finished it.
struct ScriptRun {
  std::weak_ptr<GtkApp::Impl> impl;
  std::string label;
  std::uint64_t load = 0;
};

// At most this much script goes into one run; the rest follows in the next.
// A burst of a thousand events then reaches the page in runs of a few
// milliseconds each, and the page draws between them.
constexpr std::size_t kMostScriptPerRun = 1 << 15;

// The page finished a run (or its process went): the next one may go.
void script_ran(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptRun> run(static_cast<ScriptRun*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  auto impl = run->impl.lock();
  if (!impl) return;
  NativeWindow* native = impl->native(run->label);
  if (!native || native->load != run->load) return;
  native->delivering = false;
  if (!native->outbox.empty()) impl->deliver_outbox(*native);
}

}  // namespace

bool is_application_page(const NativeWindow& native, std::string_view uri) {
  const ShellConfig& config = native.impl->context.config;
  return bridge::is_own_page(uri) || (config.load_from_development_server &&
                                      bridge::is_development_page(uri, config.development_url));
}

Monitor describe_monitor(GdkMonitor* monitor) {
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{.name = model ? model : "",
                 .x = area.x * scale,
                 .y = area.y * scale,
                 .width = area.width * scale,
                 .height = area.height * scale,
                 .work_x = work.x * scale,
                 .work_y = work.y * scale,
                 .work_width = work.width * scale,
                 .work_height = work.height * scale,
                 .scale_factor = static_cast<double>(scale)};
}

void GtkApp::Impl::set_up_web_context() {
  // The pages are small and local, and the program idles for hours: the web
  // and network processes give their caches back early rather than grow
  // towards what a browser would keep. (The network process takes the
  // settings once per program, before its first web context.)
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kMemoryLimitMegabytes);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  static std::once_flag network_pressure;
  std::call_once(network_pressure,
                 [&] { webkit_website_data_manager_set_memory_pressure_settings(pressure); });
  web_context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // Local pages only: nothing worth an HTTP cache or a page cache.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context, kScheme, answer_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // A secure context (clipboard, microphone) whose module scripts load with
  // their crossorigin attribute.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  // The overlay records voice questions; which page may use the microphone
  // is decided per request (permission_requested).
  webkit_settings_set_enable_media_stream(web_settings, TRUE);
  // What no view uses. The views draw flat panels and text: composited
  // drawing would load a GL stack (a software one on most of these desktops)
  // into the processes for nothing, and no page navigates back or keeps a
  // database.
  webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(web_settings, FALSE);
  webkit_settings_set_enable_page_cache(web_settings, FALSE);
  webkit_settings_set_enable_html5_database(web_settings, FALSE);
}

Result<NativeWindow*> GtkApp::Impl::make_window(const WindowSpec& spec) {
  if (natives.contains(spec.label))
    return fail("A window labelled " + spec.label + " already exists.");
  auto native = std::make_unique<NativeWindow>();
  native->impl = this;
  native->spec = spec;
  NativeWindow* raw = native.get();

  // The page's globals and its message handler, for this window only.
  native->content = webkit_user_content_manager_new();
  g_signal_connect(native->content, "script-message-received::tarvik", G_CALLBACK(page_message),
                   raw);
  webkit_user_content_manager_register_script_message_handler(native->content, kMessageHandler);
  std::string globals = bridge::page_globals_script(spec.label);
  const ShellConfig& config = context.config;
  bool development = config.load_from_development_server;
  std::string development_pages = development_page_pattern(config.development_url);
  const char* own_pages[] = {"tarvik://localhost/*",
                             development ? development_pages.c_str() : nullptr, nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(globals.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(native->content, script);
  webkit_user_script_unref(script);
  watch_first_paint(*raw, own_pages);

  // Related to an existing view so that all pages share one web process. The
  // development server sends no policy of its own: the view applies the
  // development policy to its pages (none otherwise: the embedded pages carry
  // theirs).
  WebKitWebView* related = natives.empty() ? nullptr : natives.begin()->second->view;
  const char* policy = development ? config.security.development_policy.c_str() : nullptr;
  GtkWidget* view =
      related
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                    web_settings, "user-content-manager", native->content,
                                    "default-content-security-policy", policy, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings",
                                    web_settings, "user-content-manager", native->content,
                                    "default-content-security-policy", policy, nullptr));
  native->view = WEBKIT_WEB_VIEW(view);
  if (spec.transparent && context.config.clear_view_background) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(native->view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(page_load_changed), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(page_process_ended), raw);
  g_signal_connect(view, "permission-request", G_CALLBACK(permission_requested), raw);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  native->window = window;
  GtkWindow* top = GTK_WINDOW(window);
  gtk_window_set_title(top, spec.title.c_str());
  // The label as the X window role lets the desktop layer tell our windows apart.
  gtk_window_set_role(top, spec.label.c_str());
  gtk_window_set_decorated(top, spec.decorations);
  gtk_window_set_resizable(top, spec.resizable);
  gtk_window_set_skip_taskbar_hint(top, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(top, spec.skip_taskbar);
  gtk_window_set_keep_above(top, spec.always_on_top);
  gtk_window_set_focus_on_map(top, spec.focus);
  gtk_window_set_accept_focus(top, spec.focusable);
  // The view would otherwise grab the keyboard focus when clicked.
  if (!spec.focusable) gtk_widget_set_can_focus(view, FALSE);
  if (spec.all_workspaces) gtk_window_stick(top);
  // `content_protected` has no X11 request: the desk leaves these windows
  // out of its captures by number.
  if (icon) gtk_window_set_icon(top, icon);
  if (spec.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (visual) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  int width = static_cast<int>(std::lround(spec.width));
  int height = static_cast<int>(std::lround(spec.height));
  gtk_window_set_default_size(top, width, height);
  // A window the user cannot resize takes its size from its request.
  if (!spec.resizable) gtk_widget_set_size_request(window, width, height);
  if (spec.center) gtk_window_set_position(top, GTK_WIN_POS_CENTER);
  if (spec.has_position)
    gtk_window_move(top, static_cast<int>(std::lround(spec.x)),
                    static_cast<int>(std::lround(spec.y)));

  g_signal_connect(window, "delete-event", G_CALLBACK(window_delete), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(window_focus_changed), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(window_focus_changed), raw);

  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);
  if (spec.override_redirect) gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
  watch_window_shape(raw);

  natives.emplace(spec.label, std::move(native));
  {
    std::lock_guard lock(handles_mutex);
    handles[spec.label] = std::make_shared<GtkWindowHandle>(weak_from_this(), spec.label);
  }
  std::string page = spec.url.starts_with('/') ? spec.url.substr(1) : spec.url;
  std::string address =
      development ? config.development_url + page : std::string("tarvik://localhost/") + page;
  webkit_web_view_load_uri(raw->view, address.c_str());
  if (spec.visible) show_when_painted(*raw);
  return raw;
}

void GtkApp::Impl::forget_window(NativeWindow* native) {
  std::string label = native->spec.label;
  // No focus change of the dying window may queue a report after it is gone.
  g_signal_handlers_disconnect_by_data(native->window, native);
  if (native->focus_report != 0) g_source_remove(native->focus_report);
  stop_watching_first_paint(*native);
  g_signal_handlers_disconnect_by_data(native->content, native);
  g_signal_handlers_disconnect_by_data(native->view, native);
  webkit_user_content_manager_unregister_script_message_handler(native->content, kMessageHandler);
  g_object_unref(native->content);
  bridge->forget_window(label);
  {
    std::lock_guard lock(handles_mutex);
    handles.erase(label);
  }
  natives.erase(label);  // frees `native`
}

// The core's replies and events reach a page as script, and every run of
// script is a message to the web process, which handles all the messages
// waiting before it draws the page again. Sent one each, a burst of a
// thousand stream pieces held the page's next frame for their whole run
// (0.1-0.2 s on a busy machine), so a page has one run under way at a time:
// what comes meanwhile waits here and goes in the next run, in order.
void GtkApp::Impl::run_in_page(const bridge::PageRef& page, const std::string& script) {
  NativeWindow* target = native(page.window);
  if (!target || target->load != page.load) return;  // that page is gone
  target->outbox.push_back(script);
  // A page stuck in a run holds the rest back only for a while.
  if (!target->delivering ||
      std::chrono::steady_clock::now() - target->delivering_since > kRunHoldsBackAtMost)
    deliver_outbox(*target);
}

void GtkApp::Impl::deliver_outbox(NativeWindow& target) {
  // Each script in its own try, so one that throws keeps the others running,
  // as when each was a run of its own.
  std::string batch;
  while (!target.outbox.empty() && (batch.empty() || batch.size() < kMostScriptPerRun)) {
    std::string& script = target.outbox.front();
    batch += "try{";
    batch += script;
    batch += "}catch(error){console.error(error)}\n";
    target.outbox.pop_front();
  }
  if (batch.empty()) return;
  target.delivering = true;
  target.delivering_since = std::chrono::steady_clock::now();
  auto* run = new ScriptRun{weak_from_this(), target.spec.label, target.load};
  webkit_web_view_evaluate_javascript(target.view, batch.c_str(), static_cast<gssize>(batch.size()),
                                      nullptr, nullptr, nullptr, script_ran, run);
}

NativeWindow* GtkApp::Impl::native(std::string_view label) {
  auto found = natives.find(label);
  return found == natives.end() ? nullptr : found->second.get();
}

template <class R, class F>
Result<R> GtkWindowHandle::with_native(F&& work) {
  auto impl = impl_.lock();
  if (!impl) return fail("The application has ended.");
  return on_main(*impl->app, [&]() -> Result<R> {
    NativeWindow* native = impl->native(label_);
    if (!native) return fail("The window " + label_ + " no longer exists.");
    return work(*native);
  });
}

void hide_keeping_place(NativeWindow& native) {
  if (gtk_widget_get_visible(native.window)) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(native.window), &x, &y);
    native.kept_place = std::pair{x, y};
  }
  cut_shape_as_it_goes(native);
  gtk_widget_hide(native.window);
}

Status GtkWindowHandle::show() {
  return with_native<void>([](NativeWindow& native) -> Status {
    if (native.kept_place && !gtk_widget_get_visible(native.window))
      gtk_window_move(GTK_WINDOW(native.window), native.kept_place->first,
                      native.kept_place->second);
    native.kept_place.reset();
    show_when_painted(native);
    // Out to the X server now, not when the main loop next gets its turn:
    // whatever the caller does next (the start-up hook's tray) must not hold
    // the window back.
    gdk_display_flush(gtk_widget_get_display(native.window));
    return {};
  });
}

Status GtkWindowHandle::hide() {
  return with_native<void>([](NativeWindow& native) -> Status {
    hide_keeping_place(native);
    return {};
  });
}

Status GtkWindowHandle::focus() {
  return with_native<void>([](NativeWindow& native) -> Status {
    gtk_window_present(GTK_WINDOW(native.window));
    return {};
  });
}

Status GtkWindowHandle::unminimize() {
  return with_native<void>([](NativeWindow& native) -> Status {
    gtk_window_deiconify(GTK_WINDOW(native.window));
    return {};
  });
}

Status GtkWindowHandle::center() {
  return with_native<void>([](NativeWindow& native) -> Status {
    GdkMonitor* monitor = monitor_of(native.window);
    if (!monitor)
      return fail("There is no monitor to centre the window " + native.spec.label + " on.");
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(native.window), &width, &height);
    native.kept_place.reset();
    gtk_window_move(GTK_WINDOW(native.window), work.x + (work.width - width) / 2,
                    work.y + (work.height - height) / 2);
    return {};
  });
}

Status GtkWindowHandle::set_position(double x, double y) {
  return with_native<void>([&](NativeWindow& native) -> Status {
    native.kept_place.reset();
    gtk_window_move(GTK_WINDOW(native.window), static_cast<int>(std::lround(x)),
                    static_cast<int>(std::lround(y)));
    return {};
  });
}

Status GtkWindowHandle::set_size(double width, double height) {
  return with_native<void>([&](NativeWindow& native) -> Status {
    if (!(width >= 1 && height >= 1 && width < 100000 && height < 100000))
      return fail("The window size " + std::to_string(width) + " × " + std::to_string(height) +
                  " is not a size a window can have.");
    int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
    native.spec.width = width;
    native.spec.height = height;
    if (!native.spec.resizable) gtk_widget_set_size_request(native.window, w, h);
    gtk_window_resize(GTK_WINDOW(native.window), w, h);
    return {};
  });
}

Status GtkWindowHandle::set_always_on_top(bool on_top) {
  return with_native<void>([&](NativeWindow& native) -> Status {
    gtk_window_set_keep_above(GTK_WINDOW(native.window), on_top);
    return {};
  });
}

Status GtkWindowHandle::set_ignore_cursor_events(bool ignore) {
  return with_native<void>([&](NativeWindow& native) -> Status {
    if (ignore) {
      // An empty input shape lets every pointer event through to what is below.
      cairo_region_t* nothing = cairo_region_create();
      gtk_widget_input_shape_combine_region(native.window, nothing);
      cairo_region_destroy(nothing);
    } else {
      gtk_widget_input_shape_combine_region(native.window, nullptr);
    }
    return {};
  });
}

Status GtkWindowHandle::start_dragging() {
  return with_native<void>([](NativeWindow& native) -> Status {
    if (!gtk_widget_get_visible(native.window))
      return fail("The window " + native.spec.label + " is hidden.");
    GdkDisplay* display = gtk_widget_get_display(native.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window manager moves the window with the pointer until the
    // primary button is released.
    gtk_window_begin_move_drag(GTK_WINDOW(native.window), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

Status GtkWindowHandle::toggle_maximize() {
  return with_native<void>([](NativeWindow& native) -> Status {
    GtkWindow* window = GTK_WINDOW(native.window);
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
    return {};
  });
}

Status GtkWindowHandle::close() {
  return with_native<void>([](NativeWindow& native) -> Status {
    cut_shape_as_it_goes(native);
    gtk_widget_destroy(native.window);  // the destroy handler forgets it
    return {};
  });
}

Result<bool> GtkWindowHandle::is_visible() {
  return with_native<bool>([](NativeWindow& native) -> Result<bool> {
    return gtk_widget_get_visible(native.window) == TRUE;
  });
}

Result<bool> GtkWindowHandle::has_focus() {
  return with_native<bool>([](NativeWindow& native) -> Result<bool> {
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(native.window)));
  });
}

Result<double> GtkWindowHandle::scale_factor() {
  return with_native<double>([](NativeWindow& native) -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(native.window));
  });
}

Result<std::optional<Monitor>> GtkWindowHandle::current_monitor() {
  return with_native<std::optional<Monitor>>(
      [](NativeWindow& native) -> Result<std::optional<Monitor>> {
        GdkMonitor* monitor = monitor_of(native.window);
        if (!monitor) return std::optional<Monitor>{};
        return std::optional<Monitor>{describe_monitor(monitor)};
      });
}

namespace {

// The window's frame in physical pixels: what the X server shows once mapped,
// else what was asked for.
GdkRectangle physical_frame(NativeWindow& native) {
  GtkWindow* window = GTK_WINDOW(native.window);
  int scale = std::max(1, gtk_widget_get_scale_factor(native.window));
  GdkRectangle frame{};
  GdkWindow* own = gtk_widget_get_window(native.window);
  if (own && gtk_widget_get_mapped(native.window)) {
    gdk_window_get_frame_extents(own, &frame);
  } else {
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
  }
  return GdkRectangle{frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
}

}  // namespace

Result<PhysicalPosition> GtkWindowHandle::outer_position() {
  return with_native<PhysicalPosition>([](NativeWindow& native) -> Result<PhysicalPosition> {
    GdkRectangle frame = physical_frame(native);
    return PhysicalPosition{frame.x, frame.y};
  });
}

Result<PhysicalSize> GtkWindowHandle::outer_size() {
  return with_native<PhysicalSize>([](NativeWindow& native) -> Result<PhysicalSize> {
    GdkRectangle frame = physical_frame(native);
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width)),
                        static_cast<std::uint32_t>(std::max(0, frame.height))};
  });
}

Status GtkWindowHandle::set_outer_position(std::int32_t x, std::int32_t y) {
  return with_native<void>([&](NativeWindow& native) -> Status {
    int scale = std::max(1, gtk_widget_get_scale_factor(native.window));
    native.kept_place.reset();
    gtk_window_move(GTK_WINDOW(native.window), x / scale, y / scale);
    return {};
  });
}

Status GtkWindowHandle::set_outer_size(std::uint32_t width, std::uint32_t height) {
  return with_native<void>([&](NativeWindow& native) -> Status {
    int scale = std::max(1, gtk_widget_get_scale_factor(native.window));
    std::uint32_t w = width / static_cast<std::uint32_t>(scale);
    std::uint32_t h = height / static_cast<std::uint32_t>(scale);
    if (w < 1 || h < 1 || w >= 100000 || h >= 100000)
      return fail("The window size " + std::to_string(width) + " × " + std::to_string(height) +
                  " is not a size a window can have.");
    native.spec.width = w;
    native.spec.height = h;
    int iw = static_cast<int>(w), ih = static_cast<int>(h);
    if (!native.spec.resizable) gtk_widget_set_size_request(native.window, iw, ih);
    gtk_window_resize(GTK_WINDOW(native.window), iw, ih);
    return {};
  });
}

Result<std::int64_t> GtkWindowHandle::native_id() {
  return with_native<std::int64_t>([](NativeWindow& native) -> Result<std::int64_t> {
    GdkWindow* own = gtk_widget_get_window(native.window);
    if (!own || !GDK_IS_X11_WINDOW(own))
      return fail("The window " + native.spec.label + " has no X11 window.");
    return static_cast<std::int64_t>(GDK_WINDOW_XID(own));
  });
}

Status GtkWindowHandle::raise() {
  return with_native<void>([](NativeWindow& native) -> Status {
    GdkWindow* own = gtk_widget_get_window(native.window);
    if (!own) return fail("The window " + native.spec.label + " has no native window yet.");
    gdk_window_raise(own);
    return {};
  });
}

}  // namespace shell::gtk
