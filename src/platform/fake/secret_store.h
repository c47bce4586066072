// An in-memory store of secrets for tests, and for the test tool when no
// session bus runs. A test can make the next operations fail with a given
// error text, as a locked or missing keyring would. Any thread may use it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace platform::fake {

class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> load(std::string_view key) override;
  Status save(std::string_view key, std::string_view bytes) override;
  Result<bool> remove(std::string_view key) override;

  // Every later operation of that kind fails with `error` (none: succeeds).
  void fail_loads(std::optional<std::string> error);
  void fail_saves(std::optional<std::string> error);
  void fail_removes(std::optional<std::string> error);
  // Every later save takes this long before it stores (a slow keyring).
  void pause_saves(std::chrono::milliseconds pause);
  // The stored bytes, as a test inspects them, without touching the failures.
  std::optional<std::string> peek(const std::string& key) const;
  void put(const std::string& key, std::string bytes);
  // How many operations of each kind were asked for.
  int loads() const;
  int saves() const;
  int removes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  std::optional<std::string> load_error_, save_error_, remove_error_;
  int loads_ = 0, saves_ = 0, removes_ = 0;
  std::chrono::milliseconds save_pause_{0};
};

}  // namespace platform::fake
