// The front browser's page address and the front file manager's folder,
// read from the desktop's accessibility bus (AT-SPI). The bus is spoken to
// directly over D-Bus with GIO on a private connection: libatspi keeps one
// process-wide connection and state that GTK's own accessibility bridge
// shares on the toolkit's thread, and these questions come from other
// threads. Each question runs on a thread of its own; the caller waits for
// its budget only, and a question still running when the next one comes
// makes that one answer nothing at once.
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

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
constexpr int kMaxObjects = 400;
constexpr int kMaxDepth = 40;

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

// The objects of a "(a(so))" reply, null ones left out; the reply is
// released.
std::vector<Ref> take_refs(GVariant* reply) {
  std::vector<Ref> found;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const char* bus = nullptr;
  const char* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) {
    Ref ref{bus, path};
    if (!ref.null()) found.push_back(std::move(ref));
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

// The connection to the accessibility bus, made once and kept; a question
// that finds it closed makes a new one.
struct Shared {
  std::mutex mutex;
  bool busy = false;
  GDBusConnection* connection = nullptr;
  std::map<std::string, guint32> pids;   // unique bus names are never reused
  std::map<std::string, Ref> locations;  // a file-manager window's location field

  ~Shared() {
    if (connection) g_object_unref(connection);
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

  bool out_of_time() const { return Clock::now() >= deadline_; }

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
    g_clear_error(&failure);
    return reply;
  }

  std::vector<Ref> children(const Ref& of) {
    GVariant* reply =
        call(of.bus, of.path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!reply) return {};
    return take_refs(reply);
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

  std::optional<std::string> text(const Ref& of) {
    GVariant* reply = call(of.bus, of.path, "org.a11y.atspi.Text", "GetText",
                           g_variant_new("(ii)", 0, -1), "(s)");
    if (!reply) return std::nullopt;
    const char* value = nullptr;
    g_variant_get(reply, "(&s)", &value);
    std::string out = value ? value : "";
    g_variant_unref(reply);
    return out;
  }

  std::map<std::string, std::string> document_attributes(const Ref& of) {
    std::map<std::string, std::string> found;
    GVariant* reply =
        call(of.bus, of.path, "org.a11y.atspi.Document", "GetAttributes", nullptr, "(a{ss})");
    if (!reply) return found;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a{ss})", &iter);
    const char* key = nullptr;
    const char* value = nullptr;
    while (g_variant_iter_next(iter, "{&s&s}", &key, &value)) found[key] = value;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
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
    return take_refs(reply);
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
};

// The top-level accessible object of the window: among the frames of the
// application whose process owns the window, the one with the window's
// title, else the active one, else the only one.
Ref window_object(Asker& asker, Shared& shared, const OnScreen& window) {
  if (window.pid <= 0) return {};
  std::vector<Ref> applications =
      asker.children(Ref{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"});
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
  std::vector<Ref> frames = asker.children(application);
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
  auto attributes = asker.document_attributes(document);
  for (const char* key : {"DocURL", "URI"}) {
    if (auto found = attributes.find(key); found != attributes.end() && !found->second.empty())
      return found->second;
  }
  return std::nullopt;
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
    auto value = asker.text(known);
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
      auto value = asker.text(field);
      if (is_folder(value)) {
        remember(field);
        return value;
      }
    }
    return std::nullopt;
  }
  // The location field is a text field near the top of the window; the
  // file list and the side panes, which may hold thousands of objects,
  // are passed over.
  std::deque<std::pair<Ref, int>> queue{{frame, 0}};
  int seen = 0;
  while (!queue.empty() && seen < kMaxObjects && !asker.out_of_time()) {
    auto [object, depth] = queue.front();
    queue.pop_front();
    ++seen;
    auto role = asker.role(object);
    if (!role) continue;
    if (*role == kRoleText || *role == kRoleEntry) {
      auto value = asker.text(object);
      if (is_folder(value) && asker.has_state(object, kStateShowing)) {
        remember(object);
        return value;
      }
      continue;
    }
    if (holds_many(*role) || depth >= kMaxDepth) continue;
    for (Ref& child : asker.children(object)) queue.emplace_back(std::move(child), depth + 1);
  }
  return std::nullopt;
}

struct Question {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::optional<std::string> answer;
};

enum class Kind { kPageAddress, kFolder };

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

class AtspiFrontApp final : public FrontApp {
 public:
  // Connects ahead, so that the first shake's question is as quick as the
  // next ones.
  AtspiFrontApp() {
    shared_->busy = true;
    std::thread([shared = shared_] {
      if (GDBusConnection* connection = connection_of(*shared, Clock::now() + kQuestionLimit))
        g_object_unref(connection);
      std::lock_guard lock(shared->mutex);
      shared->busy = false;
    }).detach();
  }

  std::optional<std::string> page_address(const OnScreen& window,
                                          std::chrono::milliseconds budget) override {
    return ask(Kind::kPageAddress, window, budget);
  }
  std::optional<std::string> folder_shown(const OnScreen& window,
                                          std::chrono::milliseconds budget) override {
    return ask(Kind::kFolder, window, budget);
  }

 private:
  std::optional<std::string> ask(Kind kind, const OnScreen& window,
                                 std::chrono::milliseconds budget) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->busy) return std::nullopt;  // a slow bus: this one goes without
      shared_->busy = true;
    }
    auto question = std::make_shared<Question>();
    std::thread([shared = shared_, question, kind, window] {
      const auto deadline = Clock::now() + kQuestionLimit;
      std::optional<std::string> answer;
      GDBusConnection* connection = connection_of(*shared, deadline);
      if (connection) {
        Asker asker(connection, deadline);
        answer = kind == Kind::kPageAddress ? read_page_address(asker, *shared, window)
                                            : read_folder(asker, *shared, window);
        g_object_unref(connection);
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->busy = false;
      }
      {
        std::lock_guard lock(question->mutex);
        question->answer = std::move(answer);
        question->done = true;
      }
      question->answered.notify_all();
    }).detach();
    std::unique_lock lock(question->mutex);
    if (!question->answered.wait_for(lock, budget, [&] { return question->done; }))
      return std::nullopt;
    return question->answer;
  }

  // Lives as long as the last question running.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

std::shared_ptr<FrontApp> make_front_app() { return std::make_shared<AtspiFrontApp>(); }

}  // namespace platform::x11
