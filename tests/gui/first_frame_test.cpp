// The first frames of each window as the X server shows them, read from a
// connection of the test's own from the moment the window maps: the welcome
// (up at start), the overlay, the settings, the Act control bar and the
// start-up notice each show their page, never a black panel, on openbox with
// and without a compositing manager, at scale 2 on a 3840x2160 screen, in a
// development build whose server is slow to answer, when the overlay is
// shaken back at once after it was put away, and for a page that paints
// late or never. With TARVIK_SHOTS set to a folder, the first frame that
// shows each window is written there as a PNG.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <csignal>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "../support/http_stub.h"
#include "account/notice.h"
#include "app/window_manager.h"
#include "sensing/mouse_hook.h"
#include "shell/gtk/testing.h"
#include "desktop_programs.h"
#include "scaled_run.h"
#include "shell/assets.h"
#include "shell/windows.h"
// Last: it brings Xlib, whose macros would clash with the headers above.
#include "program_fixture.h"

namespace {

// The desktop's colour behind our windows.
constexpr unsigned long kDesktop = 0x2080c0;
// A frame whose panel is black in more than this share of its pixels shows a
// black panel. (Nothing a page paints is pure black over so much.)
constexpr double kBlackShare = 0.05;
// A frame with this many rows of its panel black from side to side shows a
// black band, however thin beside the panel. (No page paints a whole row of
// its panel pure black.)
constexpr int kBlackRows = 2;
// How long the frames of a window are watched once it shows.
constexpr auto kWatchAfterShown = 1200ms;
// How long a window may take to show at all.
constexpr auto kShowLimit = 20s;

// One frame of a screen area, 0xRRGGBB per pixel.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// What was seen of one window from its map on.
struct FirstFrames {
  std::string label;
  bool shown = false;                       // some frame showed the window
  std::chrono::milliseconds shown_after{};  // from the map to that frame
  int frames = 0;                           // frames read while watching
  int black_frames = 0;                     // frames with a black panel or band
  int widest_band = 0;                      // the most black rows of one frame
  int black_at_map = 0;                     // of those, before any frame that was not
  int black_at_end = 0;                     // of those, after the last frame that was not
  double worst_black = 0;                   // the largest black share of one frame
  Picture first;                            // the first frame that showed it
  Picture worst;                            // the frame with the most black
};

// Writes a picture as a PNG file.
bool write_png(const Picture& picture, const std::string& path) {
  if (picture.pixels.empty()) return false;
  std::vector<guchar> rgb;
  rgb.reserve(picture.pixels.size() * 3);
  for (std::uint32_t pixel : picture.pixels) {
    rgb.push_back(static_cast<guchar>(pixel >> 16));
    rgb.push_back(static_cast<guchar>(pixel >> 8));
    rgb.push_back(static_cast<guchar>(pixel));
  }
  GdkPixbuf* image =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, picture.width,
                               picture.height, picture.width * 3, nullptr, nullptr);
  bool saved = gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(image);
  return saved;
}

// Watches, on its own X connection and thread, every top-level window of
// this process that maps: from its MapNotify it reads what the screen shows
// of the window, frame after frame, until the window has shown for
// kWatchAfterShown (or kShowLimit passed without it showing). Only a
// window's first map is watched, but for the windows named in `every_map`:
// each of their maps is watched until the window is unmapped again. Once
// found, a window's own maps and unmaps are heard on the window itself, so
// none is missed however late they are read (a window manager puts the
// window in a frame of its own at each map, and takes the frame away at each
// unmap).
class FrameWatcher {
 public:
  explicit FrameWatcher(int scale, std::set<std::string> every_map = {})
      : display_(XOpenDisplay(nullptr)), scale_(scale), every_map_(std::move(every_map)) {
    EXPECT_NE(display_, nullptr);
    if (!display_) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~FrameWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }

  // The frames of the `nth` map of the window `label` once it has been
  // watched; nothing if it did not map within `timeout`.
  std::optional<FirstFrames> frames_of(const std::string& label, std::size_t nth = 0,
                                       std::chrono::milliseconds timeout = 40s) {
    std::unique_lock lock(mutex_);
    auto watched = [&] {
      auto found = watched_.find(label);
      return found != watched_.end() && found->second.size() > nth;
    };
    if (!changed_.wait_for(lock, timeout, watched)) return std::nullopt;
    return watched_[label][nth];
  }

  // How many maps of the window `label` have begun to be watched.
  std::size_t maps_begun(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto found = watching_.find(label);
    return found == watching_.end() ? 0 : found->second.map + 1;
  }

  // Waits until a map of the window `label`, the `first` or a later one, has
  // been watched for `count` frames at the height `height` (device pixels)
  // with all of its panel shown (not cut back to a smaller one).
  bool seen_whole(const std::string& label, std::size_t first, int height, int count,
                  std::chrono::milliseconds timeout = 40s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      auto found = watching_.find(label);
      return found != watching_.end() && found->second.map >= first &&
             found->second.whole_frames[height] >= count;
    });
  }

 private:
  struct Client {
    Window id = 0;
    std::string role;
  };

  // The map of a window being watched: which one (from 0), and how many
  // frames were read at each of its heights with all of its panel shown.
  struct Watching {
    std::size_t map = 0;
    std::map<int, int> whole_frames;
  };

  void run() {
    std::set<std::string> seen;
    std::map<Window, std::string> known;  // our windows, heard on themselves
    while (!stop_) {
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != MapNotify) continue;
      std::optional<Client> client;
      if (auto mine = known.find(event.xmap.window); mine != known.end()) {
        // Heard on the window itself; the same map heard on its parent is
        // not another one.
        if (event.xmap.event != event.xmap.window) continue;
        client = Client{mine->first, mine->second};
      } else {
        client = ours(event.xmap.window, 2);
        // A frame around a window already known: its own map counts.
        if (!client || known.contains(client->id)) continue;
        known.emplace(client->id, client->role);
        XSelectInput(display_, client->id, StructureNotifyMask);
      }
      bool every = every_map_.contains(client->role);
      if (!every && !seen.insert(client->role).second) continue;
      {
        std::lock_guard lock(mutex_);
        watching_[client->role] = Watching{.map = watched_[client->role].size(), .whole_frames = {}};
      }
      FirstFrames frames = watch(*client, every);
      std::lock_guard lock(mutex_);
      watched_[client->role].push_back(std::move(frames));
      changed_.notify_all();
    }
  }

  // Whether the window has been unmapped since (heard on itself), or is not
  // mapped now. (Mapped in a frame not mapped yet, it is not unmapped: the
  // window manager maps its frame next.)
  bool unmapped(Window window) {
    XEvent event;
    if (XCheckTypedWindowEvent(display_, window, UnmapNotify, &event)) return true;
    XWindowAttributes attributes;
    return !XGetWindowAttributes(display_, window, &attributes) ||
           attributes.map_state == IsUnmapped;
  }

  // Whether the window's shape shows all of its panel: its bounding shape
  // reaches the panel's bottom.
  bool whole_panel_shown(const std::string& label, Window window, int height) {
    Bool bounding = False, clip = False;
    int x, y, clip_x, clip_y;
    unsigned width, shaped_height, clip_width, clip_height;
    if (!XShapeQueryExtents(display_, window, &bounding, &x, &y, &width, &shaped_height, &clip,
                            &clip_x, &clip_y, &clip_width, &clip_height))
      return false;
    if (!bounding) return true;
    shell::PanelShape panel = shell::panel_of(label).value_or(shell::PanelShape{});
    return shaped_height > 0 &&
           y + static_cast<int>(shaped_height) >=
               height - static_cast<int>(panel.bottom * scale_) - 1;
  }

  // The window of this process under `window` (itself, or a child of a
  // window manager's frame), with its role.
  std::optional<Client> ours(Window window, int depth) {
    if (property(window, "_NET_WM_PID", XA_CARDINAL) == std::to_string(::getpid())) {
      std::string role = property(window, "WM_WINDOW_ROLE", XA_STRING);
      if (!role.empty()) return Client{window, role};
    }
    if (depth == 0) return std::nullopt;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Client> found;
    for (unsigned i = 0; i < count && !found; ++i) found = ours(children[i], depth - 1);
    if (children) XFree(children);
    return found;
  }

  // A text property, or a cardinal as decimal text.
  std::string property(Window window, const char* name, Atom kind) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 256, False,
                           kind, &type, &format, &items, &after, &data) == Success &&
        data && items > 0)
      value = kind == XA_CARDINAL ? std::to_string(*reinterpret_cast<long*>(data))
                                  : std::string(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    return value;
  }

  // What the screen shows of `window` now, clipped to the screen.
  std::optional<Picture> read(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    int screen_width = DisplayWidth(display_, DefaultScreen(display_));
    int screen_height = DisplayHeight(display_, DefaultScreen(display_));
    int left = std::max(0, x), top = std::max(0, y);
    int right = std::min(screen_width, x + attributes.width);
    int bottom = std::min(screen_height, y + attributes.height);
    if (right <= left || bottom <= top) return std::nullopt;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), left, top, right - left,
                              bottom - top, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    Picture picture{.width = right - left, .height = bottom - top, .pixels = {}};
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    for (int row = 0; row < picture.height; ++row)
      for (int column = 0; column < picture.width; ++column)
        picture.pixels[static_cast<std::size_t>(row) * picture.width + column] =
            static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xffffff);
    XDestroyImage(image);
    return picture;
  }

  // The part of a window's picture its page covers with its panel, away
  // from the rounded corners: left, top, right, bottom.
  std::array<int, 4> panel_area(const std::string& label, const Picture& picture) const {
    shell::PanelShape panel =
        shell::panel_of(label).value_or(shell::PanelShape{.corner_radius = 14});
    auto device = [&](double points) { return static_cast<int>(points * scale_); };
    int radius = device(panel.corner_radius);
    return {device(panel.left) + radius, device(panel.top) + radius,
            picture.width - device(panel.right) - radius,
            picture.height - device(panel.bottom) - radius};
  }

  // How many rows of the window, the panel's margins included (where the
  // desktop shows), are black from side to side (between the panel's
  // rounded corners' columns).
  int black_rows(const std::string& label, const Picture& picture) const {
    shell::PanelShape panel =
        shell::panel_of(label).value_or(shell::PanelShape{.corner_radius = 14});
    auto device = [&](double points) { return static_cast<int>(points * scale_); };
    int radius = device(panel.corner_radius);
    int left = device(panel.left) + radius, right = picture.width - device(panel.right) - radius;
    if (right <= left) return 0;
    int rows = 0;
    for (int y = 0; y < picture.height; ++y) {
      bool black = true;
      for (int x = left; x < right && black; x += 2) black = picture.at(x, y) == 0;
      if (black) ++rows;
    }
    return rows;
  }

  FirstFrames watch(const Client& client, bool until_unmapped) {
    FirstFrames frames;
    frames.label = client.role;
    auto mapped = std::chrono::steady_clock::now();
    std::optional<Picture> before;
    std::optional<std::chrono::steady_clock::time_point> shown_at;
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      if (until_unmapped ? unmapped(client.id) || now - mapped > kShowLimit
                         : shown_at ? now - *shown_at > kWatchAfterShown
                                    : now - mapped > kShowLimit)
        break;
      auto picture = read(client.id);
      if (!picture) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      ++frames.frames;
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, client.id, &attributes) &&
          whole_panel_shown(client.role, client.id, attributes.height)) {
        std::lock_guard lock(mutex_);
        ++watching_[client.role].whole_frames[attributes.height];
        changed_.notify_all();
      }
      auto [left, top, right, bottom] = panel_area(client.role, *picture);
      long black = 0, changed = 0, counted = 0;
      for (int y = top; y < bottom; y += 2)
        for (int x = left; x < right; x += 2) {
          ++counted;
          std::uint32_t pixel = picture->at(x, y);
          if (pixel == 0) ++black;
          if (before && before->width == picture->width && before->height == picture->height &&
              before->at(x, y) != pixel)
            ++changed;
        }
      if (counted == 0) break;
      double black_share = double(black) / counted;
      int band = black_rows(client.role, *picture);
      frames.widest_band = std::max(frames.widest_band, band);
      if (black_share > kBlackShare || band >= kBlackRows) {
        ++frames.black_frames;
        ++frames.black_at_end;
        if (frames.black_frames == frames.frames) ++frames.black_at_map;
      } else {
        frames.black_at_end = 0;
      }
      if (black_share > frames.worst_black || (band >= kBlackRows && band == frames.widest_band) ||
          frames.worst.pixels.empty()) {
        frames.worst_black = std::max(frames.worst_black, black_share);
        frames.worst = *picture;
      }
      // The window shows once most of its panel differs from what the
      // screen showed there when it mapped (or at once when that was black).
      if (!before) {
        before = *picture;
        if (black_share <= kBlackShare) continue;
      }
      if (!shown_at && (black_share > kBlackShare || double(changed) / counted > 0.5)) {
        shown_at = now;
        frames.shown = true;
        frames.shown_after = std::chrono::duration_cast<std::chrono::milliseconds>(now - mapped);
        frames.first = *picture;
      }
    }
    return frames;
  }

  Display* display_;
  const int scale_;
  const std::set<std::string> every_map_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<FirstFrames>> watched_;
  std::map<std::string, Watching> watching_;
};

enum class Compositor { kNone, kRunning };

class FirstFramesTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    paint_desktop(kDesktop);
  }

  // Checks the first frames of the window `label` and keeps the first one
  // that showed it (in TARVIK_SHOTS when set; the worst frame of a failure
  // goes to /tmp).
  void expect_no_black_panel(FrameWatcher& watcher, const std::string& label,
                             const std::string& desk, std::size_t nth = 0) {
    auto frames = watcher.frames_of(label, nth);
    ASSERT_TRUE(frames) << label << " never mapped";
    EXPECT_TRUE(frames->shown) << label << " never showed in " << kShowLimit.count() << " s";
    EXPECT_EQ(frames->black_frames, 0)
        << label << " (map " << nth + 1 << "): " << frames->black_frames << " of " << frames->frames
        << " frames show a black panel or band (worst " << frames->worst_black * 100
        << " % black, widest band " << frames->widest_band << " rows, in "
        << keep(frames->worst, "/tmp/tarvik-black-" + label + "-" + desk + ".png") << ")";
    if (const char* folder = std::getenv("TARVIK_SHOTS"))
      keep(frames->first, std::string(folder) + "/first-frame-" + label + "-" + desk + ".png");
    std::printf(
        "[ frames   ] %s (map %zu): shown %lld ms after it mapped, %d frames read, %d black, "
        "worst %.1f %% black\n",
        label.c_str(), nth + 1, static_cast<long long>(frames->shown_after.count()),
        frames->frames, frames->black_frames, frames->worst_black * 100);
  }

  // A development build loads its pages from the development server, here a
  // stand-in that serves the same front end but takes `pause` over the page:
  // the welcome, shown at start, waits for it rather than showing black.
  void check_welcome_served_after(std::chrono::milliseconds pause, const std::string& desk) {
    shell::ShellContext embedded = shell::build_shell_context();
    support::HttpStub server;
    server.otherwise([&](const support::StubRequest& request, support::StubWriter& reply) {
      if (request.path() == "/index.html" || request.path() == "/") reply.pause(pause);
      auto served =
          shell::serve(embedded.assets, embedded.config.security.page_policy, request.path());
      if (!served) {
        reply.reply(404, "not here");
        return;
      }
      reply.reply(200, served->bytes, {{"Content-Type", served->content_type}});
    });
    shell::ShellContext context = shell::build_shell_context();
    context.config.load_from_development_server = true;
    context.config.development_url = server.url("/");
    FrameWatcher watcher(1);
    run_program(std::move(context),
                [&](GtkApp&) { expect_no_black_panel(watcher, "welcome", desk); });
  }

  static std::string keep(const Picture& picture, const std::string& path) {
    return write_png(picture, path) ? path : "no picture";
  }
};

int scale_factor() { return scaled_run() ? 2 : 1; }

// Whether a compositing manager owns the screen's selection.
bool compositor_runs() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool owned = XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != 0;
  XCloseDisplay(display);
  return owned;
}

class EveryWindow : public FirstFramesTest {
 protected:
  void check_every_window(Compositor compositor) {
    std::optional<base::process::Child> openbox = quiet("openbox", {"--replace"});
    ASSERT_TRUE(openbox);
    ASSERT_TRUE(eventually(window_manager_running));
    std::optional<base::process::Child> manager;
    if (compositor == Compositor::kRunning) {
      manager = quiet("xcompmgr");
      ASSERT_TRUE(manager);
      ASSERT_TRUE(eventually(compositor_runs));
    }
    // (Openbox clears the desktop when it starts.)
    paint_desktop(kDesktop);
    std::string desk = std::string(compositor == Compositor::kRunning ? "compositor" : "plain") +
                       (scaled_run() ? "-scale2" : "");
    const int scale = scale_factor();
    FrameWatcher watcher(scale);
    run_program(shell::build_shell_context(), [&](GtkApp& app) {
      expect_no_black_panel(watcher, "welcome", desk);
      // Beside the pointer at the left, clear of the windows that follow: a
      // window's first frames are read where nothing else comes or goes.
      app::window_manager::show_overlay(app, 100 * scale, 700 * scale);
      expect_no_black_panel(watcher, "overlay", desk);
      shell::on_main(app, [&] {
        auto settings = app.window("settings");
        (void)settings->center();
        (void)settings->show();
        return 0;
      });
      expect_no_black_panel(watcher, "settings", desk);
      open_control_bar(app, 670, 760, 300);
      expect_no_black_panel(watcher, "controlbar", desk);
      notice::show(app, 5s);
      expect_no_black_panel(watcher, "toast", desk);
    });
    manager.reset();
    openbox.reset();
    eventually([] { return !window_manager_running(); }, 3s);
  }
};

TEST_F(EveryWindow, ShowsItsPageFirstNeverABlackPanelWithoutACompositor) {
  check_every_window(Compositor::kNone);
}

TEST_F(EveryWindow, ShowsItsPageFirstNeverABlackPanelWithACompositor) {
  check_every_window(Compositor::kRunning);
}

TEST_F(EveryWindow, ShowsItsPageFirstNeverABlackPanelAtScaleTwoOnA3840x2160Screen) {
  if (!scaled_run()) {
    EXPECT_TRUE(passes_at_twice_the_scale(ScaledScreen::kUltraHd));
    return;
  }
  check_every_window(Compositor::kNone);
}

// Every shake shows the overlay at its resting height, and its page then
// asks for the height of what the shake brought (the quick actions): on a
// desk without a compositing manager the window grows while the page has not
// yet painted the taller panel, and what shows of it, from each map on, is
// the page's panel or the desktop, never black. Three shakes, the overlay
// put away in between as the user does.
class ShakenOverlay : public FirstFramesTest {
 protected:
  void check_shakes() {
    std::optional<base::process::Child> openbox = quiet("openbox", {"--replace"});
    ASSERT_TRUE(openbox);
    ASSERT_TRUE(eventually(window_manager_running));
    paint_desktop(kDesktop);
    ASSERT_FALSE(compositor_runs());
    const int scale = scale_factor();
    std::string desk = scaled_run() ? "shake-scale2" : "shake";
    FrameWatcher watcher(scale, {"overlay"});
    run_program(shell::build_shell_context(), [&](GtkApp& app) {
      std::atomic<std::uint64_t> counter{0};
      auto height = [&] {
        auto overlay = app.window("overlay");
        if (!overlay) return 0;
        auto size = overlay->outer_size();
        return size ? static_cast<int>(size->height) : 0;
      };
      // The welcome, shown at start, watched through first, so that the
      // watcher is free for the overlay's maps; and the overlay's page
      // listens before the first shake (it loads slowly on a loaded machine).
      watcher.frames_of("welcome");
      ASSERT_TRUE(eventually(
          [&] {
            auto ready = shell::gtk::testing::evaluate(
                app, "overlay", "document.querySelector('[aria-label=\"Message\"]') !== null");
            return ready && *ready == "true";
          },
          60s));
      constexpr int kShakes = 3;
      for (int shake = 0; shake < kShakes; ++shake) {
        const std::size_t first_map = watcher.maps_begun("overlay");
        std::uint64_t generation = ++counter;
        mouse_hook::shake_action(app, 100 * scale, 600 * scale, 350, generation, counter,
                                 [] { return true; });
        // Grown to hold the shake's quick actions, and seen whole at that
        // height for a while by the watcher of this map.
        EXPECT_TRUE(eventually([&] { return height() == 190 * scale; }, 20s))
            << "the overlay did not grow after shake " << shake + 1 << " (" << height() << ")";
        ASSERT_TRUE(watcher.seen_whole("overlay", first_map, 190 * scale, 10))
            << "shake " << shake + 1 << " never showed the grown overlay whole";
        app::window_manager::hide_overlay(app);
        // Every map of this shake, read to its unmap: from the map on, the
        // first shake's (whose page paints for the first time meanwhile)
        // as every other's, never black.
        const std::size_t maps = watcher.maps_begun("overlay");
        ASSERT_GT(maps, first_map) << "shake " << shake + 1 << " never mapped the overlay";
        for (std::size_t map = first_map; map < maps; ++map) {
          auto frames = watcher.frames_of("overlay", map);
          ASSERT_TRUE(frames) << "map " << map + 1 << " of the overlay was never unmapped";
          // Never black: not while it grows, nor as it goes (the frames
          // after its last drawn one, once the hide was asked, are named
          // apart in the failure).
          EXPECT_EQ(frames->black_frames, 0)
              << "shake " << shake + 1 << ": " << frames->black_at_end << " of them as it went; worst "
              << frames->worst_black * 100
              << " % black, in "
              << keep(frames->worst, "/tmp/tarvik-black-overlay-" + desk + "-" +
                                         std::to_string(map + 1) + ".png");
          std::printf("[ frames   ] shake %d, map %zu: %d frames read, %d black at the map, "
                      "%d black after, %d of them as it went, worst %.1f %% black, widest band "
                      "%d rows\n",
                      shake + 1, map + 1, frames->frames, frames->black_at_map,
                      frames->black_frames - frames->black_at_map, frames->black_at_end,
                      frames->worst_black * 100, frames->widest_band);
        }
        // Put away as the user does, and the keyboard has gone back to the
        // welcome, as the window manager hands it when the overlay goes: a
        // hand-over that came late would take the keyboard from the next
        // shake's overlay, whose page then puts it away.
        EXPECT_TRUE(eventually([&] {
          auto overlay = shell::gtk::testing::evaluate(app, "overlay", "document.hasFocus()");
          auto welcome = shell::gtk::testing::evaluate(app, "welcome", "document.hasFocus()");
          return overlay && *overlay == "false" && welcome && *welcome == "true";
        }));
      }
    });
    openbox.reset();
    eventually([] { return !window_manager_running(); }, 3s);
  }
};

TEST_F(ShakenOverlay, GrowsWithoutABlackBandOnADeskWithoutACompositor) { check_shakes(); }

// The user puts the overlay away and shakes it back at once, often before
// the hide has run its course (the window cut back to its resting height,
// its page not yet told, the window manager still taking the frame down):
// each map of each quick re-shake shows the page's panel or the desktop,
// never black.
class QuicklyReshakenOverlay : public FirstFramesTest {
 protected:
  void check_quick_reshakes() {
    std::optional<base::process::Child> openbox = quiet("openbox", {"--replace"});
    ASSERT_TRUE(openbox);
    ASSERT_TRUE(eventually(window_manager_running));
    paint_desktop(kDesktop);
    ASSERT_FALSE(compositor_runs());
    const int scale = scale_factor();
    std::string desk = scaled_run() ? "reshake-scale2" : "reshake";
    FrameWatcher watcher(scale, {"overlay"});
    std::size_t maps = 0;
    run_program(shell::build_shell_context(), [&](GtkApp& app) {
      std::atomic<std::uint64_t> counter{0};
      auto shown_whole = [&](std::size_t first_map) {
        return watcher.seen_whole("overlay", first_map, 190 * scale, 3, 20s);
      };
      watcher.frames_of("welcome");
      ASSERT_TRUE(eventually(
          [&] {
            auto ready = shell::gtk::testing::evaluate(
                app, "overlay", "document.querySelector('[aria-label=\"Message\"]') !== null");
            return ready && *ready == "true";
          },
          60s));
      // Pauses between the hide and the next shake, all within the hide's
      // own time: the window manager and the page are still at it.
      constexpr int kPausesMs[] = {40, 120, 300, 80, 200};
      constexpr int kShakes = 10;
      for (int shake = 0; shake < kShakes; ++shake) {
        const std::size_t first_map = watcher.maps_begun("overlay");
        std::uint64_t generation = ++counter;
        mouse_hook::shake_action(app, 100 * scale, 600 * scale, 350, generation, counter,
                                 [] { return true; });
        // Shown grown, the page's quick actions in; a shake whose overlay
        // lost the keyboard to the window manager's late hand-over puts
        // itself away, and is counted all the same.
        (void)shown_whole(first_map);
        // Put away with Escape, as the user does, when it has the keyboard.
        auto focused = shell::gtk::testing::evaluate(app, "overlay", "document.hasFocus()");
        if (focused && *focused == "true")
          output_of("xdotool key Escape");
        else
          app::window_manager::hide_overlay(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(kPausesMs[shake % std::size(kPausesMs)]));
      }
      app::window_manager::hide_overlay(app);
      maps = watcher.maps_begun("overlay");
      for (std::size_t map = 0; map < maps; ++map) {
        auto frames = watcher.frames_of("overlay", map);
        ASSERT_TRUE(frames) << "map " << map + 1 << " of the overlay was never unmapped";
        EXPECT_EQ(frames->black_frames, 0)
            << "map " << map + 1 << ": " << frames->black_frames << " of " << frames->frames
            << " frames black, " << frames->black_at_map << " at the map, "
            << frames->black_at_end << " as it went; worst " << frames->worst_black * 100
            << " % black, in "
            << keep(frames->worst, "/tmp/tarvik-black-overlay-" + desk + "-" +
                                       std::to_string(map + 1) + ".png");
        std::printf("[ frames   ] map %zu: %d frames read, %d black (%d at the map, %d as it went), "
                    "worst %.1f %% black, widest band %d rows\n",
                    map + 1, frames->frames, frames->black_frames, frames->black_at_map,
                    frames->black_at_end, frames->worst_black * 100, frames->widest_band);
      }
    });
    EXPECT_GE(maps, 10u) << "every shake maps the overlay";
    openbox.reset();
    eventually([] { return !window_manager_running(); }, 3s);
  }
};

TEST_F(QuicklyReshakenOverlay, ShowsNoBlackOnADeskWithoutACompositor) { check_quick_reshakes(); }

TEST_F(QuicklyReshakenOverlay, ShowsNoBlackAtScaleTwo) {
  if (!scaled_run()) {
    EXPECT_TRUE(passes_at_twice_the_scale());
    return;
  }
  check_quick_reshakes();
}

TEST_F(ShakenOverlay, GrowsWithoutABlackBandAtScaleTwo) {
  if (!scaled_run()) {
    EXPECT_TRUE(passes_at_twice_the_scale());
    return;
  }
  check_shakes();
}

// A window manager frames the overlay and shapes its frame as the overlay,
// in its own time; here it is held still (as a loaded machine holds it back)
// while the overlay is put away: what shows where the overlay was is the
// desktop, not the frame's black background.
TEST_F(FirstFramesTest, APutAwayOverlayShowsTheDesktopWhileTheWindowManagerLagsBehind) {
  std::optional<base::process::Child> openbox = quiet("openbox", {"--replace"});
  ASSERT_TRUE(openbox);
  ASSERT_TRUE(eventually(window_manager_running));
  paint_desktop(kDesktop);
  ASSERT_FALSE(compositor_runs());
  const int scale = scale_factor();
  FrameWatcher watcher(scale);
  run_program(shell::build_shell_context(), [&](GtkApp& app) {
    watcher.frames_of("welcome");
    app::window_manager::show_overlay(app, 100 * scale, 700 * scale);
    auto shown = watcher.frames_of("overlay");
    ASSERT_TRUE(shown && shown->shown);
    auto overlay = app.window("overlay");
    ASSERT_TRUE(overlay);
    auto place = overlay->outer_position();
    auto size = overlay->outer_size();
    ASSERT_TRUE(place && size);
    ::kill(openbox->pid(), SIGSTOP);
    app::window_manager::hide_overlay(app);
    // The middle of the panel, away from its margin and corners.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    int width = static_cast<int>(size->width) / 2, height = static_cast<int>(size->height) / 2;
    auto desktop_shows = [&] {
      XImage* image = XGetImage(display, DefaultRootWindow(display), place->x + width / 2,
                                place->y + height / 2, width, height, AllPlanes, ZPixmap);
      if (!image) return false;
      bool desktop = true;
      for (int y = 0; y < height && desktop; y += 2)
        for (int x = 0; x < width && desktop; x += 2)
          desktop = (XGetPixel(image, x, y) & 0xffffff) == kDesktop;
      XDestroyImage(image);
      return desktop;
    };
    EXPECT_TRUE(eventually(desktop_shows, 5s)) << "the overlay's place stayed covered";
    XCloseDisplay(display);
    ::kill(openbox->pid(), SIGCONT);
  });
  ::kill(openbox->pid(), SIGCONT);
  openbox.reset();
  eventually([] { return !window_manager_running(); }, 3s);
}

TEST_F(FirstFramesTest, ADevelopmentBuildsWelcomeShowsItsPageNotBlackWhileThePageLoads) {
  check_welcome_served_after(1500ms, "development");
}

// The same page kept back past the window's wait for its first paint (ten
// seconds, as a loaded machine keeps a page back): the welcome shows nothing
// until its page has painted, and then its page, never an unpainted panel.
TEST_F(FirstFramesTest, AWelcomeWhosePageComesPastTheWaitShowsNothingUnpaintedMeanwhile) {
  check_welcome_served_after(11500ms, "development-late");
}

// A page that paints nothing to see (the probe page draws nothing) keeps its
// transparent window cut to nothing, also long past the wait and when it was
// shown twice and hidden in between: without a compositing manager, what it
// has not painted would show black. Once the page paints, the window shows
// it.
class UnpaintedPage : public GtkAppTest {};

TEST_F(UnpaintedPage, ItsWindowShowsNothingUntilItsPagePaintsThenWhatItPainted) {
  run_checks([&] {
    wait_until_pages_ready();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XServer x;
    auto bounding = [&](Window window) {
      int count = 0, ordering = 0;
      XRectangle* rectangles =
          XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
      if (rectangles) XFree(rectangles);
      return count;
    };
    // Shown, hidden and shown again at once, as a user may.
    shell::on_main(*app_, [&] {
      auto welcome = app_->window("welcome");
      (void)welcome->show();
      (void)welcome->hide();
      (void)welcome->show();
      return welcome->show();
    });
    std::optional<XWindowFacts> welcome;
    ASSERT_TRUE(eventually([&] {
      welcome = x.find("welcome");
      return welcome && welcome->mapped;
    }));
    EXPECT_EQ(bounding(welcome->id), 0) << "shown before its page painted";
    // Past the wait for its first paint (ten seconds), and the asking after it.
    auto until = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < until && bounding(welcome->id) == 0)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bounding(welcome->id), 0) << "shown unpainted once the wait was over";
    auto painted = shell::gtk::testing::evaluate(
        *app_, "welcome", "document.body.textContent = 'Painted at last'; 1");
    EXPECT_TRUE(painted) << painted.error();
    EXPECT_TRUE(eventually([&] { return bounding(welcome->id) > 0; }, 20s))
        << "still cut to nothing once its page painted";
    XCloseDisplay(display);
  });
}

}  // namespace
