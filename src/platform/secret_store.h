// The desktop's store of secrets as the core sees it: byte strings addressed
// by a key name, kept safe by the desktop (on Linux the Secret Service, one
// item per key with the attributes service "Tarvik" and account = the key).
// Two implementations: x11/secret_store (libsecret) and fake/secret_store
// (in memory, for tests and for the test tool without a session bus). Any
// thread may call them; the calls may wait on the desktop, so never call them
// on the main thread after start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored bytes; none when there is no item. The error is the store's
  // own text.
  virtual Result<std::optional<std::string>> load(std::string_view key) = 0;
  // Stores the bytes, replacing what was there.
  virtual Status save(std::string_view key, std::string_view bytes) = 0;
  // Removes the item; answers false when there was none.
  virtual Result<bool> remove(std::string_view key) = 0;
};

}  // namespace platform
