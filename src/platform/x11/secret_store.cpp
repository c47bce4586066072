// libsecret's synchronous calls run on a blocking-pool thread each, with a
// GCancellable; the caller waits a bounded time and cancels the call when
// the service does not answer (a locked keyring showing a prompt nobody can
// see, a daemon stopped for a while). The worker owns everything it
// touches, so it may outlive the wait. A write or removal that timed out
// may still have been done by a daemon that answers late, so it is read
// back before it is called failed.
#include "platform/x11/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/pool.h"
#include "base/sync.h"

namespace platform::x11 {
namespace {

constexpr const char* kService = "Tarvik";

// Items are found by service and account alone, whatever schema name the
// program that wrote them used (secret-tool writes none).
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"org.tarvik.Secret",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The bus name of the daemon that runs the Secret Service now; "" when
// none does (or the bus did not say).
std::string service_owner(GCancellable* cancellable) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (!bus) {
    take_error(error);
    return "";
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &error);
  g_object_unref(bus);
  if (!reply) {
    take_error(error);
    return "";
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string name = owner ? owner : "";
  g_variant_unref(reply);
  return name;
}

// libsecret keeps one connection to the service, with a session the daemon
// holds for it; a daemon that was restarted knows nothing of that session
// ("The session wrapping the secret does not exist"). So before each call:
// when another daemon owns the service than at the last call, the old
// connection is dropped and the call connects to the daemon that runs now.
// Answers whether it was another daemon.
bool follow_the_daemon(GCancellable* cancellable) {
  static std::mutex mutex;
  static std::string* last = new std::string();  // never destroyed: workers may outlive main
  std::string owner = service_owner(cancellable);
  std::lock_guard lock(mutex);
  // Also from none to one: the daemon the bus started on demand, or one
  // that registered only after the last call began, is another daemon.
  if (owner == *last) return false;
  secret_service_disconnect();
  *last = owner;
  return true;
}

struct CancellableRef {
  explicit CancellableRef(GCancellable* c) : cancellable(c) {}
  ~CancellableRef() { g_object_unref(cancellable); }
  GCancellable* cancellable;
};

class SecretService final : public SecretStore {
 public:
  explicit SecretService(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::optional<std::string>> load(std::string_view key) override {
    return answered(bounded<std::optional<std::string>>(
        [key = std::string(key)](GCancellable* cancellable) -> Result<std::optional<std::string>> {
          GError* error = nullptr;
          SecretValue* value = secret_password_lookup_binary_sync(
              schema(), cancellable, &error, "service", kService, "account", key.c_str(), nullptr);
          if (error) return fail(take_error(error));
          if (!value) return std::optional<std::string>{};
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          std::optional<std::string> out(std::in_place, bytes, length);
          secret_value_unref(value);
          return out;
        }));
  }

  Status save(std::string_view key, std::string_view bytes) override {
    auto saved = bounded<bool>([key = std::string(key), bytes = std::string(bytes)](
                                   GCancellable* cancellable) -> Result<bool> {
      GError* error = nullptr;
      SecretValue* value =
          secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
      std::string label = std::string(kService) + " " + key;
      gboolean stored = secret_password_store_binary_sync(
          schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancellable, &error, "service",
          kService, "account", key.c_str(), nullptr);
      secret_value_unref(value);
      if (error) return fail(take_error(error));
      if (!stored) return fail(std::string("the secret service did not store the item"));
      return true;
    });
    if (!saved && load(key) == Result<std::optional<std::string>>(std::string(bytes))) return {};
    auto done = answered(std::move(saved));
    if (!done) return fail(done.error());
    return {};
  }

  Result<bool> remove(std::string_view key) override {
    auto clear = [key = std::string(key)](GCancellable* cancellable) -> Result<bool> {
      GError* error = nullptr;
      gboolean removed = secret_password_clear_sync(schema(), cancellable, &error, "service",
                                                    kService, "account", key.c_str(), nullptr);
      if (error) return fail(take_error(error));
      return removed != FALSE;
    };
    auto removed = bounded<bool>(std::move(clear));
    if (!removed && load(key) == Result<std::optional<std::string>>(std::nullopt)) return true;
    return answered(std::move(removed));
  }

 private:
  // A call's outcome: its answer, or none when the service did not answer
  // within the limit (the call may still be done later).
  template <class T>
  using Outcome = std::optional<Result<T>>;

  template <class T>
  static Result<T> answered(Outcome<T> outcome) {
    if (outcome) return std::move(*outcome);
    return fail(std::string("the secret service did not answer in time (is the keyring locked?)"));
  }

  // Runs `call` on a blocking-pool thread and waits at most the limit.
  template <class T, class Call>
  Outcome<T> bounded(Call call) {
    if (!session_bus_reachable())
      return Result<T>(fail(
          std::string("no D-Bus session bus is running, so the secret service cannot be reached")));
    auto cancellable = std::make_shared<CancellableRef>(g_cancellable_new());
    auto result = std::make_shared<base::OneShot<Result<T>>>();
    auto spawned = base::spawn_blocking([call = std::move(call), cancellable, result] {
      follow_the_daemon(cancellable->cancellable);
      auto answer = call(cancellable->cancellable);
      // The daemon can be replaced between the look and the call (a restart
      // whose new daemon took the name only now): the call then reached a
      // daemon that knows nothing of its session. It is made once more, on
      // a connection to the daemon that runs now.
      if (!answer && !g_cancellable_is_cancelled(cancellable->cancellable) &&
          follow_the_daemon(cancellable->cancellable))
        answer = call(cancellable->cancellable);
      result->send(std::move(answer));
    });
    if (!spawned) return Result<T>(fail(spawned.error()));
    if (auto answer = result->wait_for(limit_)) {
      // A daemon that went away (killed) makes every later call fail on its
      // old connection; dropping it lets the next call find the service
      // that runs now.
      if (!*answer) secret_service_disconnect();
      return std::move(*answer);
    }
    g_cancellable_cancel(cancellable->cancellable);
    return std::nullopt;
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

bool session_bus_reachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code error;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

std::shared_ptr<SecretStore> secret_service(std::chrono::milliseconds call_limit) {
  return std::make_shared<SecretService>(call_limit);
}

}  // namespace platform::x11
