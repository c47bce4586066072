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
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// What is read: one thing a window shows under one title.
struct Key {
  Shown what = Shown::kPageAddress;
  std::int64_t window = 0;
  std::int32_t pid = 0;
  std::string title;
  bool operator==(const Key&) const = default;
};

// What is known of one key. A read that the application did not answer in
// time leaves the answer read before as it was.
struct Reading {
  Key key{};
  bool running = false;
  std::uint64_t reads = 0;              // reads finished, answered or not
  bool told = false;                    // whether one of them was answered
  std::optional<std::string> answer{};  // what the last answered one found
  Clock::time_point read_at{};          // when that one finished
  Clock::time_point wanted_at{};        // when the key was last asked for
};

// What one read found, and whether the application answered it.
struct Read {
  bool told = false;
  std::optional<std::string> answer{};
};

// The connection to the accessibility bus, made once and kept (a read that
// finds it closed makes a new one), what was learnt of the applications,
// and the readings.
struct Shared {
  std::mutex mutex;
  GDBusConnection* connection = nullptr;
  std::map<std::string, guint32> pids;   // unique bus names are never reused
  std::map<std::string, Ref> locations;  // a file-manager window's location field
  std::list<Reading> readings;           // kMaxKept at most
  std::optional<Key> next;               // the read waiting its turn
  int reading = 0;                       // reads running
  std::condition_variable read;          // a read finished

  ~Shared() {
    if (connection) g_object_unref(connection);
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
        connection_, bus.c_str(), path.c_str(), interface, method, args, G_VARIANT_TYPE(reply_type),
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

// The top-level accessible object of the window: among the frames of the
// application whose process owns the window, the one with the window's
// title, else the active one, else the only one.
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
  Ref active;
  std::vector<Ref> frames = asker.children(application, kMaxObjects);
  for (const Ref& frame : frames) {
    if (!window.name.empty() && asker.name(frame) == window.name) return frame;
    if (active.null() && asker.has_state(frame, kStateActive)) active = frame;
  }
  if (active.null() && frames.size() == 1) return frames.front();
  return active;
}

Ref document_at_middle(Asker& asker, const Ref& frame);

std::optional<std::string> read_page_address(Asker& asker, Shared& shared, const OnScreen& window) {
  Ref frame = window_object(asker, shared, window);
  if (frame.null()) return std::nullopt;
  Ref document;
  // The front tab's page is the first document showing in the window.
  if (auto found = asker.search(frame, {kRoleDocumentWeb}, 1); found && !found->empty())
    document = found->front();
  else
    document = document_at_middle(asker, frame);
  if (document.null()) return std::nullopt;
  return asker.document_address(document);
}

// For applications that cannot search: the document under the middle of
// the window.
Ref document_at_middle(Asker& asker, const Ref& frame) {
  auto box = asker.extents(frame);
  if (!box || (*box)[2] <= 0 || (*box)[3] <= 0) return {};
  // The page fills the middle of a browser window: the object there lies
  // inside the front tab's document.
  const gint32 x = (*box)[0] + (*box)[2] / 2, y = (*box)[1] + (*box)[3] * 3 / 5;
  Ref hit = frame;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    Ref next = asker.at_point(hit, x, y);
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

// The kept connection, made first when there is none (or it was closed);
// null when the desktop offers no accessibility bus. The caller unrefs it.
GDBusConnection* connection_of(Shared& shared, Clock::time_point deadline) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.connection && g_dbus_connection_is_closed(shared.connection)) {
      g_object_unref(shared.connection);
      shared.connection = nullptr;
      shared.pids.clear();
      shared.locations.clear();
    }
    if (shared.connection) return G_DBUS_CONNECTION(g_object_ref(shared.connection));
  }
  GDBusConnection* connection = connect(deadline);
  if (connection) {
    std::lock_guard lock(shared.mutex);
    if (!shared.connection) shared.connection = G_DBUS_CONNECTION(g_object_ref(connection));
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
    Read read = read_now(*shared, key);
    std::lock_guard lock(shared->mutex);
    // A running reading is never forgotten.
    Reading& done = shared->reading_of(key);
    done.running = false;
    ++done.reads;
    if (read.told) {
      done.told = true;
      done.answer = std::move(read.answer);
      done.read_at = Clock::now();
    }
    shared->read.notify_all();
    if (auto next = std::exchange(shared->next, std::nullopt)) {
      Reading& waiting = shared->reading_of(*next);
      if (!waiting.running) {
        waiting.running = true;
        key = std::move(*next);
        continue;
      }
    }
    --shared->reading;
    return;
  }
}

// Starts reading `key` unless it is being read; when two reads run, it
// waits its turn in the one place there is, taking it from any key that
// waited there before. Called with the mutex held.
void start_reading(const std::shared_ptr<Shared>& shared, const Key& key) {
  Reading& reading = shared->reading_of(key);
  if (reading.running) return;
  if (shared->reading >= kMaxReading) {
    shared->next = key;
    return;
  }
  reading.running = true;
  ++shared->reading;
  std::thread([shared, key] { read_in_turn(shared, key); }).detach();
}

Key key_of(const OnScreen& window, Shown what) {
  return Key{.what = what, .window = window.number, .pid = window.pid, .title = window.name};
}

bool current(const Reading& reading) {
  return reading.told && Clock::now() - reading.read_at < kStillCurrent;
}

class AtspiFrontApp final : public FrontApp {
 public:
  // Connects ahead, so that the first read is as quick as the next ones.
  AtspiFrontApp() {
    std::thread([shared = shared_] {
      if (GDBusConnection* connection = connection_of(*shared, Clock::now() + kQuestionLimit))
        g_object_unref(connection);
    }).detach();
  }

  void read_ahead(const OnScreen& window, Shown what) override {
    if (window.pid <= 0) return;
    const Key key = key_of(window, what);
    std::lock_guard lock(shared_->mutex);
    if (!current(shared_->reading_of(key))) start_reading(shared_, key);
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
    const Reading& reading = shared_->reading_of(key);
    if (current(reading)) return reading.answer;
    const std::uint64_t before = reading.reads;
    start_reading(shared_, key);
    shared_->read.wait_for(lock, budget, [&] {
      const Reading* known = shared_->find(key);
      return !known || known->reads > before;
    });
    // Read now, or read before for this very window and title.
    if (const Reading* known = shared_->find(key); known && known->told) return known->answer;
    return std::nullopt;
  }

  // Lives as long as the last read running.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

std::shared_ptr<FrontApp> make_front_app() { return std::make_shared<AtspiFrontApp>(); }

}  // namespace platform::x11
