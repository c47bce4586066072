// What the X server shows of each window (X Shape extension). Without a
// compositing manager the X server shows the clear parts of an RGBA window
// as black, so each transparent window is cut to the rounded panel its page
// paints; when a compositing manager starts the cut is taken away again, so
// the panel's shadow and soft edges show, and it comes back when the manager
// ends. GDK follows the owner of the selection _NET_WM_CM_S<screen> and says
// when it changes ("composited-changed"). A window whose page has not painted
// yet is cut to nothing (gtk_first_paint.cpp).
//
// A window that grows keeps its cut at the old size until its page has
// painted at the new one: X gives the new part of the window at once, and
// until the page's taller (or wider) frame has reached it, what shows there
// is black (the overlay grows after every shake, when the page learns what
// it shows). Meanwhile the desktop shows where the new part will be.
//
// The cut is made in the window's device pixels, where the page paints its
// rounded corners: a cut in points, scaled up by GDK, would step two pixels
// at a time at scale 2 and leave unpainted (black) pixels along the curve.
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/windows.h"

// X11 last: Xlib's macros (Status, Bool, None) would clash with the headers
// above.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status

namespace shell::gtk {
namespace {

int device_pixels(double points, int scale) {
  return static_cast<int>(std::lround(points * scale));
}

// The panel as rectangles of the window (`width` × `height` device pixels at
// `scale`): one a row through the rounded corners, one for the straight part.
// A pixel is in when its centre is inside the rounded rectangle.
std::vector<XRectangle> panel_rectangles(const PanelShape& panel, int width, int height,
                                         int scale) {
  std::vector<XRectangle> rectangles;
  int left = device_pixels(panel.left, scale);
  int top = device_pixels(panel.top, scale);
  int right = width - device_pixels(panel.right, scale);
  int bottom = height - device_pixels(panel.bottom, scale);
  if (right <= left || bottom <= top) return rectangles;
  int radius = device_pixels(panel.corner_radius, scale);
  radius = std::max(0, std::min({radius, (right - left) / 2, (bottom - top) / 2}));
  auto row = [&](int y, int inset) {
    rectangles.push_back(XRectangle{static_cast<short>(left + inset), static_cast<short>(y),
                                    static_cast<unsigned short>(right - left - 2 * inset), 1});
  };
  std::vector<int> insets;
  for (int line = 0; line < radius; ++line) {
    // How far the curve stands in from the straight edge, at the row's middle.
    double rise = radius - line - 0.5;
    insets.push_back(
        static_cast<int>(std::lround(radius - std::sqrt(double(radius) * radius - rise * rise))));
  }
  // Top to bottom, as the X server keeps them.
  for (int line = 0; line < radius; ++line) row(top + line, insets[line]);
  if (bottom - top > 2 * radius)
    rectangles.push_back(XRectangle{static_cast<short>(left), static_cast<short>(top + radius),
                                    static_cast<unsigned short>(right - left),
                                    static_cast<unsigned short>(bottom - top - 2 * radius)});
  for (int line = radius - 1; line >= 0; --line) row(bottom - 1 - line, insets[line]);
  return rectangles;
}

void window_resized(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  window_size_changed(*native);
  fit_window_shape(*native);
}

// Whether `wanted` would show pixels of the window that its page has not
// painted yet: a panel larger than the one shown, at a size the page has
// not painted at. A window cut to nothing (veiled until its page's first
// paint) that gets its panel grows from nothing.
bool shows_unpainted(NativeWindow& native, const WindowShape& wanted) {
  if (wanted.outline != Outline::kPanel || !native.shape ||
      native.shape->outline == Outline::kWhole)
    return false;
  if (native.shape->outline == Outline::kPanel && wanted.width <= native.shape->width &&
      wanted.height <= native.shape->height)
    return false;
  return !growth_may_show(native, wanted.width / wanted.scale, wanted.height / wanted.scale);
}

void screen_composited_changed(GdkScreen*, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  for (auto& [label, native] : impl->natives) fit_window_shape(*native);
}

}  // namespace

bool compositor_runs(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!GDK_IS_X11_DISPLAY(display)) return true;  // nothing to cut elsewhere
  // Asked of the server: GDK's own answer may lag behind the change it
  // reports.
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  std::string name = "_NET_WM_CM_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

void fit_window_shape(NativeWindow& native) {
  GtkWidget* window = native.window;
  if (!gtk_widget_get_realized(window)) return;
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!GDK_IS_X11_WINDOW(surface)) return;
  std::optional<PanelShape> panel =
      native.spec.transparent ? panel_of(native.spec.label) : std::nullopt;
  WindowShape wanted;
  if (native.veiled) {
    wanted.outline = Outline::kNothing;
  } else if (panel && !compositor_runs(window)) {
    int width = gtk_widget_get_allocated_width(window);
    int height = gtk_widget_get_allocated_height(window);
    if (width <= 1 && height <= 1) {
      // Not laid out yet (just shown): no size is known to be painted. The
      // size GTK last heard of can be stale, the X window already at another
      // (one set as it was hidden), and a panel cut at it would show that
      // window's unpainted margin as a black band. Nothing shows until the
      // window is laid out, a frame later.
      wanted.outline = Outline::kNothing;
    } else {
      wanted.outline = Outline::kPanel;
      wanted.scale = std::max(1, gdk_window_get_scale_factor(surface));
      wanted.width = width * wanted.scale;
      wanted.height = height * wanted.scale;
    }
  }
  if (shows_unpainted(native, wanted)) return;
  growth_shown(native);
  if (native.shape && *native.shape == wanted) return;
  native.shape = wanted;
  Display* x = GDK_WINDOW_XDISPLAY(surface);
  ::Window id = GDK_WINDOW_XID(surface);
  switch (wanted.outline) {
    case Outline::kWhole:
      XShapeCombineMask(x, id, ShapeBounding, 0, 0, None, ShapeSet);
      break;
    case Outline::kPanel: {
      std::vector<XRectangle> rectangles =
          panel_rectangles(*panel, wanted.width, wanted.height, wanted.scale);
      XShapeCombineRectangles(x, id, ShapeBounding, 0, 0, rectangles.data(),
                              static_cast<int>(rectangles.size()), ShapeSet, YXBanded);
      break;
    }
    case Outline::kNothing:
      XShapeCombineRectangles(x, id, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
      break;
  }
}

namespace {

// The window manager's frame around `window`: its ancestor that is a child
// of the root, when that is not the window itself.
std::optional<::Window> frame_of(Display* x, ::Window window) {
  // A frame holds its window a level or two down; a chain longer than this is
  // not one.
  constexpr int kDeepestFrame = 8;
  ::Window at = window;
  for (int depth = 0; depth < kDeepestFrame; ++depth) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, at, &root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (parent == 0) return std::nullopt;
    if (parent == root) return at == window ? std::nullopt : std::optional(at);
    at = parent;
  }
  return std::nullopt;
}

}  // namespace

void cut_shape_as_it_goes(NativeWindow& native) {
  // Only a window shown as its panel: with a compositing manager nothing
  // shows black, and a veiled window shows nothing already.
  if (!native.shape || native.shape->outline != Outline::kPanel) return;
  GdkWindow* surface = gtk_widget_get_window(native.window);
  bool on_x = surface && GDK_IS_X11_WINDOW(surface) && gtk_widget_get_mapped(native.window);
  std::optional<::Window> frame;
  if (on_x) {
    gdk_x11_display_error_trap_push(gdk_window_get_display(surface));
    frame = frame_of(GDK_WINDOW_XDISPLAY(surface), GDK_WINDOW_XID(surface));
  }
  // The window itself: as GTK takes the page's view down, its last frame
  // before it goes would be empty (black without a compositing manager). The
  // next show gives the panel back as a growth from nothing, once the page
  // has painted at its size.
  native.veiled = true;
  fit_window_shape(native);
  native.veiled = false;
  if (!on_x) return;
  // Then at once the window manager's frame: the manager shapes its frame as
  // the window in its own time, and paints the frame black (its background)
  // where the window no longer covers it, so a window cut, or taken down,
  // before the manager has followed would show the whole panel black until
  // it has (for tens of milliseconds on a loaded machine). After the window:
  // a manager that follows in between copies the window's shape, nothing.
  // The manager drops the frame once the window is withdrawn; a frame gone
  // meanwhile is no fault.
  if (frame)
    XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(surface), *frame, ShapeBounding, 0, 0, nullptr, 0,
                            ShapeSet, YXBanded);
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(surface));
}

void GtkApp::Impl::watch_window_shape(NativeWindow* native) {
  g_signal_connect(native->window, "size-allocate", G_CALLBACK(window_resized), native);
  fit_window_shape(*native);
}

void GtkApp::Impl::watch_compositing() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return;
  composited_handler =
      g_signal_connect(screen, "composited-changed", G_CALLBACK(screen_composited_changed), this);
}

void GtkApp::Impl::stop_watching_compositing() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen && composited_handler) g_signal_handler_disconnect(screen, composited_handler);
  composited_handler = 0;
}

}  // namespace shell::gtk
