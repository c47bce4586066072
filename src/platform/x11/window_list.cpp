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
#include <X11/extensions/XRes.h>
#undef Status
// clang-format on

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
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

// Processes looked at under a window, how many generations down, and open
// files looked at among them all.
constexpr std::size_t kMaxProcesses = 64;
constexpr int kMaxGenerations = 4;
constexpr std::size_t kMaxOpenFiles = 16384;

// Whether the process holds the master side of a pseudo-terminal: an open
// /dev/ptmx (or its devpts twin). Counts each open file looked at against
// `budget`; a process of another user cannot be read and holds none as far
// as we can tell.
bool holds_pseudo_terminal(std::int32_t pid, std::size_t& budget) {
  DIR* files = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!files) return false;
  bool held = false;
  while (!held && budget > 0) {
    const dirent* entry = ::readdir(files);
    if (!entry) break;
    if (entry->d_name[0] == '.') continue;
    --budget;
    char target[32];
    const ssize_t length = ::readlinkat(::dirfd(files), entry->d_name, target, sizeof target);
    const std::string_view named(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    held = named == "/dev/ptmx" || named == "/dev/pts/ptmx";
  }
  ::closedir(files);
  return held;
}

std::vector<std::string> atom_names_of(Display* display, ::Window window, const char* name) {
  std::vector<std::string> names;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, XA_ATOM,
                         &type, &format, &items, &after, &data) == Success &&
      data && format == 32) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < items; ++i) {
      char* text = XGetAtomName(display, atoms[i]);
      if (text) {
        names.emplace_back(text);
        XFree(text);
      }
    }
  }
  if (data) XFree(data);
  return names;
}

// The one rule for whether a window, by what it says of itself, could take
// the keyboard. One that says it takes no input (WM_HINTS) cannot, nor one
// whose type never does: a notification, a tooltip, a drag icon (dunst's
// notifications are both), a bar or panel (a DOCK: polybar) and the desktop
// with its widgets (a DESKTOP).
bool says_it_takes_keys(Display* display, ::Window window) {
  if (XWMHints* hints = XGetWMHints(display, window)) {
    const bool refuses = (hints->flags & InputHint) && !hints->input;
    XFree(hints);
    if (refuses) return false;
  }
  static constexpr std::string_view kKeyless[] = {
      "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_DND",
      "_NET_WM_WINDOW_TYPE_DOCK",         "_NET_WM_WINDOW_TYPE_DESKTOP",
  };
  // The first type the window names is its preferred one.
  const std::vector<std::string> types = atom_names_of(display, window, "_NET_WM_WINDOW_TYPE");
  return types.empty() ||
         std::find(std::begin(kKeyless), std::end(kKeyless), types.front()) == std::end(kKeyless);
}

// How long the windows that could take the keyboard must have stayed as
// they are before a probe's answer is kept: a launcher may map its panel a
// moment before it grabs.
constexpr auto kSettled = std::chrono::milliseconds(500);

// Changes of the windows on the root window (mapped, unmapped, restacked),
// each window's last one kept, so that a keyboard probe's answer can stand
// while the windows it was tried beside stay as they were. The X server
// tells of them (SubstructureNotify on the root window) on a connection of
// its own, read by a thread of its own, from the first keyboard probe to
// the end of the window list.
class WindowChanges {
 public:
  using Clock = std::chrono::steady_clock;

  static std::unique_ptr<WindowChanges> start() {
    auto connection = Connection::open();
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (!connection || wake < 0) {
      if (wake >= 0) ::close(wake);
      return nullptr;
    }
    Display* display = (*connection)->display();
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    return std::unique_ptr<WindowChanges>(new WindowChanges(std::move(*connection), wake));
  }

  ~WindowChanges() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
  }

  // Whether the watch still follows the server.
  bool following() const {
    std::lock_guard lock(mutex_);
    return !ended_;
  }
  // A mark of the changes seen so far.
  std::uint64_t mark() const {
    std::lock_guard lock(mutex_);
    return serial_;
  }
  // Whether none of `windows` changed after `mark`.
  bool unchanged_since(const std::vector<std::int64_t>& windows, std::uint64_t mark) const {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    return std::all_of(windows.begin(), windows.end(),
                       [&](std::int64_t window) { return last_of(window).serial <= mark; });
  }
  // Whether each of `windows` has stayed as it is since `quiet` before now
  // (the watch's start counts as a change of every window: what came
  // before it is unknown).
  bool settled(const std::vector<std::int64_t>& windows, Clock::duration quiet) const {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    return std::all_of(windows.begin(), windows.end(),
                       [&](std::int64_t window) { return now - last_of(window).at >= quiet; });
  }

 private:
  struct Change {
    std::uint64_t serial = 0;
    Clock::time_point at{};
    ::Window above = 0;  // the window it was last stacked above
  };

  WindowChanges(std::unique_ptr<Connection> connection, int wake)
      : connection_(std::move(connection)), wake_(wake) {
    forget_all();
    thread_ = std::thread([this] { run(); });
  }

  // Called with the mutex held.
  Change last_of(std::int64_t window) const {
    auto found = changes_.find(static_cast<::Window>(window));
    return found != changes_.end() ? found->second : everything_;
  }
  void forget_all() {
    changes_.clear();
    everything_ = Change{.serial = ++serial_, .at = Clock::now()};
  }
  void changed(::Window window) {
    Change& change = changes_[window];
    change.serial = ++serial_;
    change.at = Clock::now();
  }

  void handle(const XEvent& event) {
    std::lock_guard lock(mutex_);
    switch (event.type) {
      case MapNotify:
        changed(event.xmap.window);
        break;
      case UnmapNotify:
        changed(event.xunmap.window);
        break;
      case CirculateNotify:
        changed(event.xcirculate.window);
        break;
      // A window gone, or no longer on the root window, is no longer among
      // those a probe was tried beside: forgetting it changes nothing.
      case DestroyNotify:
        changes_.erase(event.xdestroywindow.window);
        break;
      case ReparentNotify:
        if (event.xreparent.parent != event.xreparent.event)
          changes_.erase(event.xreparent.window);
        else
          changed(event.xreparent.window);  // a new window on the root window
        break;
      case ConfigureNotify: {
        // A move or a new size is no change; a new place in the stack is.
        Change& change = changes_.try_emplace(event.xconfigure.window, everything_).first->second;
        if (change.above != event.xconfigure.above) {
          change.above = event.xconfigure.above;
          change.serial = ++serial_;
          change.at = Clock::now();
        }
        break;
      }
      default:
        break;
    }
    // A bounded few are kept; past that, everything counts as changed.
    if (changes_.size() > 4096) forget_all();
  }

  void run() {
    Display* display = connection_->display();
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
      pollfd watched[] = {{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0},
                          {.fd = wake_, .events = POLLIN, .revents = 0}};
      if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
      if (watched[1].revents != 0) return;
      if ((watched[0].revents & (POLLHUP | POLLERR)) != 0) break;
    }
    // The server went away: nothing is known from now on.
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

  std::unique_ptr<Connection> connection_;
  int wake_;
  mutable std::mutex mutex_;
  std::uint64_t serial_ = 0;
  Change everything_{};  // what counts for a window with no change of its own
  std::map<::Window, Change> changes_;
  bool ended_ = false;
  std::thread thread_;
};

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

  WindowProcesses processes_in(const OnScreen& window) override {
    WindowProcesses found;
    std::int32_t pid = window.number > 0 ? 0 : window.pid;
    std::set<long> clients;
    {
      std::lock_guard lock(mutex_);
      if (!ensure_connection()) return found;
      Display* display = connection_->display();
      if (window.number > 0) {
        // A client of another machine reaches the server through a process
        // of this one (ssh, a relay of the socket), which is not what runs
        // in the window.
        const auto number = static_cast<::Window>(window.number);
        if (of_another_machine(display, number)) {
          connection_->take_error();
          found.reach = WindowProcesses::Reach::kOtherHost;
          return found;
        }
        const long client = client_process(display, number);
        pid = client > 0 && client <= INT_MAX ? static_cast<std::int32_t>(client) : 0;
      }
      clients = client_processes(display);
      connection_->take_error();
    }
    if (pid <= 0) return found;
    found.client = program_of(pid);
    if (found.client.empty()) return found;
    found.reach = WindowProcesses::Reach::kRead;
    // The programs it started that still run (a window that embeds a
    // terminal of its own making), then the pseudo-terminals held by it
    // and by the processes under it that show no windows of their own (an
    // editor's terminal runs in a helper process); a program with windows
    // of its own started from it (a terminal opened from a file manager)
    // is judged by those windows.
    std::deque<std::pair<std::int32_t, int>> queue{{pid, 0}};
    std::size_t processes = 0, files = kMaxOpenFiles;
    while (!queue.empty() && processes < kMaxProcesses) {
      const auto [process, generation] = queue.front();
      queue.pop_front();
      ++processes;
      if (!found.pseudo_terminal && holds_pseudo_terminal(process, files))
        found.pseudo_terminal = true;
      if (generation >= kMaxGenerations || (found.pseudo_terminal && generation > 0)) continue;
      for (std::int32_t child : children_of(process)) {
        if (generation == 0)
          for (std::string& name : program_of(child)) found.under.push_back(std::move(name));
        if (!clients.contains(child)) queue.emplace_back(child, generation + 1);
      }
    }
    return found;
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
    // The answer of the last probe stands while the windows that could
    // take the keyboard stay as they were (none mapped, unmapped or
    // restacked), so a bar or a desktop widget that stays on screen costs
    // one probe, not one per question.
    if (!changes_ || !changes_->following()) changes_ = WindowChanges::start();
    const std::uint64_t mark = changes_ ? changes_->mark() : 0;
    const Panels shown = shown_panels();
    const std::vector<OnScreen>& panels = shown.others;
    if (panels.empty()) {
      connection_->take_error();
      return holder;
    }
    std::vector<std::int64_t> seen;
    for (const OnScreen& panel : panels) seen.push_back(panel.number);
    if (probed_ && changes_ && probed_->panels == seen &&
        changes_->unchanged_since(seen, probed_->mark)) {
      connection_->take_error();
      return holder;
    }
    probed_.reset();
    const int grabbed =
        XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grabbed == GrabSuccess) {
      XUngrabKeyboard(display, CurrentTime);
      XSync(display, False);
      // Only a probe that took the keyboard made the window in front blink;
      // its answer (nobody else holds it) is kept, unless a panel showed a
      // moment ago and may not have grabbed yet. A grab found is looked for
      // again each time: trying costs nothing while another holds it.
      if (changes_ && changes_->settled(seen, kSettled))
        probed_ = Probed{.mark = mark, .panels = std::move(seen)};
    } else if (grabbed == AlreadyGrabbed || grabbed == GrabFrozen) {
      holder.other = true;
      // The grabbing client's panel, when only one is shown; with a popup
      // beside it (a notification over rofi, a menu of the window in
      // front) which of them grabbed cannot be told, and keys may go to
      // either.
      if (panels.size() == 1 && !shown.active_clients_own) holder.window = panels.front();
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

  // The processes of every client the X server has (its X-Resource
  // record); empty without the extension.
  std::set<long> client_processes(Display* display) {
    std::set<long> pids;
    int event_base = 0, error_base = 0;
    if (!XResQueryExtension(display, &event_base, &error_base)) return pids;
    XResClientIdSpec every{.client = 0, .mask = XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display, 1, &every, &count, &values) != Success) return pids;
    for (long i = 0; i < count; ++i)
      if (const pid_t pid = XResGetClientPid(&values[i]); pid > 0) pids.insert(pid);
    XResClientIdsDestroy(count, values);
    return pids;
  }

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

  // Whether a window is a menu or other popup of the client that owns the
  // active window: it gets keys only through its client, which has them
  // anyway.
  bool of_active_client(::Window window, std::int32_t pid, std::int32_t active_pid,
                        ::Window active) {
    if (active == 0) return false;
    if (pid > 0 && pid == active_pid) return true;
    const std::vector<::Window> owner = window_list_property("WM_TRANSIENT_FOR", window);
    return !owner.empty() && owner.front() == active;
  }

  // Override-redirect windows on screen that name their application and
  // could take the keyboard (`says_it_takes_keys`), topmost first.
  struct Panels {
    // Other clients': the panels of launchers, and the popups (menus of
    // other clients) that may sit beside them.
    std::vector<OnScreen> others;
    // Whether a popup of the active window's own client is shown too.
    bool active_clients_own = false;
  };
  Panels shown_panels() {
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
    Panels panels;
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display, *it, &attributes)) continue;
      if (!attributes.override_redirect || !shows_something(attributes)) continue;
      auto entry = describe(*it, Visibility::kAny);
      if (!entry || entry->app_class.empty() || entry->pid == ::getpid()) continue;
      if (!says_it_takes_keys(display, *it)) continue;
      if (of_active_client(*it, entry->pid, active_pid, active)) {
        panels.active_clients_own = true;
        continue;
      }
      entry->layer = kLayerPopup;
      panels.others.push_back(std::move(*entry));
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
    return atom_names_of(connection_->display(), window, name);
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

  // The last keyboard probe that found nobody else holding the keyboard,
  // with the windows that could have taken it as they were then.
  struct Probed {
    std::uint64_t mark = 0;
    std::vector<std::int64_t> panels;
  };

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<WindowChanges> changes_;
  std::optional<Probed> probed_;
};

}  // namespace

std::shared_ptr<WindowList> make_window_list() { return std::make_shared<XWindowList>(); }

}  // namespace platform::x11
