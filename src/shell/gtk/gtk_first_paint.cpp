// A window is seen only once its page has painted. Until then the X server
// would show what GTK draws for a page that has nothing yet: black where a
// transparent window is clear (no compositing manager), the view's white in
// an opaque one. At start a window is often shown while its page still loads
// (the welcome), and under load that lasts seconds; a development build
// loads its page from the development server, which is slower still. So a
// window whose page has not painted is mapped "veiled", cut to nothing (X
// Shape extension): WebKit sees it shown and paints, and once the page
// reports it has painted the veil goes. A page that does not paint in time
// is shown as it is. A painted page stays painted while its window is
// hidden, so later shows are not held back.
#include <chrono>

#include "base/log.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {
namespace {

constexpr const char* kPaintedHandler = "tarvikPainted";

// How long a shown window waits for its page at most: long enough for a
// page that loads under heavy load (seconds at start), short enough that a
// page that never paints does not keep its window away for good.
constexpr std::chrono::milliseconds kFirstPaintWait{10000};

// Reports when the page has painted: its first contentful paint (text, an
// image, a drawing: not only backgrounds, so a view that has not rendered yet
// does not count), then the entrance of its panel (an animation that plays
// once on an element covering most of the window: while it fades or grows
// the panel in, a desktop without a compositing manager would show black
// around it), at most a second of it, then two more frames, so that the
// painted frame has reached the window.
constexpr const char* kFirstPaintScript = R"JS((() => {
  const tell = () => requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.tarvikPainted.postMessage(null)));
  // By its laid-out size: an entrance often starts it shrunk.
  const coversTheWindow = (element) => element instanceof HTMLElement &&
    element.offsetWidth * element.offsetHeight >= 0.5 * innerWidth * innerHeight;
  const entrance = () => Promise.race([
    Promise.all(document.getAnimations()
      .filter((animation) => animation.effect &&
        animation.effect.getComputedTiming().endTime !== Infinity &&
        coversTheWindow(animation.effect.target))
      .map((animation) => animation.finished.catch(() => {}))),
    new Promise((done) => setTimeout(done, 1000)),
  ]);
  const painted = () => entrance().then(tell);
  try {
    new PerformanceObserver((list, observer) => {
      if (list.getEntriesByName('first-contentful-paint').length === 0) return;
      observer.disconnect();
      painted();
    }).observe({ type: 'paint', buffered: true });
  } catch {
    addEventListener('load', painted, { once: true });
  }
})();)JS";

void lift_veil(NativeWindow& native) {
  if (native.veil_timeout != 0) g_source_remove(native.veil_timeout);
  native.veil_timeout = 0;
  if (!native.veiled) return;
  native.veiled = false;
  fit_window_shape(native);
}

void page_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  // Only the application's own pages say when they have painted.
  const char* uri = webkit_web_view_get_uri(native->view);
  if (!uri || !is_application_page(*native, uri)) return;
  native->painted = true;
  lift_veil(*native);
}

gboolean first_paint_overdue(gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  native->veil_timeout = 0;
  // Hidden again meanwhile: the next show waits afresh.
  if (!gtk_widget_get_visible(native->window)) return G_SOURCE_REMOVE;
  base::log::line("[shell]", "the window {} is shown before its page has painted",
                  native->spec.label);
  lift_veil(*native);
  return G_SOURCE_REMOVE;
}

// Whether nothing could be seen of the window before its page paints: a
// transparent window over a compositing manager shows only what is painted.
bool unpainted_window_is_invisible(NativeWindow& native) {
  return native.spec.transparent && compositor_runs(native.window);
}

}  // namespace

void watch_first_paint(NativeWindow& native, const char* const* own_pages) {
  g_signal_connect(native.content, "script-message-received::tarvikPainted",
                   G_CALLBACK(page_painted), &native);
  webkit_user_content_manager_register_script_message_handler(native.content, kPaintedHandler);
  WebKitUserScript* script =
      webkit_user_script_new(kFirstPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(native.content, script);
  webkit_user_script_unref(script);
}

void stop_watching_first_paint(NativeWindow& native) {
  if (native.veil_timeout != 0) g_source_remove(native.veil_timeout);
  native.veil_timeout = 0;
  webkit_user_content_manager_unregister_script_message_handler(native.content, kPaintedHandler);
}

void page_replaced(NativeWindow& native) { native.painted = false; }

void show_when_painted(NativeWindow& native) {
  if (!gtk_widget_get_visible(native.window) && !native.painted &&
      !unpainted_window_is_invisible(native)) {
    native.veiled = true;
    fit_window_shape(native);
    if (native.veil_timeout != 0) g_source_remove(native.veil_timeout);
    native.veil_timeout =
        g_timeout_add(static_cast<guint>(kFirstPaintWait.count()), first_paint_overdue, &native);
  }
  gtk_widget_show(native.window);
}

}  // namespace shell::gtk
