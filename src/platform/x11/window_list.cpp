// Top-level windows through EWMH: the window manager's stacking list, each
// window's title, process, class, type and opacity, the active window, and
// activation by a client message to the root window.
#include "platform/x11/connection.h"
#include "platform/x11/services.h"

// Xlib after our headers: its macros (Status, None, Bool) clash with them.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
// clang-format on

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

namespace platform::x11 {
namespace {

// Window layers in the sense of the rest of the system: 0 for ordinary
// windows, above for windows that float over them.
constexpr std::int64_t kLayerAbove = 3;
constexpr std::int64_t kLayerDock = 20;
constexpr std::int64_t kLayerPopup = 101;

std::string executable_name(std::int32_t pid) {
  if (pid <= 0) return "";
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return "";
  return target.filename().string();
}

// At most this much of a process's /proc files is read, and this many of
// its threads and children looked at.
constexpr std::size_t kMaxProcFile = 4096;
constexpr std::size_t kMaxTasks = 256;
constexpr std::size_t kMaxChildren = 64;

std::string proc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(kMaxProcFile, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

// A process's program: its executable's name, and beside an interpreter's
// the name of the script it runs (guake and terminator are Python
// scripts). Empty when the process cannot be read.
std::vector<std::string> program_of(std::int32_t pid) {
  std::vector<std::string> names;
  const std::string exe = executable_name(pid);
  if (exe.empty()) return names;
  names.push_back(exe);
  static constexpr std::string_view kInterpreters[] = {"python", "perl", "ruby", "node", "gjs"};
  if (std::none_of(std::begin(kInterpreters), std::end(kInterpreters),
                   [&](std::string_view each) { return exe.starts_with(each); }))
    return names;
  const std::string line = proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  // The first argument after the interpreter's own options.
  std::size_t at = line.find('\0');
  while (at != std::string::npos && at + 1 < line.size()) {
    std::string argument = line.substr(at + 1, line.find('\0', at + 1) - at - 1);
    at = line.find('\0', at + 1);
    if (argument.empty() || argument.starts_with("-")) continue;
    names.push_back(std::filesystem::path(argument).filename().string());
    break;
  }
  return names;
}

// The processes `pid` started that still run, as its threads list them.
std::vector<std::int32_t> children_of(std::int32_t pid) {
  std::vector<std::int32_t> children;
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  std::size_t seen = 0;
  for (; !error && tasks != std::filesystem::directory_iterator() && seen < kMaxTasks &&
         children.size() < kMaxChildren;
       tasks.increment(error), ++seen) {
    std::istringstream list(proc_file(tasks->path().string() + "/children"));
    std::int32_t child = 0;
    while (children.size() < kMaxChildren && list >> child)
      if (child > 0) children.push_back(child);
  }
  return children;
}

class XWindowList final : public WindowList {
 public:
  std::vector<OnScreen> on_screen() override {
    std::lock_guard lock(mutex_);
    if (!ensure_connection()) return {};
    std::vector<OnScreen> found;
    auto clients = window_list_property("_NET_CLIENT_LIST_STACKING");
    if (clients.empty()) clients = window_list_property("_NET_CLIENT_LIST");
    // The stacking list runs bottom to top; ours is front first.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      if (auto entry = describe(*it, Visibility::kOnScreenOnly)) found.push_back(std::move(*entry));
    }
    connection_->take_error();
    return found;
  }

  std::optional<OnScreen> active_window() override {
    std::lock_guard lock(mutex_);
    if (!ensure_connection()) return std::nullopt;
    auto active = window_list_property("_NET_ACTIVE_WINDOW");
    if (active.empty() || active.front() == 0) return std::nullopt;
    auto entry = describe(active.front(), Visibility::kAny);
    connection_->take_error();
    return entry;
  }

  std::string application_of(std::int32_t pid) override {
    {
      std::lock_guard lock(mutex_);
      if (ensure_connection()) {
        for (::Window window : window_list_property("_NET_CLIENT_LIST")) {
          if (cardinal(window, "_NET_WM_PID") != pid) continue;
          auto [instance, klass] = class_of(window);
          if (!klass.empty()) return klass;
        }
        connection_->take_error();
      }
    }
    return executable_name(pid);
  }

  std::optional<std::vector<std::string>> programs_in(const OnScreen& window) override {
    std::int32_t pid = window.number > 0 ? 0 : window.pid;
    if (window.number > 0) {
      std::lock_guard lock(mutex_);
      if (!ensure_connection()) return std::nullopt;
      const long found =
          client_process(connection_->display(), static_cast<::Window>(window.number));
      connection_->take_error();
      pid = found > 0 && found <= INT_MAX ? static_cast<std::int32_t>(found) : 0;
    }
    if (pid <= 0) return std::nullopt;
    std::vector<std::string> programs = program_of(pid);
    if (programs.empty()) return std::nullopt;
    for (std::int32_t child : children_of(pid))
      for (std::string& name : program_of(child)) programs.push_back(std::move(name));
    return programs;
  }

  KeyboardHolder keyboard_holder(GrabProbe probe) override {
    std::lock_guard lock(mutex_);
    if (!ensure_connection()) return {};
    Display* display = connection_->display();
    const ::Window root = DefaultRootWindow(display);
    KeyboardHolder holder;
    // An override-redirect window the window manager never lists (rofi's,
    // dmenu's panel) that has the input focus gets every key.
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus != 0 && focus != PointerRoot) {
      ::Window top = top_level(focus);
      XWindowAttributes attributes{};
      if (top != 0 && XGetWindowAttributes(display, top, &attributes) &&
          attributes.override_redirect && attributes.map_state == IsViewable) {
        holder.other = true;
        holder.window = describe(top, Visibility::kAny);
        if (holder.window) holder.window->layer = kLayerPopup;
        connection_->take_error();
        return holder;
      }
    }
    // A keyboard grab cannot be asked for, only tried, and a grab of ours,
    // even let go at once, makes the focused window lose and regain the
    // keyboard (GTK programs pass it on, browsers fire blur on the page).
    // Launchers that grab show a panel of their own, so with none on screen
    // nothing is tried.
    if (probe == GrabProbe::kLookOnly) {
      connection_->take_error();
      return holder;
    }
    const std::vector<OnScreen> panels = shown_panels();
    if (panels.empty()) {
      connection_->take_error();
      return holder;
    }
    const int grabbed =
        XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grabbed == GrabSuccess) {
      XUngrabKeyboard(display, CurrentTime);
      XSync(display, False);
      connection_->take_error();
      return holder;
    }
    if (grabbed == AlreadyGrabbed || grabbed == GrabFrozen) {
      holder.other = true;
      // The grabbing client's panel, when only one is shown; with a popup
      // beside it (a notification over rofi) which of them grabbed cannot
      // be told, and keys may go to either.
      if (panels.size() == 1) holder.window = panels.front();
    }
    connection_->take_error();
    return holder;
  }

  std::optional<OnScreen> keyboard_focus() override {
    std::lock_guard lock(mutex_);
    if (!ensure_connection()) return std::nullopt;
    Display* display = connection_->display();
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == 0 || focus == PointerRoot || focus == DefaultRootWindow(display))
      return std::nullopt;
    std::optional<OnScreen> entry;
    if (::Window holder = focus_owner(focus); holder != 0)
      entry = describe(holder, Visibility::kOnScreenOnly);
    connection_->take_error();
    return entry;
  }

  Status activate(std::int64_t window) override {
    std::lock_guard lock(mutex_);
    if (!ensure_connection()) return fail("There is no X display.");
    Display* display = connection_->display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<::Window>(window);
    event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: window managers always honour it
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    if (connection_->take_error()) return fail("That window could not be brought forward.");
    return {};
  }

  std::unique_ptr<Watch> watch_active(std::function<void()> changed) override {
    return watch_active_window(std::move(changed));
  }

 private:
  enum class Visibility { kOnScreenOnly, kAny };

  bool ensure_connection() {
    if (connection_) return true;
    auto opened = Connection::open();
    if (!opened) return false;
    connection_ = std::move(*opened);
    return true;
  }

  Atom atom(const char* name) { return XInternAtom(connection_->display(), name, False); }

  // The child of the root window that holds `window`; 0 when it is gone.
  ::Window top_level(::Window window) {
    Display* display = connection_->display();
    const ::Window root = DefaultRootWindow(display);
    for (int depth = 0; depth < 64 && window != 0; ++depth) {
      ::Window root_out = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, window, &root_out, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (window == root) return 0;
      if (parent == root) return window;
      window = parent;
    }
    return 0;
  }

  // The window a focus window belongs to: the managed client that holds it
  // (the window manager marks clients with WM_STATE; toolkits focus a child
  // of theirs), else an override-redirect top level that shows something.
  // 0 for the window manager's own windows and windows that are gone.
  ::Window focus_owner(::Window window) {
    Display* display = connection_->display();
    const ::Window root = DefaultRootWindow(display);
    const Atom state = atom("WM_STATE");
    for (int depth = 0; depth < 64 && window != 0 && window != root; ++depth) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      const bool client = XGetWindowProperty(display, window, state, 0, 0, False, AnyPropertyType,
                                             &type, &format, &items, &after, &data) == Success &&
                          type != 0;
      if (data) XFree(data);
      if (client) return window;
      ::Window root_out = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, window, &root_out, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == root) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window, &attributes) && attributes.override_redirect &&
                       shows_something(attributes)
                   ? window
                   : 0;
      }
      window = parent;
    }
    return 0;
  }

  // Whether a mapped window shows something on the screen: toolkits keep
  // tiny mapped helper windows off screen.
  bool shows_something(const XWindowAttributes& attributes) {
    Display* display = connection_->display();
    const int screen_width = DisplayWidth(display, DefaultScreen(display));
    const int screen_height = DisplayHeight(display, DefaultScreen(display));
    return attributes.map_state == IsViewable && attributes.width >= 2 && attributes.height >= 2 &&
           attributes.x + attributes.width > 0 && attributes.y + attributes.height > 0 &&
           attributes.x < screen_width && attributes.y < screen_height;
  }

  // The one rule for whether a window can take the keyboard. A window that
  // says it takes no input (WM_HINTS), or whose type never does (a
  // notification, a tooltip, a drag icon), cannot: dunst's notifications
  // are both. A menu or other popup of the client that owns the active
  // window gets keys only through its client, which has them anyway.
  bool can_take_keyboard(::Window window, std::int32_t pid, std::int32_t active_pid,
                         ::Window active) {
    Display* display = connection_->display();
    if (XWMHints* hints = XGetWMHints(display, window)) {
      const bool refuses = (hints->flags & InputHint) && !hints->input;
      XFree(hints);
      if (refuses) return false;
    }
    const std::vector<std::string> types = atom_names(window, "_NET_WM_WINDOW_TYPE");
    if (!types.empty() && (types.front() == "_NET_WM_WINDOW_TYPE_NOTIFICATION" ||
                           types.front() == "_NET_WM_WINDOW_TYPE_TOOLTIP" ||
                           types.front() == "_NET_WM_WINDOW_TYPE_DND"))
      return false;
    if (active == 0) return true;
    if (pid > 0 && pid == active_pid) return false;
    const std::vector<::Window> owner = window_list_property("WM_TRANSIENT_FOR", window);
    return owner.empty() || owner.front() != active;
  }

  // Other clients' override-redirect windows on screen that name their
  // application and could take the keyboard, topmost first: the panels of
  // launchers, and the popups (menus of other clients) that may sit beside
  // them.
  std::vector<OnScreen> shown_panels() {
    Display* display = connection_->display();
    const ::Window root = DefaultRootWindow(display);
    auto active_list = window_list_property("_NET_ACTIVE_WINDOW");
    const ::Window active = active_list.empty() ? 0 : active_list.front();
    const auto active_pid = active != 0 ? static_cast<std::int32_t>(std::clamp<long>(
                                              cardinal(active, "_NET_WM_PID"), 0, INT_MAX))
                                        : 0;
    ::Window root_out = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root_out, &parent, &children, &count)) return {};
    std::vector<::Window> stacking(children, children + count);  // bottom to top
    if (children) XFree(children);
    std::vector<OnScreen> panels;
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display, *it, &attributes)) continue;
      if (!attributes.override_redirect || !shows_something(attributes)) continue;
      auto entry = describe(*it, Visibility::kAny);
      if (!entry || entry->app_class.empty() || entry->pid == ::getpid()) continue;
      if (!can_take_keyboard(*it, entry->pid, active_pid, active)) continue;
      entry->layer = kLayerPopup;
      panels.push_back(std::move(*entry));
    }
    return panels;
  }

  std::vector<::Window> window_list_property(const char* name, ::Window on = 0) {
    Display* display = connection_->display();
    if (on == 0) on = DefaultRootWindow(display);
    std::vector<::Window> windows;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, on, atom(name), 0, 4096, False, XA_WINDOW, &type, &format,
                           &items, &after, &data) == Success &&
        data && format == 32) {
      auto* list = reinterpret_cast<unsigned long*>(data);
      windows.assign(list, list + items);
    }
    if (data) XFree(data);
    return windows;
  }

  long cardinal(::Window window, const char* name, long missing = 0) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long value = missing;
    if (XGetWindowProperty(connection_->display(), window, atom(name), 0, 1, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        data && format == 32 && items == 1)
      value = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return value;
  }

  std::vector<std::string> atom_names(::Window window, const char* name) {
    std::vector<std::string> names;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(connection_->display(), window, atom(name), 0, 64, False, XA_ATOM, &type,
                           &format, &items, &after, &data) == Success &&
        data && format == 32) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < items; ++i) {
        char* text = XGetAtomName(connection_->display(), atoms[i]);
        if (text) {
          names.emplace_back(text);
          XFree(text);
        }
      }
    }
    if (data) XFree(data);
    return names;
  }

  std::string title_of(::Window window) {
    Display* display = connection_->display();
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, atom("_NET_WM_NAME"), 0, 4096, False,
                           atom("UTF8_STRING"), &type, &format, &items, &after, &data) == Success &&
        data && format == 8)
      title.assign(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    if (!title.empty()) return title;
    XTextProperty property{};
    if (XGetWMName(display, window, &property) && property.value) {
      char** list = nullptr;
      int count = 0;
      if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list &&
          count > 0)
        title = list[0];
      if (list) XFreeStringList(list);
      XFree(property.value);
    }
    return title;
  }

  std::pair<std::string, std::string> class_of(::Window window) {
    XClassHint hint{};
    std::pair<std::string, std::string> names;
    if (XGetClassHint(connection_->display(), window, &hint)) {
      if (hint.res_name) names.first = hint.res_name;
      if (hint.res_class) names.second = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return names;
  }

  std::optional<OnScreen> describe(::Window window, Visibility visibility) {
    Display* display = connection_->display();
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    if (visibility == Visibility::kOnScreenOnly && attributes.map_state != IsViewable)
      return std::nullopt;
    std::int64_t layer = 0;
    for (const auto& type : atom_names(window, "_NET_WM_WINDOW_TYPE")) {
      if (type == "_NET_WM_WINDOW_TYPE_DESKTOP") {
        if (visibility == Visibility::kOnScreenOnly) return std::nullopt;  // desktop elements
      } else if (type == "_NET_WM_WINDOW_TYPE_DOCK") {
        layer = kLayerDock;
      } else if (type != "_NET_WM_WINDOW_TYPE_NORMAL" && type != "_NET_WM_WINDOW_TYPE_DIALOG" &&
                 type != "_NET_WM_WINDOW_TYPE_UTILITY" && type != "_NET_WM_WINDOW_TYPE_TOOLBAR") {
        layer = kLayerPopup;
      }
      break;  // the first type the window names is its preferred one
    }
    if (layer == 0) {
      for (const auto& state : atom_names(window, "_NET_WM_STATE"))
        if (state == "_NET_WM_STATE_ABOVE") layer = kLayerAbove;
    }
    OnScreen entry;
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    entry.x = x;
    entry.y = y;
    entry.width = attributes.width;
    entry.height = attributes.height;
    entry.number = static_cast<std::int64_t>(window);
    long pid = cardinal(window, "_NET_WM_PID");
    entry.pid = pid > 0 && pid <= INT_MAX ? static_cast<std::int32_t>(pid) : 0;
    std::tie(entry.app_instance, entry.app_class) = class_of(window);
    entry.owner = !entry.app_class.empty() ? entry.app_class : executable_name(entry.pid);
    entry.name = title_of(window);
    entry.layer = layer;
    long opacity = cardinal(window, "_NET_WM_WINDOW_OPACITY", -1);
    entry.alpha = opacity < 0
                      ? 1.0
                      : static_cast<double>(static_cast<unsigned long>(opacity) & 0xffffffffUL) /
                            0xffffffffUL;
    return entry;
  }

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<WindowList> make_window_list() { return std::make_shared<XWindowList>(); }

}  // namespace platform::x11
