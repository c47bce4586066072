// A window is seen only once its page has painted. Until then the X server
// would show what GTK draws for a page that has nothing yet: black where a
// transparent window is clear (no compositing manager), the view's white in
// an opaque one. At start a window is often shown while its page still loads
// (the welcome), and under load that lasts seconds; a development build
// loads its page from the development server, which is slower still. So a
// window whose page has not painted is mapped "veiled", cut to nothing (X
// Shape extension): WebKit sees it shown and paints, and once the page
// reports it has painted the veil goes. A painted page stays painted while
// its window is hidden, so later shows are not held back.
//
// The page also says each size it has painted at, which a window that grows
// waits for before its new part shows (gtk_shape.cpp).
//
// A page that has not said so in time (a loaded machine, a report lost) is
// asked again and again whether it has painted; until it says so, a window
// whose unpainted parts would show black (transparent, without a compositing
// manager) shows only what its page has painted: nothing before its first
// paint, its old size while it grows. An opaque window, whose unpainted page
// is only blank, is shown as it is once the wait is over.
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "base/log.h"
#include "shell/gtk/gtk_internal.h"

namespace shell::gtk {
namespace {

constexpr const char* kPaintedHandler = "tarvikPainted";

// How long a shown window waits for its page at most: long enough for a
// page that loads under heavy load (seconds at start), short enough that a
// page that never paints does not keep its window away for good.
constexpr std::chrono::milliseconds kFirstPaintWait{10000};

// How long a window that grows waits for its page to say it painted at the
// new size before it asks: a frame or two (up to 160 ms at scale 2 without a
// compositing manager), much longer on a loaded machine.
constexpr std::chrono::milliseconds kGrowthPaintWait{3000};

// How often a page past its wait is asked whether it has painted.
constexpr std::chrono::milliseconds kAskAgain{500};

// Reports when the page has painted: its first contentful paint (text, an
// image, a drawing: not only backgrounds, so a view that has not rendered yet
// does not count), then the entrance of its panel (an animation that plays
// once on an element covering most of the window: while it fades or grows
// the panel in, a desktop without a compositing manager would show black
// around it), at most a second of it, then two more frames, so that the
// painted frame has reached the window.
constexpr const char* kFirstPaintScript = R"JS((() => {
  // With the size it painted at: the window may have grown meanwhile.
  const tell = () => requestAnimationFrame(() => {
    const size = [innerWidth, innerHeight];
    requestAnimationFrame(() =>
      window.webkit.messageHandlers.tarvikPainted.postMessage({ first: size }));
  });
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
  // Each size the window takes, once the frame laid out at it has been
  // painted (the frame after it has begun).
  let resized = 0;
  addEventListener('resize', () => {
    const mine = ++resized;
    requestAnimationFrame(() => {
      const size = [innerWidth, innerHeight];
      requestAnimationFrame(() => {
        if (mine === resized) window.webkit.messageHandlers.tarvikPainted.postMessage(size);
      });
    });
  });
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

// Asks the page to say, two frames on, the size it painted at, as its first
// paint: only once it has painted something to see (its first contentful
// paint; in an engine that does not tell paints, its load). Nothing when it
// has not: the window waits on, as it should.
constexpr const char* kAskScript = R"JS((() => {
  let painted;
  try {
    painted = PerformanceObserver.supportedEntryTypes.includes('paint')
      ? performance.getEntriesByName('first-contentful-paint').length > 0
      : document.readyState === 'complete';
  } catch {
    painted = document.readyState === 'complete';
  }
  if (!painted) return;
  requestAnimationFrame(() => {
    const size = [innerWidth, innerHeight];
    requestAnimationFrame(() =>
      window.webkit.messageHandlers.tarvikPainted.postMessage({ first: size }));
  });
})();)JS";

void ask_page(NativeWindow& native) {
  webkit_web_view_evaluate_javascript(native.view, kAskScript, -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void lift_veil(NativeWindow& native) {
  if (native.veil_timeout != 0) g_source_remove(native.veil_timeout);
  native.veil_timeout = 0;
  if (!native.veiled) return;
  native.veiled = false;
  fit_window_shape(native);
}

// The window's size in points.
std::pair<int, int> size_of(const NativeWindow& native) {
  return {gtk_widget_get_allocated_width(native.window),
          gtk_widget_get_allocated_height(native.window)};
}

// A size the page says it has painted at: two whole numbers of points that
// a window can have; anything else is not one.
std::optional<std::pair<int, int>> reported_size(JSCValue* value) {
  if (!jsc_value_is_array(value)) return std::nullopt;
  int size[2];
  for (guint i = 0; i < 2; ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(value, i);
    bool number = jsc_value_is_number(item);
    double points = number ? jsc_value_to_double(item) : 0;
    g_object_unref(item);
    if (!number || !(points >= 1 && points < 100000)) return std::nullopt;
    size[i] = static_cast<int>(std::lround(points));
  }
  return std::pair{size[0], size[1]};
}

void stop_frame_wait(NativeWindow& native) {
  if (native.growth_clock) {
    g_signal_handler_disconnect(native.growth_clock, native.growth_frame);
    g_object_unref(native.growth_clock);
  }
  native.growth_clock = nullptr;
  native.growth_frame = 0;
}

void stop_growth_wait(NativeWindow& native) {
  if (native.growth_timeout != 0) g_source_remove(native.growth_timeout);
  native.growth_timeout = 0;
}

// A frame of the window has been drawn since the page said it painted at its
// size: that frame holds the page's, and a growth may show.
void frame_drawn(GdkFrameClock*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  stop_frame_wait(*native);
  if (native->reported_size != size_of(*native)) return;
  native->painted_size = std::exchange(native->reported_size, std::nullopt);
  if (native->growth_held) fit_window_shape(*native);
}

void painted_at(NativeWindow& native, std::pair<int, int> size) {
  // Said of a size the window no longer has: nothing to wait for.
  if (size != size_of(native)) return;
  native.reported_size = size;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(native.window);
  if (!clock) {
    frame_drawn(nullptr, &native);
    return;
  }
  if (native.growth_clock) return;  // already waited for
  native.growth_clock = GDK_FRAME_CLOCK(g_object_ref(clock));
  native.growth_frame = g_signal_connect(clock, "after-paint", G_CALLBACK(frame_drawn), &native);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
}

void page_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  // Only the application's own pages say when they have painted.
  const char* uri = webkit_web_view_get_uri(native->view);
  if (!uri || !is_application_page(*native, uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (jsc_value_is_array(value)) {
    if (auto size = reported_size(value)) painted_at(*native, *size);
    return;
  }
  // The first paint, at the size the page had then: the veil goes, and the
  // window's panel shows once that size's frame has reached the window, as
  // for any growth (a veiled window often grows before its page paints).
  native->painted = true;
  if (jsc_value_is_object(value)) {
    JSCValue* first = jsc_value_object_get_property(value, "first");
    if (auto size = reported_size(first)) painted_at(*native, *size);
    g_object_unref(first);
  }
  lift_veil(*native);
}

// Whether what the page has not painted would show black: a transparent
// window without a compositing manager. (With one, it shows nothing.)
bool unpainted_shows_black(NativeWindow& native) {
  return native.spec.transparent && !compositor_runs(native.window);
}

// Whether nothing could be seen of the window before its page paints: a
// transparent window over a compositing manager shows only what is painted.
bool unpainted_window_is_invisible(NativeWindow& native) {
  return native.spec.transparent && compositor_runs(native.window);
}

gboolean growth_still_unpainted(gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  native->growth_timeout = 0;
  // Hidden meanwhile: the next show waits afresh.
  if (!gtk_widget_get_visible(native->window)) return G_SOURCE_REMOVE;
  ask_page(*native);
  native->growth_timeout =
      g_timeout_add(static_cast<guint>(kAskAgain.count()), growth_still_unpainted, native);
  return G_SOURCE_REMOVE;
}

gboolean growth_overdue(gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  if (gtk_widget_get_visible(native->window))
    base::log::line("[shell]",
                    "the page of the window {} has not said it painted at its new size; asking it",
                    native->spec.label);
  return growth_still_unpainted(data);
}

gboolean still_unpainted(gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  native->veil_timeout = 0;
  // Hidden again meanwhile: the next show waits afresh.
  if (!gtk_widget_get_visible(native->window)) return G_SOURCE_REMOVE;
  ask_page(*native);
  native->veil_timeout =
      g_timeout_add(static_cast<guint>(kAskAgain.count()), still_unpainted, native);
  return G_SOURCE_REMOVE;
}

gboolean first_paint_overdue(gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  native->veil_timeout = 0;
  if (!gtk_widget_get_visible(native->window)) return G_SOURCE_REMOVE;
  if (!unpainted_shows_black(*native)) {
    // Blank, not black: shown as it is.
    base::log::line("[shell]", "the window {} is shown before its page has painted",
                    native->spec.label);
    lift_veil(*native);
    return G_SOURCE_REMOVE;
  }
  base::log::line("[shell]",
                  "the page of the window {} has not said it painted; it shows once it has",
                  native->spec.label);
  return still_unpainted(data);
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
  stop_growth_wait(native);
  stop_frame_wait(native);
  webkit_user_content_manager_unregister_script_message_handler(native.content, kPaintedHandler);
}

void page_replaced(NativeWindow& native) {
  native.painted = false;
  native.painted_size.reset();
  native.reported_size.reset();
}

void window_size_changed(NativeWindow& native) {
  if (native.painted_size != size_of(native)) native.painted_size.reset();
}

bool growth_may_show(NativeWindow& native, int width, int height) {
  if (native.painted_size == std::pair{width, height}) return true;
  native.growth_held = true;
  // Counted while the window is shown: a hidden page does not paint.
  if (native.growth_timeout == 0 && gtk_widget_get_visible(native.window))
    native.growth_timeout = g_timeout_add(static_cast<guint>(kGrowthPaintWait.count()),
                                          growth_overdue, &native);
  return false;
}

void growth_shown(NativeWindow& native) {
  native.growth_held = false;
  stop_growth_wait(native);
}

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
  // Its panel back (cut to nothing when hidden), or a growth held back while
  // hidden waits for the page from now on.
  fit_window_shape(native);
}

}  // namespace shell::gtk
