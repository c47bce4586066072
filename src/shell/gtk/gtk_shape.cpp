// Transparent windows on a desktop without a compositing manager. There the X
// server shows the clear parts of an RGBA window as black, so each such window
// is cut (X Shape extension, through GDK) to the rounded panel its page
// paints; when a compositing manager starts the cut is taken away again, so
// the panel's shadow and soft edges show, and it comes back when the manager
// ends. GDK follows the owner of the selection _NET_WM_CM_S<screen> and says
// when it changes ("composited-changed").
#include <cmath>

#include "base/log.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/windows.h"

// X11 last: Xlib's macros (Status, Bool, None) would clash with the headers
// above.
#include <gdk/gdkx.h>
#undef Status

namespace shell::gtk {
namespace {

// Whether a compositing manager owns the screen's selection, asked of the
// server (GDK's own answer may lag behind the change it reports).
bool compositor_runs(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!GDK_IS_X11_DISPLAY(display)) return true;  // nothing to cut elsewhere
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  std::string name = "_NET_WM_CM_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

// The panel as a region of the window (`width` × `height` points): a
// rectangle per row through the rounded corners, one for the straight part.
cairo_region_t* panel_region(const PanelShape& panel, int width, int height) {
  int left = static_cast<int>(std::lround(panel.left));
  int top = static_cast<int>(std::lround(panel.top));
  int right = width - static_cast<int>(std::lround(panel.right));
  int bottom = height - static_cast<int>(std::lround(panel.bottom));
  cairo_region_t* region = cairo_region_create();
  if (right <= left || bottom <= top) return region;
  int radius = static_cast<int>(std::lround(panel.corner_radius));
  radius = std::max(0, std::min({radius, (right - left) / 2, (bottom - top) / 2}));
  for (int row = 0; row < radius; ++row) {
    // How far the curve stands in from the straight edge, at the row's middle.
    double rise = radius - row - 0.5;
    int inset =
        static_cast<int>(std::lround(radius - std::sqrt(double(radius) * radius - rise * rise)));
    cairo_rectangle_int_t upper{left + inset, top + row, right - left - 2 * inset, 1};
    cairo_rectangle_int_t lower{left + inset, bottom - 1 - row, right - left - 2 * inset, 1};
    cairo_region_union_rectangle(region, &upper);
    cairo_region_union_rectangle(region, &lower);
  }
  cairo_rectangle_int_t middle{left, top + radius, right - left, bottom - top - 2 * radius};
  cairo_region_union_rectangle(region, &middle);
  return region;
}

void panel_window_resized(GtkWidget*, GdkRectangle*, gpointer data) {
  fit_panel_shape(*static_cast<NativeWindow*>(data));
}

void screen_composited_changed(GdkScreen*, gpointer data) {
  auto* impl = static_cast<GtkApp::Impl*>(data);
  for (auto& [label, native] : impl->natives) fit_panel_shape(*native);
}

}  // namespace

void fit_panel_shape(NativeWindow& native) {
  if (!native.spec.transparent) return;
  std::optional<PanelShape> panel = panel_of(native.spec.label);
  if (!panel) return;
  GtkWidget* window = native.window;
  if (!gtk_widget_get_realized(window)) return;
  bool cut = !compositor_runs(window);
  int width = gtk_widget_get_allocated_width(window);
  int height = gtk_widget_get_allocated_height(window);
  if (width <= 1 && height <= 1) {
    // Not laid out yet: the size asked for.
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  }
  PanelCut wanted{.cut = cut, .width = cut ? width : 0, .height = cut ? height : 0};
  if (native.panel_cut && *native.panel_cut == wanted) return;
  native.panel_cut = wanted;
  if (!cut) {
    gtk_widget_shape_combine_region(window, nullptr);
    return;
  }
  cairo_region_t* region = panel_region(*panel, width, height);
  gtk_widget_shape_combine_region(window, region);
  cairo_region_destroy(region);
}

void GtkApp::Impl::watch_panel_shape(NativeWindow* native) {
  if (!native->spec.transparent || !panel_of(native->spec.label)) return;
  g_signal_connect(native->window, "size-allocate", G_CALLBACK(panel_window_resized), native);
  fit_panel_shape(*native);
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
