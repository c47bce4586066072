// Displays through XRandR's monitor list, and captures of the root window
// through a shared-memory image (XShm), kept between captures of the same
// size; XGetImage when shared memory is not available (a remote server).
//
// Our own windows left out of captures (X11 has no content protection): while
// any are registered, the top-level windows are redirected (X Composite,
// automatic mode, so the server still paints the screen as before) and keep
// their whole contents off screen; each capture then paints the area of our
// windows again from the windows beneath and above them.
#include "platform/x11/connection.h"
#include "platform/x11/services.h"

// Xlib after our headers: its macros (Status, None, Bool) clash with them.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#undef Status
// clang-format on

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace platform::x11 {
namespace {

class XScreen final : public Screen {
 public:
  ~XScreen() override {
    // The redirection ends with our connection.
    release_shared_image();
  }

  Result<std::vector<DisplayInfo>> displays() override {
    std::lock_guard lock(mutex_);
    TRY_STATUS(ensure_connection());
    Display* display = connection_->display();
    ::Window root = DefaultRootWindow(display);
    std::vector<DisplayInfo> found;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(display, &event_base, &error_base) &&
        XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
      for (int i = 0; monitors && i < count; ++i) {
        DisplayInfo info{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height, 1.0f};
        // The main display first, as the rest of the system expects.
        if (monitors[i].primary) {
          found.insert(found.begin(), info);
        } else {
          found.push_back(info);
        }
      }
      if (monitors) XRRFreeMonitors(monitors);
    }
    if (found.empty()) {
      found.push_back(DisplayInfo{0, 0, DisplayWidth(display, DefaultScreen(display)),
                                  DisplayHeight(display, DefaultScreen(display)), 1.0f});
    }
    return found;
  }

  void set_left_out(std::vector<std::int64_t> windows) override {
    std::lock_guard lock(mutex_);
    left_out_ = std::move(windows);
    if (!ensure_connection()) return;
    Display* display = connection_->display();
    ::Window root = DefaultRootWindow(display);
    if (!left_out_.empty() && !redirected_) {
      int event_base = 0, error_base = 0;
      if (!XCompositeQueryExtension(display, &event_base, &error_base)) return;
      XCompositeRedirectSubwindows(display, root, CompositeRedirectAutomatic);
      XSync(display, False);
      redirected_ = !connection_->take_error();
    } else if (left_out_.empty() && redirected_) {
      XCompositeUnredirectSubwindows(display, root, CompositeRedirectAutomatic);
      XSync(display, False);
      connection_->take_error();
      redirected_ = false;
    }
  }

  Result<Image> capture(const DisplayInfo& area) override {
    std::lock_guard lock(mutex_);
    TRY_STATUS(ensure_connection());
    Display* display = connection_->display();
    int screen = DefaultScreen(display);
    // Clip the display to the root window; what lies outside has no pixels.
    int left = std::max(area.x, 0), top = std::max(area.y, 0);
    int right = std::min(area.x + area.width, DisplayWidth(display, screen));
    int bottom = std::min(area.y + area.height, DisplayHeight(display, screen));
    if (right <= left || bottom <= top) return fail("The display lies outside the screen.");
    unsigned width = right - left, height = bottom - top;

    XImage* image = shared_capture(left, top, width, height);
    bool shared = image != nullptr;
    if (!shared) {
      image = XGetImage(display, DefaultRootWindow(display), left, top, width, height, AllPlanes,
                        ZPixmap);
      if (connection_->take_error() || image == nullptr) {
        if (image) XDestroyImage(image);
        return fail("The screen could not be captured.");
      }
    }
    Image out = to_image(image);
    if (!shared) XDestroyImage(image);
    if (out.pixels.empty()) return fail("The screen's pixel format is not supported.");
    if (!left_out_.empty()) compose_out(out, left, top);
    return out;
  }

 private:
  Status ensure_connection() {
    if (connection_) return {};
    connection_ = TRY(Connection::open());
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_available_ = XShmQueryVersion(connection_->display(), &major, &minor, &pixmaps) == True;
    return {};
  }

  // The shared image of the right size, attached; nullptr when shared
  // memory does not work here.
  XImage* shared_capture(int x, int y, unsigned width, unsigned height) {
    if (!shm_available_) return nullptr;
    Display* display = connection_->display();
    if (!shm_image_ || shm_image_->width != static_cast<int>(width) ||
        shm_image_->height != static_cast<int>(height)) {
      release_shared_image();
      int screen = DefaultScreen(display);
      shm_image_ =
          XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                          ZPixmap, nullptr, &shm_info_, width, height);
      if (!shm_image_) return nullptr;
      shm_info_.shmid = shmget(
          IPC_PRIVATE, static_cast<std::size_t>(shm_image_->bytes_per_line) * shm_image_->height,
          IPC_CREAT | 0600);
      if (shm_info_.shmid < 0) {
        release_shared_image();
        shm_available_ = false;
        return nullptr;
      }
      shm_info_.shmaddr = shm_image_->data = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
      shm_info_.readOnly = False;
      bool attached = shm_info_.shmaddr != reinterpret_cast<char*>(-1) &&
                      XShmAttach(display, &shm_info_) && !connection_->take_error();
      // Marked for removal now: it goes away with the last detach, even
      // when this process ends abruptly.
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      if (!attached) {
        if (shm_info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_info_.shmaddr);
        shm_info_.shmaddr = nullptr;
        shm_image_->data = nullptr;
        XDestroyImage(shm_image_);
        shm_image_ = nullptr;
        shm_available_ = false;  // a remote server: XGetImage from now on
        return nullptr;
      }
      shm_attached_ = true;
    }
    if (!XShmGetImage(display, DefaultRootWindow(display), shm_image_, x, y, AllPlanes) ||
        connection_->take_error())
      return nullptr;
    return shm_image_;
  }

  void release_shared_image() {
    if (!shm_image_) return;
    if (shm_attached_) {
      XShmDetach(connection_->display(), &shm_info_);
      XSync(connection_->display(), False);
    }
    if (shm_info_.shmaddr) shmdt(shm_info_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
    shm_attached_ = false;
    shm_info_ = {};
  }

  // The child of the root window that holds `window` (its window manager
  // frame, or itself); 0 when it is gone.
  ::Window top_level_of(::Window window) {
    Display* display = connection_->display();
    ::Window root = DefaultRootWindow(display);
    for (int depth = 0; depth < 16 && window != 0; ++depth) {
      ::Window root_return = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == root) return window;
      window = parent;
    }
    return 0;
  }

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    Rect meet(const Rect& other) const {
      int left = std::max(x, other.x), top = std::max(y, other.y);
      int right = std::min(x + width, other.x + other.width);
      int bottom = std::min(y + height, other.y + other.height);
      return Rect{left, top, right - left, bottom - top};
    }
  };

  // Paints the areas of our own windows in `image` (whose top left is at
  // (left, top) on the root window) from the other windows, bottom to top,
  // over black.
  void compose_out(Image& image, int left, int top) {
    if (image.format != PixelFormat::kBgrx) return;
    Display* display = connection_->display();
    ::Window root = DefaultRootWindow(display);
    std::vector<::Window> ours;
    for (std::int64_t window : left_out_)
      if (::Window top_level = top_level_of(static_cast<::Window>(window)))
        ours.push_back(top_level);
    connection_->take_error();
    if (ours.empty()) return;

    ::Window root_return = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return;
    std::vector<::Window> stack(children, children + count);  // bottom to top
    if (children) XFree(children);

    auto bounds_of = [&](::Window window, XWindowAttributes& attributes) -> std::optional<Rect> {
      if (!XGetWindowAttributes(display, window, &attributes) ||
          attributes.map_state != IsViewable || attributes.c_class == InputOnly)
        return std::nullopt;
      return Rect{attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                  attributes.height + 2 * attributes.border_width};
    };
    const Rect captured{left, top, static_cast<int>(image.width), static_cast<int>(image.height)};
    for (::Window own : ours) {
      XWindowAttributes attributes;
      auto bounds = bounds_of(own, attributes);
      if (!bounds) continue;
      Rect hole = bounds->meet(captured);
      if (hole.empty()) continue;
      for (int row = 0; row < hole.height; ++row)
        std::memset(image.pixels.data() +
                        static_cast<std::size_t>(hole.y - top + row) * image.stride +
                        static_cast<std::size_t>(hole.x - left) * 4,
                    0, static_cast<std::size_t>(hole.width) * 4);
      for (::Window other : stack) {
        if (std::find(ours.begin(), ours.end(), other) != ours.end()) continue;
        XWindowAttributes other_attributes;
        auto other_bounds = bounds_of(other, other_attributes);
        if (!other_bounds) continue;
        Rect part = other_bounds->meet(hole);
        if (part.empty()) continue;
        paint_from(image, left, top, other, *other_bounds, part, other_attributes.depth);
      }
    }
    connection_->take_error();
  }

  // Copies `part` (root coordinates) of a redirected window's own contents
  // into the image; windows with an alpha channel are blended over it.
  void paint_from(Image& image, int left, int top, ::Window window, const Rect& bounds,
                  const Rect& part, int depth) {
    Display* display = connection_->display();
    Pixmap pixmap = XCompositeNameWindowPixmap(display, window);
    XSync(display, False);
    if (connection_->take_error() || pixmap == 0) return;
    XImage* pixels = XGetImage(display, pixmap, part.x - bounds.x, part.y - bounds.y, part.width,
                               part.height, AllPlanes, ZPixmap);
    bool failed = connection_->take_error();
    XFreePixmap(display, pixmap);
    if (failed || pixels == nullptr) {
      if (pixels) XDestroyImage(pixels);
      return;
    }
    const bool blend = depth == 32;
    if (pixels->bits_per_pixel == 32 && pixels->byte_order == LSBFirst) {
      for (int row = 0; row < part.height; ++row) {
        auto* from = reinterpret_cast<const std::uint8_t*>(pixels->data) +
                     static_cast<std::size_t>(row) * pixels->bytes_per_line;
        std::uint8_t* to = image.pixels.data() +
                           static_cast<std::size_t>(part.y - top + row) * image.stride +
                           static_cast<std::size_t>(part.x - left) * 4;
        if (!blend) {
          std::memcpy(to, from, static_cast<std::size_t>(part.width) * 4);
          continue;
        }
        // Premultiplied alpha: what shows through is scaled by 1 - alpha.
        for (int x = 0; x < part.width; ++x, from += 4, to += 4) {
          const unsigned alpha = from[3], rest = 255 - alpha;
          for (int c = 0; c < 3; ++c)
            to[c] = static_cast<std::uint8_t>(std::min(255u, from[c] + to[c] * rest / 255));
        }
      }
    }
    XDestroyImage(pixels);
  }

  static Image to_image(XImage* image) {
    Image out;
    out.width = image->width;
    out.height = image->height;
    if (image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
        image->blue_mask == 0xff && image->byte_order == LSBFirst) {
      // The common case: bytes blue, green, red, unused. Copied as they are.
      out.format = PixelFormat::kBgrx;
      out.stride = out.width * 4;
      out.pixels.resize(static_cast<std::size_t>(out.stride) * out.height);
      for (unsigned row = 0; row < out.height; ++row)
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(row) * out.stride,
                    image->data + static_cast<std::size_t>(row) * image->bytes_per_line,
                    out.stride);
      return out;
    }
    if (image->depth < 15) return Image{};
    // Any other true-colour layout, pixel by pixel.
    auto component = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
      if (mask == 0) return 0;
      int shift = __builtin_ctzl(mask);
      unsigned long max = mask >> shift;
      return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    out.format = PixelFormat::kRgba;
    out.stride = out.width * 4;
    out.pixels.resize(static_cast<std::size_t>(out.stride) * out.height);
    for (unsigned y = 0; y < out.height; ++y) {
      for (unsigned x = 0; x < out.width; ++x) {
        unsigned long pixel = XGetPixel(image, x, y);
        std::uint8_t* at = out.pixels.data() + static_cast<std::size_t>(y) * out.stride + x * 4;
        at[0] = component(pixel, image->red_mask);
        at[1] = component(pixel, image->green_mask);
        at[2] = component(pixel, image->blue_mask);
        at[3] = 255;
      }
    }
    return out;
  }

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  bool shm_available_ = false;
  XImage* shm_image_ = nullptr;
  XShmSegmentInfo shm_info_{};
  bool shm_attached_ = false;
  std::vector<std::int64_t> left_out_;
  bool redirected_ = false;
};

}  // namespace

std::shared_ptr<Screen> make_screen() { return std::make_shared<XScreen>(); }

}  // namespace platform::x11
