// The front browser's page address and the front file manager's folder,
// read from the desktop's accessibility bus (AT-SPI). The bus is spoken to
// directly over D-Bus with GIO on a private connection: libatspi keeps one
// process-wide connection and state that GTK's own accessibility bridge
// shares on the toolkit's thread, and these questions come from other
// threads. A browser may take a third of a second to answer, so windows are
// read ahead (when they come to the front or change their title) and each
// answer is kept with the window and title it was read for (a read the
// application leaves unanswered keeps the one before); a question waits
// only for its budget, takes an answer read a moment ago, and falls back on
// the last one read for the same window and title. Reads run on
// threads of their own, at most two at a time, with one more waiting its
// turn (the latest asked for). Everything an application sends is bounded:
// lists are read only as far as they are used, texts longer than an answer
// can be are dropped.
//
// An answer is given only when it was read after the last change of the
// page that can be seen: the window's title, its coming to the front, and
// the application's own events on the bus (a document loaded, reloaded or
// stopped, a text changed: Firefox changes its location field's text when
// a page moves within itself). Such an event also reads the window in
// front again. With no answer that fresh, there is none.
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/x11/services.h"
#include "platform/x11/settling.h"

namespace platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A question goes on after its caller gave up, so that what it learns
// (the connection, which process is which, where a location field is)
// makes the next one quick; still, no call and no question waits longer
// than these.
constexpr auto kCallLimit = 500ms;
constexpr auto kQuestionLimit = 2s;
// A file manager's window holds a few hundred objects outside its file
// list; the location field is among the first.
constexpr std::size_t kMaxObjects = 400;
constexpr int kMaxDepth = 40;
// Applications on the bus, and attributes of a document, looked through.
constexpr std::size_t kMaxApplications = 1024;
constexpr std::size_t kMaxAttributes = 64;
// Reads at once, and windows whose answers are kept.
constexpr int kMaxReading = 2;
constexpr std::size_t kMaxKept = 16;
// An answer read this recently is taken as what the window shows now.
constexpr auto kStillCurrent = 1s;

// AT-SPI roles and states (atspi-constants.h).
constexpr guint32 kRoleDirectoryPane = 17, kRoleFrame = 23, kRoleLayeredPane = 30, kRoleList = 31,
                  kRoleMenu = 33, kRoleMenuBar = 34, kRoleScrollPane = 49, kRoleStatusBar = 54,
                  kRoleTable = 55, kRoleText = 61, kRoleTree = 65, kRoleTreeTable = 66,
                  kRoleApplication = 75, kRoleEntry = 79, kRoleDocumentWeb = 95, kRoleListBox = 98;
constexpr guint32 kStateActive = 1, kStateShowing = 25;

constexpr const char* kNullPath = "/org/a11y/atspi/null";

struct Ref {
  std::string bus;
  std::string path;
  bool operator==(const Ref&) const = default;
  bool null() const { return bus.empty() || path.empty() || path == kNullPath; }
};

// The first `limit` objects of a "(a(so))" reply, null ones left out; the
// reply is released.
std::vector<Ref> take_refs(GVariant* reply, std::size_t limit) {
  std::vector<Ref> found;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const char* bus = nullptr;
  const char* path = nullptr;
  while (found.size() < limit && g_variant_iter_next(iter, "(&s&o)", &bus, &path)) {
    Ref ref{bus, path};
    if (!ref.null()) found.push_back(std::move(ref));
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

// What is read: one thing a window shows under one title. Where the window
// lies on the screen goes along (the last place asked with), but is no part
// of what is read.
struct Key {
  Shown what = Shown::kPageAddress;
  std::int64_t window = 0;
  std::int32_t pid = 0;
  std::string title;
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Key& other) const {
    return what == other.what && window == other.window && pid == other.pid &&
           title == other.title;
  }
};

// What is known of one key. A read that the application did not answer in
// time leaves the answer read before as it was.
struct Reading {
  Key key{};
  bool running = false;
  std::uint64_t reads = 0;              // reads finished, answered or not
  bool told = false;                    // whether one of them was answered
  std::optional<std::string> answer{};  // what the last answered one found
  Clock::time_point started_at{};       // when that one began
  Clock::time_point read_at{};          // when that one finished
  Clock::time_point wanted_at{};        // when the key was last asked for
  Clock::time_point running_since{};    // when the read running now began
  Clock::time_point ended_read_began{};  // when the last read to end, answered or not, began
};

// What one read found, and whether the application answered it.
struct Read {
  bool told = false;
  std::optional<std::string> answer{};
};

// The events of applications on the bus that tell of a page changed.
constexpr std::array<const char*, 5> kChangeEvents = {
    "document:load-complete", "document:reload", "document:load-stopped",
    "document:page-changed", "object:text-changed"};
// Processes and windows whose last change is remembered.
constexpr std::size_t kMaxChanges = 256;

// The listening on one connection: its signal subscriptions, delivered on
// a thread of their own.
struct Listening {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::vector<guint> subscriptions;
  bool registered = false;  // the registry has the events asked for

  void stop() {
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
    subscriptions.clear();
    if (loop) {
      g_main_loop_quit(loop);
      g_main_loop_unref(loop);
    }
    if (context) g_main_context_unref(context);
    if (connection) g_object_unref(connection);
    *this = Listening{};
  }
};

// What was last seen of a window: its title, and when it last changed or
// came to the front.
struct Seen {
  std::string title;
  Clock::time_point changed_at{};
};

// The connection to the accessibility bus, made once and kept (a read that
// finds it closed makes a new one), what was learnt of the applications,
// the changes seen, and the readings.
struct Shared {
  std::weak_ptr<Shared> self;
  std::mutex mutex;
  GDBusConnection* connection = nullptr;
  Listening listening;
  std::map<std::string, guint32> pids;   // unique bus names are never reused
  std::map<std::string, Ref> locations;  // a file-manager window's location field
  std::map<std::int32_t, Clock::time_point> process_changed;  // by the process's events
  std::map<std::int64_t, Seen> windows;                       // by what the window shows
  std::optional<Key> front;              // the window last read ahead, in front
  std::list<Reading> readings;           // kMaxKept at most
  std::optional<Key> next;               // the read waiting its turn
  int reading = 0;                       // reads running
  std::condition_variable read;          // a read finished
  // The page events of the window in front, followed in measure by a timer
  // on the listening thread while some wait.
  Settling page_changes;
  bool page_timer = false;

  ~Shared() {
    listening.stop();
    if (connection) g_object_unref(connection);
  }

  // The last change seen of what `key` reads; called with the mutex held.
  Clock::time_point changed_at(const Key& key) const {
    Clock::time_point at{};
    if (auto found = process_changed.find(key.pid); found != process_changed.end())
      at = found->second;
    if (auto found = windows.find(key.window); found != windows.end())
      at = std::max(at, found->second.changed_at);
    return at;
  }

  // Whether the reading's answer was read after the last change seen.
  bool fresh(const Reading& reading) const {
    return reading.told && reading.started_at >= changed_at(reading.key);
  }

  // Room for one more process's or window's change: the one changed
  // longest ago is forgotten, and with it every answer that it made stale
  // or could vouch for. Called with the mutex held.
  void make_room_for_process() {
    if (process_changed.size() < kMaxChanges) return;
    auto oldest = std::min_element(process_changed.begin(), process_changed.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    for (Reading& known : readings)
      if (known.key.pid == oldest->first) known.told = false;
    process_changed.erase(oldest);
  }
  void make_room_for_window() {
    if (windows.size() < kMaxChanges) return;
    auto oldest = std::min_element(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
      return a.second.changed_at < b.second.changed_at;
    });
    for (Reading& known : readings)
      if (known.key.window == oldest->first) known.told = false;
    windows.erase(oldest);
  }

  // The window as a question or a read ahead finds it: a new title is a
  // change, and so (with `to_front`) is another window coming to the front.
  void saw(const Key& key, bool to_front) {
    const auto now = Clock::now();
    auto found = windows.find(key.window);
    if (found == windows.end()) {
      make_room_for_window();
      windows[key.window] = Seen{.title = key.title, .changed_at = now};
    } else if (found->second.title != key.title) {
      found->second = Seen{.title = key.title, .changed_at = now};
    }
    if (to_front) {
      if (front && front->window != key.window) windows[key.window].changed_at = now;
      front = key;
    }
  }

  Reading* find(const Key& key) {
    for (Reading& known : readings)
      if (known.key == key) return &known;
    return nullptr;
  }

  // The reading of `key`, made when there is none (forgetting the one asked
  // for longest ago that is not running); called with the mutex held.
  Reading& reading_of(const Key& key) {
    const auto now = Clock::now();
    if (Reading* known = find(key)) {
      known->wanted_at = now;
      return *known;
    }
    if (readings.size() >= kMaxKept) {
      auto oldest = readings.end();
      for (auto it = readings.begin(); it != readings.end(); ++it)
        if (!it->running && (oldest == readings.end() || it->wanted_at < oldest->wanted_at))
          oldest = it;
      if (oldest != readings.end()) readings.erase(oldest);
    }
    readings.push_back(Reading{.key = key, .wanted_at = now});
    return readings.back();
  }
};

std::string bus_address_from_session(Clock::time_point deadline) {
  // Without a session bus address GIO would start one for us; a desktop
  // without a session bus offers no accessibility bus either.
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  if (!(session && *session) &&
      !(runtime && *runtime && std::filesystem::exists(std::string(runtime) + "/bus", error)))
    return "";
  GError* failure = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (!bus) {
    g_clear_error(&failure);
    return "";
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  std::string address;
  // The launcher is asked, never started: a desktop that runs no
  // accessibility bus offers nothing to read.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(std::max<long>(1, std::min<long>(left.count(), 1000))), nullptr, &failure);
  if (reply) {
    const char* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    if (text) address = text;
    g_variant_unref(reply);
  }
  g_clear_error(&failure);
  g_object_unref(bus);
  return address;
}

struct Connecting {
  GDBusConnection* connection = nullptr;
  bool finished = false;
};

void connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<Connecting*>(data);
  GError* failure = nullptr;
  state->connection = g_dbus_connection_new_for_address_finish(result, &failure);
  g_clear_error(&failure);
  state->finished = true;
}

// A bus that takes the connection but never answers the handshake must not
// hold the question past its time: the connection is made on a private
// main context and given up at the deadline.
GDBusConnection* connect(Clock::time_point deadline) {
  std::string address;
  if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set) address = set;
  if (address.empty()) address = bus_address_from_session(deadline);
  if (address.empty()) return nullptr;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  Connecting state;
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, connected, &state);
  while (!state.finished) {
    if (Clock::now() >= deadline) g_cancellable_cancel(cancellable);
    // A short wait per round so the deadline is looked at again.
    GSource* tick = g_timeout_source_new(20);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (state.connection) g_dbus_connection_set_exit_on_close(state.connection, FALSE);
  return state.connection;
}

// One question's calls on the bus, each bounded by what is left of the
// question's time; once the time is up, every call answers nothing.
class Asker {
 public:
  Asker(GDBusConnection* connection, Clock::time_point deadline)
      : connection_(connection), deadline_(deadline) {}

  // Whether the question's time is up: what it found by then tells nothing
  // sure about the window.
  bool out_of_time() {
    const bool over = Clock::now() >= deadline_;
    if (over) unanswered_ = true;
    return over;
  }
  // Whether the application answered every call in time: otherwise what
  // was read tells nothing about the window.
  bool answered_in_time() const { return !unanswered_; }

  // The reply, or null; the caller unrefs it.
  GVariant* call(const std::string& bus, const std::string& path, const char* interface,
                 const char* method, GVariant* args, const char* reply_type) {
    if (out_of_time()) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    int timeout = static_cast<int>(std::clamp<long>(left.count(), 1, kCallLimit.count()));
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, bus.c_str(), path.c_str(), interface, method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &failure);
    if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
      unanswered_ = true;
    g_clear_error(&failure);
    return reply;
  }

  std::vector<Ref> children(const Ref& of, std::size_t limit) {
    GVariant* reply =
        call(of.bus, of.path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!reply) return {};
    return take_refs(reply, limit);
  }

  std::optional<guint32> role(const Ref& of) {
    GVariant* reply = call(of.bus, of.path, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)");
    if (!reply) return std::nullopt;
    guint32 value = 0;
    g_variant_get(reply, "(u)", &value);
    g_variant_unref(reply);
    return value;
  }

  bool has_state(const Ref& of, guint32 state) {
    GVariant* reply =
        call(of.bus, of.path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
    if (!reply) return false;
    GVariant* words = g_variant_get_child_value(reply, 0);
    gsize count = 0;
    const auto* bits =
        static_cast<const guint32*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
    bool set = state / 32 < count && (bits[state / 32] & (1u << (state % 32))) != 0;
    g_variant_unref(words);
    g_variant_unref(reply);
    return set;
  }

  std::optional<GVariant*> property(const Ref& of, const char* interface, const char* name) {
    GVariant* reply = call(of.bus, of.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::string name(const Ref& of) {
    std::string text;
    if (auto value = property(of, "org.a11y.atspi.Accessible", "Name")) {
      if (g_variant_is_of_type(*value, G_VARIANT_TYPE_STRING))
        text = g_variant_get_string(*value, nullptr);
      g_variant_unref(*value);
    }
    return text;
  }

  Ref parent(const Ref& of) {
    Ref up;
    if (auto value = property(of, "org.a11y.atspi.Accessible", "Parent")) {
      if (g_variant_is_of_type(*value, G_VARIANT_TYPE("(so)"))) {
        const char* bus = nullptr;
        const char* path = nullptr;
        g_variant_get(*value, "(&s&o)", &bus, &path);
        up = Ref{bus, path};
      }
      g_variant_unref(*value);
    }
    return up;
  }

  std::optional<guint32> pid_of(const std::string& bus) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)");
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
  }

  // The text of a text field, when it is no longer than `max_bytes`; only
  // that many characters are asked for.
  std::optional<std::string> text(const Ref& of, std::size_t max_bytes) {
    const auto characters = static_cast<gint32>(max_bytes + 1);
    GVariant* reply = call(of.bus, of.path, "org.a11y.atspi.Text", "GetText",
                           g_variant_new("(ii)", 0, characters), "(s)");
    if (!reply) return std::nullopt;
    const char* value = nullptr;
    g_variant_get(reply, "(&s)", &value);
    std::optional<std::string> out;
    if (value && std::char_traits<char>::length(value) <= max_bytes) out = value;
    g_variant_unref(reply);
    return out;
  }

  // The address a web document names as its own ("DocURL", else "URI"),
  // when it is no longer than an address can be.
  std::optional<std::string> document_address(const Ref& of) {
    GVariant* reply =
        call(of.bus, of.path, "org.a11y.atspi.Document", "GetAttributes", nullptr, "(a{ss})");
    if (!reply) return std::nullopt;
    std::optional<std::string> doc_url, uri;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a{ss})", &iter);
    const char* key = nullptr;
    const char* value = nullptr;
    for (std::size_t seen = 0;
         seen < kMaxAttributes && g_variant_iter_next(iter, "{&s&s}", &key, &value); ++seen) {
      std::string_view found(value);
      if (found.empty() || found.size() > kMaxAddressBytes) continue;
      if (std::string_view(key) == "DocURL") doc_url = std::string(found);
      if (std::string_view(key) == "URI") uri = std::string(found);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return doc_url ? doc_url : uri;
  }

  std::optional<std::array<gint32, 4>> extents(const Ref& of) {
    GVariant* reply = call(of.bus, of.path, "org.a11y.atspi.Component", "GetExtents",
                           g_variant_new("(u)", 0u), "((iiii))");
    if (!reply) return std::nullopt;
    std::array<gint32, 4> box{};
    g_variant_get(reply, "((iiii))", &box[0], &box[1], &box[2], &box[3]);
    g_variant_unref(reply);
    return box;
  }

  // The first `count` objects under `in`, in the order of the tree, with
  // one of `roles` and showing on screen; nothing when the application
  // cannot search (the caller walks the tree then).
  std::optional<std::vector<Ref>> search(const Ref& in, std::initializer_list<guint32> roles,
                                         int count) {
    GVariantBuilder states, role_bits, attributes, interfaces;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", static_cast<gint32>(1u << kStateShowing));
    g_variant_builder_add(&states, "i", 0);
    std::array<guint32, 4> bits{};
    for (guint32 role : roles) bits[role / 32] |= 1u << (role % 32);
    g_variant_builder_init(&role_bits, G_VARIANT_TYPE("ai"));
    for (guint32 word : bits) g_variant_builder_add(&role_bits, "i", static_cast<gint32>(word));
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
    constexpr gint32 kMatchAll = 1, kMatchAny = 2;
    constexpr guint32 kTreeOrder = 1;
    GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, kMatchAll, &attributes, kMatchAll,
                                   &role_bits, kMatchAny, &interfaces, kMatchAll, FALSE);
    GVariant* reply =
        call(in.bus, in.path, "org.a11y.atspi.Collection", "GetMatches",
             g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, kTreeOrder, count, TRUE), "(a(so))");
    if (!reply) return std::nullopt;
    return take_refs(reply, static_cast<std::size_t>(count));
  }

  Ref at_point(const Ref& in, gint32 x, gint32 y) {
    GVariant* reply = call(in.bus, in.path, "org.a11y.atspi.Component", "GetAccessibleAtPoint",
                           g_variant_new("(iiu)", x, y, 0u), "((so))");
    if (!reply) return {};
    const char* bus = nullptr;
    const char* path = nullptr;
    g_variant_get(reply, "((&s&o))", &bus, &path);
    Ref hit{bus, path};
    g_variant_unref(reply);
    return hit;
  }

 private:
  GDBusConnection* connection_;
  Clock::time_point deadline_;
  bool unanswered_ = false;
};

// Whether a frame's extents on the screen are the window's, as the X
// server places it (a pixel or two apart for toolkits that round).
bool extents_match(Asker& asker, const Ref& frame, const OnScreen& window) {
  auto box = asker.extents(frame);
  if (!box) return false;
  constexpr double kSlack = 2;
  return std::abs((*box)[0] - window.x) <= kSlack && std::abs((*box)[1] - window.y) <= kSlack &&
         std::abs((*box)[2] - window.width) <= kSlack &&
         std::abs((*box)[3] - window.height) <= kSlack;
}

// The one among `frames` that is the window: the only one; else the only
// one whose extents are the window's; else, among those (or all when none
// matched), the only active one. Two windows of one title at one place,
// neither or both active, cannot be told apart: none.
Ref the_window_among(Asker& asker, const std::vector<Ref>& frames, const OnScreen& window) {
  if (frames.size() == 1) return frames.front();
  std::vector<Ref> placed;
  for (const Ref& frame : frames)
    if (extents_match(asker, frame, window)) placed.push_back(frame);
  if (placed.size() == 1) return placed.front();
  Ref active;
  for (const Ref& frame : placed.empty() ? frames : placed) {
    if (!asker.has_state(frame, kStateActive)) continue;
    if (!active.null()) return {};
    active = frame;
  }
  return active;
}

// The top-level accessible object of the window: among the frames of the
// application whose process owns the window, the one with the window's
// title, told apart from others of the same title by its place and its
// being active; with no frame of that title, the active one, else the only
// one.
Ref window_object(Asker& asker, Shared& shared, const OnScreen& window) {
  if (window.pid <= 0) return {};
  std::vector<Ref> applications = asker.children(
      Ref{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, kMaxApplications);
  Ref application;
  for (const Ref& candidate : applications) {
    std::optional<guint32> pid;
    {
      std::lock_guard lock(shared.mutex);
      if (auto known = shared.pids.find(candidate.bus); known != shared.pids.end())
        pid = known->second;
    }
    if (!pid) {
      pid = asker.pid_of(candidate.bus);
      if (!pid) continue;
      std::lock_guard lock(shared.mutex);
      if (shared.pids.size() >= 1024) shared.pids.clear();  // programs long gone
      shared.pids[candidate.bus] = *pid;
    }
    if (static_cast<std::int64_t>(*pid) == window.pid) {
      application = candidate;
      break;
    }
  }
  if (application.null()) return {};
  std::vector<Ref> frames = asker.children(application, kMaxObjects);
  std::vector<Ref> titled;
  if (!window.name.empty())
    for (const Ref& frame : frames)
      if (asker.name(frame) == window.name) titled.push_back(frame);
  if (!titled.empty()) return the_window_among(asker, titled, window);
  Ref active;
  for (const Ref& frame : frames) {
    if (!asker.has_state(frame, kStateActive)) continue;
    if (!active.null()) return {};
    active = frame;
  }
  if (active.null() && frames.size() == 1) return frames.front();
  return active;
}

Ref document_at_middle(Asker& asker, const Ref& frame, const OnScreen& window);

std::optional<std::string> read_page_address(Asker& asker, Shared& shared, const OnScreen& window) {
  Ref frame = window_object(asker, shared, window);
  if (frame.null()) return std::nullopt;
  Ref document;
  // The front tab's page is the first document showing in the window.
  if (auto found = asker.search(frame, {kRoleDocumentWeb}, 1); found && !found->empty())
    document = found->front();
  else
    document = document_at_middle(asker, frame, window);
  if (document.null()) return std::nullopt;
  return asker.document_address(document);
}

// For applications that cannot search: the document under the middle of
// the window. The application's extents are its own numbers: the point is
// worked out in 64 bits and kept inside the window as the X server shows it.
Ref document_at_middle(Asker& asker, const Ref& frame, const OnScreen& window) {
  auto box = asker.extents(frame);
  if (!box || (*box)[2] <= 0 || (*box)[3] <= 0) return {};
  // The page fills the middle of a browser window: the object there lies
  // inside the front tab's document.
  const std::int64_t left = (*box)[0], top = (*box)[1], width = (*box)[2], height = (*box)[3];
  const std::optional<Point> middle = clamp_into(left + width / 2, top + height * 3 / 5, window);
  if (!middle) return {};
  Ref hit = frame;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    Ref next = asker.at_point(hit, middle->x, middle->y);
    if (next.null() || next == hit) break;
    hit = next;
    if (asker.role(hit) == kRoleDocumentWeb) break;
  }
  // A page may hold frames of other pages: the address is the outermost
  // document's.
  Ref document;
  for (int depth = 0; depth < kMaxDepth && !hit.null() && !(hit == frame); ++depth) {
    auto role = asker.role(hit);
    if (!role || *role == kRoleFrame || *role == kRoleApplication) break;
    if (*role == kRoleDocumentWeb) document = hit;
    hit = asker.parent(hit);
  }
  return document;
}

bool holds_many(guint32 role) {
  switch (role) {
    case kRoleDirectoryPane:
    case kRoleLayeredPane:
    case kRoleList:
    case kRoleListBox:
    case kRoleMenu:
    case kRoleMenuBar:
    case kRoleScrollPane:
    case kRoleStatusBar:
    case kRoleTable:
    case kRoleTree:
    case kRoleTreeTable:
      return true;
    default:
      return false;
  }
}

bool is_folder(const std::optional<std::string>& text) {
  return text && (text->starts_with("/") || text->starts_with("~"));
}

std::optional<std::string> read_folder(Asker& asker, Shared& shared, const OnScreen& window) {
  Ref frame = window_object(asker, shared, window);
  if (frame.null()) return std::nullopt;
  // The location field stays the same object while the window lives: once
  // found, it is read straight away.
  Ref known;
  {
    std::lock_guard lock(shared.mutex);
    if (auto found = shared.locations.find(frame.bus + frame.path); found != shared.locations.end())
      known = found->second;
  }
  if (!known.null()) {
    auto value = asker.text(known, kMaxFolderBytes);
    if (is_folder(value) && asker.has_state(known, kStateShowing)) return value;
  }
  auto remember = [&](const Ref& field) {
    std::lock_guard lock(shared.mutex);
    if (shared.locations.size() >= 64) shared.locations.clear();  // windows long closed
    shared.locations[frame.bus + frame.path] = field;
  };
  // The location field is the first text field showing, above the files.
  if (auto fields = asker.search(frame, {kRoleText, kRoleEntry}, 2)) {
    for (const Ref& field : *fields) {
      auto value = asker.text(field, kMaxFolderBytes);
      if (is_folder(value)) {
        remember(field);
        return value;
      }
    }
    return std::nullopt;
  }
  // The location field is a text field near the top of the window; the
  // file list and the side panes, which may hold thousands of objects,
  // are passed over. No more objects are queued than can be visited.
  std::deque<std::pair<Ref, int>> queue{{frame, 0}};
  std::size_t seen = 0;
  while (!queue.empty() && seen < kMaxObjects && !asker.out_of_time()) {
    auto [object, depth] = queue.front();
    queue.pop_front();
    ++seen;
    auto role = asker.role(object);
    if (!role) continue;
    if (*role == kRoleText || *role == kRoleEntry) {
      auto value = asker.text(object, kMaxFolderBytes);
      if (is_folder(value) && asker.has_state(object, kStateShowing)) {
        remember(object);
        return value;
      }
      continue;
    }
    if (holds_many(*role) || depth >= kMaxDepth) continue;
    const std::size_t room = kMaxObjects - seen - std::min(queue.size(), kMaxObjects - seen);
    if (room == 0) continue;
    for (Ref& child : asker.children(object, room)) queue.emplace_back(std::move(child), depth + 1);
  }
  return std::nullopt;
}

void start_reading(const std::shared_ptr<Shared>& shared, const Key& key);

gboolean page_changes_due(gpointer data);

// Arms the timer that reads the window in front again once its page's
// events are due (`Settling`), unless it is armed. Called with the mutex
// held, on the listening thread, whose main context runs the timer.
void follow_page_changes(const std::shared_ptr<Shared>& shared) {
  const auto due = shared->page_changes.due();
  if (!due || shared->page_timer) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long>(wait.count(), 0)));
  g_source_set_callback(timer, page_changes_due, new std::weak_ptr<Shared>(shared),
                        [](gpointer data) { delete static_cast<std::weak_ptr<Shared>*>(data); });
  g_source_attach(timer, g_main_context_get_thread_default());
  g_source_unref(timer);
  shared->page_timer = true;
}

gboolean page_changes_due(gpointer data) {
  std::shared_ptr<Shared> shared = static_cast<std::weak_ptr<Shared>*>(data)->lock();
  if (!shared) return G_SOURCE_REMOVE;
  std::lock_guard lock(shared->mutex);
  shared->page_timer = false;
  if (shared->page_changes.take_if_due(Clock::now())) {
    if (shared->front) start_reading(shared, *shared->front);
  } else {
    follow_page_changes(shared);
  }
  return G_SOURCE_REMOVE;
}

// An application's event that tells of a page changed: every answer read
// of its windows before now is stale, and the window in front, when it is
// one of them, is read again once the page's changes settle (a page that
// changes without pause is read a few times a second at most).
void page_changed(GDBusConnection* connection, const char* sender, const char*, const char*,
                  const char*, GVariant*, gpointer data) {
  std::shared_ptr<Shared> shared = static_cast<std::weak_ptr<Shared>*>(data)->lock();
  if (!shared || !sender) return;
  std::optional<guint32> pid;
  {
    std::lock_guard lock(shared->mutex);
    if (auto known = shared->pids.find(sender); known != shared->pids.end()) pid = known->second;
  }
  if (!pid) {
    Asker asker(connection, Clock::now() + kCallLimit);
    pid = asker.pid_of(sender);
    if (!pid) return;
    std::lock_guard lock(shared->mutex);
    if (shared->pids.size() >= 1024) shared->pids.clear();  // programs long gone
    shared->pids[sender] = *pid;
  }
  std::lock_guard lock(shared->mutex);
  const auto process = static_cast<std::int32_t>(*pid);
  const auto now = Clock::now();
  if (!shared->process_changed.contains(process)) shared->make_room_for_process();
  shared->process_changed[process] = now;
  if (shared->front && shared->front->pid == process) {
    shared->page_changes.changed(now);
    follow_page_changes(shared);
  }
}

// Asks the registry to have applications send the events that tell of a
// page changed (they send only events someone listens to); false when the
// registry is not there (yet: it may start after the bus).
bool register_for_changes(GDBusConnection* connection) {
  Asker asker(connection, Clock::now() + kCallLimit);
  bool registered = true;
  for (const char* event : kChangeEvents) {
    GVariant* reply = asker.call("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                 "org.a11y.atspi.Registry", "RegisterEvent",
                                 g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""),
                                 nullptr);
    // Registries before at-spi2-core 2.46 take the event's name alone.
    if (!reply)
      reply = asker.call("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                         "org.a11y.atspi.Registry", "RegisterEvent", g_variant_new("(s)", event),
                         nullptr);
    if (reply) g_variant_unref(reply);
    registered = registered && reply != nullptr;
  }
  return registered;
}

// Listens on the connection for the events that tell of a page changed.
// Called without the mutex.
Listening listen_for_changes(Shared& shared, GDBusConnection* connection) {
  Listening listening;
  listening.connection = G_DBUS_CONNECTION(g_object_ref(connection));
  listening.registered = register_for_changes(connection);
  listening.context = g_main_context_new();
  g_main_context_push_thread_default(listening.context);
  const std::pair<const char*, const char*> signals[] = {
      {"org.a11y.atspi.Event.Document", nullptr},
      {"org.a11y.atspi.Event.Object", "TextChanged"},
  };
  for (const auto& [interface, member] : signals)
    listening.subscriptions.push_back(g_dbus_connection_signal_subscribe(
        connection, nullptr, interface, member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        page_changed, new std::weak_ptr<Shared>(shared.self),
        [](gpointer data) { delete static_cast<std::weak_ptr<Shared>*>(data); }));
  g_main_context_pop_thread_default(listening.context);
  listening.loop = g_main_loop_new(listening.context, FALSE);
  std::thread([loop = g_main_loop_ref(listening.loop),
               context = g_main_context_ref(listening.context)] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }).detach();
  return listening;
}

// The kept connection, made first when there is none (or it was closed);
// null when the desktop offers no accessibility bus. The caller unrefs it.
GDBusConnection* connection_of(Shared& shared, Clock::time_point deadline) {
  Listening closed;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.connection && g_dbus_connection_is_closed(shared.connection)) {
      g_object_unref(shared.connection);
      shared.connection = nullptr;
      shared.pids.clear();
      shared.locations.clear();
      // The closed listening's timer goes with its thread.
      shared.page_changes = Settling{};
      shared.page_timer = false;
      closed = std::exchange(shared.listening, Listening{});
    }
    if (shared.connection) return G_DBUS_CONNECTION(g_object_ref(shared.connection));
  }
  closed.stop();
  GDBusConnection* connection = connect(deadline);
  if (!connection) return nullptr;
  bool kept = false;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.connection) {
      shared.connection = G_DBUS_CONNECTION(g_object_ref(connection));
      kept = true;
    }
  }
  if (kept) {
    Listening listening = listen_for_changes(shared, connection);
    {
      std::lock_guard lock(shared.mutex);
      if (shared.connection == connection && !shared.listening.connection)
        std::swap(shared.listening, listening);
    }
    listening.stop();  // the connection closed meanwhile
  }
  return connection;
}

Read read_now(Shared& shared, const Key& key) {
  const auto deadline = Clock::now() + kQuestionLimit;
  GDBusConnection* connection = connection_of(shared, deadline);
  if (!connection) return {};
  OnScreen window;
  window.number = key.window;
  window.pid = key.pid;
  window.name = key.title;
  window.x = key.x;
  window.y = key.y;
  window.width = key.width;
  window.height = key.height;
  bool registered = true;
  {
    std::lock_guard lock(shared.mutex);
    registered = shared.listening.registered || !shared.listening.connection;
  }
  if (!registered && register_for_changes(connection)) {
    std::lock_guard lock(shared.mutex);
    shared.listening.registered = true;
  }
  Asker asker(connection, deadline);
  Read read;
  read.answer = key.what == Shown::kPageAddress ? read_page_address(asker, shared, window)
                                                : read_folder(asker, shared, window);
  read.told = asker.answered_in_time();
  g_object_unref(connection);
  return read;
}

// Reads `key`, then whatever waits its turn, on this thread.
void read_in_turn(const std::shared_ptr<Shared>& shared, Key key) {
  for (;;) {
    Clock::time_point started;
    {
      std::lock_guard lock(shared->mutex);
      started = shared->reading_of(key).running_since;
    }
    Read read = read_now(*shared, key);
    std::lock_guard lock(shared->mutex);
    // A running reading is never forgotten.
    Reading& done = shared->reading_of(key);
    done.running = false;
    ++done.reads;
    done.ended_read_began = started;
    if (read.told) {
      done.told = true;
      done.answer = std::move(read.answer);
      done.started_at = started;
      done.read_at = Clock::now();
    }
    shared->read.notify_all();
    if (auto next = std::exchange(shared->next, std::nullopt)) {
      Reading& waiting = shared->reading_of(*next);
      if (!waiting.running) {
        waiting.running = true;
        waiting.running_since = Clock::now();
        key = std::move(*next);
        continue;
      }
    }
    --shared->reading;
    return;
  }
}

// Starts reading `key` unless a read of it that began after its last
// change runs; when two reads run, or one that began before the change,
// it waits its turn in the one place there is, taking it from any key that
// waited there before. Called with the mutex held.
void start_reading(const std::shared_ptr<Shared>& shared, const Key& key) {
  Reading& reading = shared->reading_of(key);
  if (reading.running) {
    if (reading.running_since < shared->changed_at(key)) shared->next = key;
    return;
  }
  if (shared->reading >= kMaxReading) {
    shared->next = key;
    return;
  }
  reading.running = true;
  reading.running_since = Clock::now();
  ++shared->reading;
  std::thread([shared, key] { read_in_turn(shared, key); }).detach();
}

Key key_of(const OnScreen& window, Shown what) {
  return Key{.what = what,
             .window = window.number,
             .pid = window.pid,
             .title = window.name,
             .x = window.x,
             .y = window.y,
             .width = window.width,
             .height = window.height};
}

// Read after the last change seen, and a moment ago.
bool current(const Shared& shared, const Reading& reading) {
  return shared.fresh(reading) && Clock::now() - reading.read_at < kStillCurrent;
}

class AtspiFrontApp final : public FrontApp {
 public:
  // Connects ahead, so that the first read is as quick as the next ones.
  AtspiFrontApp() {
    shared_->self = shared_;
    std::thread([shared = shared_] {
      if (GDBusConnection* connection = connection_of(*shared, Clock::now() + kQuestionLimit))
        g_object_unref(connection);
    }).detach();
  }

  void read_ahead(const OnScreen& window, Shown what) override {
    if (window.pid <= 0) return;
    const Key key = key_of(window, what);
    std::lock_guard lock(shared_->mutex);
    shared_->saw(key, true);
    if (!current(*shared_, shared_->reading_of(key))) start_reading(shared_, key);
  }

  std::optional<std::string> page_address(const OnScreen& window,
                                          std::chrono::milliseconds budget) override {
    return ask(key_of(window, Shown::kPageAddress), budget);
  }
  std::optional<std::string> folder_shown(const OnScreen& window,
                                          std::chrono::milliseconds budget) override {
    return ask(key_of(window, Shown::kFolder), budget);
  }

 private:
  std::optional<std::string> ask(const Key& key, std::chrono::milliseconds budget) {
    if (key.pid <= 0) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    shared_->saw(key, false);
    const Reading& reading = shared_->reading_of(key);
    if (current(*shared_, reading)) return reading.answer;
    start_reading(shared_, key);
    // Until a read that began after the last change has ended.
    shared_->read.wait_for(lock, budget, [&] {
      const Reading* known = shared_->find(key);
      return !known || shared_->fresh(*known) ||
             (known->reads > 0 && known->ended_read_began >= shared_->changed_at(key));
    });
    // Read now, or read before for this very window and title with nothing
    // changed since.
    if (const Reading* known = shared_->find(key); known && shared_->fresh(*known))
      return known->answer;
    return std::nullopt;
  }

  // Lives as long as the last read running.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

std::shared_ptr<FrontApp> make_front_app() { return std::make_shared<AtspiFrontApp>(); }

}  // namespace platform::x11
