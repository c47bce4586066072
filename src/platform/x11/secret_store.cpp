// libsecret's synchronous calls run on a blocking-pool thread each, with a
// GCancellable; the caller waits a bounded time and cancels the call when
// the service does not answer (a locked keyring showing a prompt nobody can
// see). The worker owns everything it touches, so it may outlive the wait.
#include "platform/x11/secret_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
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

struct CancellableRef {
  explicit CancellableRef(GCancellable* c) : cancellable(c) {}
  ~CancellableRef() { g_object_unref(cancellable); }
  GCancellable* cancellable;
};

class SecretService final : public SecretStore {
 public:
  explicit SecretService(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::optional<std::string>> load(std::string_view key) override {
    return bounded<std::optional<std::string>>(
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
        });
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
    if (!saved) return fail(saved.error());
    return {};
  }

  Result<bool> remove(std::string_view key) override {
    return bounded<bool>([key = std::string(key)](GCancellable* cancellable) -> Result<bool> {
      GError* error = nullptr;
      gboolean removed = secret_password_clear_sync(schema(), cancellable, &error, "service",
                                                    kService, "account", key.c_str(), nullptr);
      if (error) return fail(take_error(error));
      return removed != FALSE;
    });
  }

 private:
  // Runs `call` on a blocking-pool thread and waits at most the limit.
  template <class T, class Call>
  Result<T> bounded(Call call) {
    if (!session_bus_reachable())
      return fail(
          std::string("no D-Bus session bus is running, so the secret service cannot be reached"));
    auto cancellable = std::make_shared<CancellableRef>(g_cancellable_new());
    auto result = std::make_shared<base::OneShot<Result<T>>>();
    base::spawn_blocking([call = std::move(call), cancellable, result] {
      result->send(call(cancellable->cancellable));
    });
    if (auto answer = result->wait_for(limit_)) {
      // libsecret keeps its connection to the service that answered first;
      // when that daemon went away (killed, restarted) every later call
      // fails on its old name. Dropping it lets the next call find the
      // service that runs now.
      if (!*answer) secret_service_disconnect();
      return std::move(*answer);
    }
    g_cancellable_cancel(cancellable->cancellable);
    return fail(std::string("the secret service did not answer in time (is the keyring locked?)"));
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
