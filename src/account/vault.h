// The account's store of secrets: byte strings addressed by key names. The
// session lives under the key "session". `Credentials` keeps them in the
// desktop's secret store (never in a plain file) and turns the store's
// failures into the account's diagnostic lines and sentence. Any thread may
// call it; calls may wait on the desktop's secret service.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/secret_store.h"

namespace account::vault {

// How a failed save begins; the store's own text follows.
inline constexpr std::string_view kCouldNotSave = "This computer could not save this securely: ";

class Vault {
 public:
  virtual ~Vault() = default;
  // The stored bytes, or none when nothing is stored; the error is the
  // store's own text when it did not answer (which is not "nothing stored").
  virtual Result<std::optional<std::string>> load(std::string_view key) = 0;
  // Stores the bytes under the key, replacing what was there; the error is
  // the sentence for the user.
  virtual Status save(std::string_view key, std::string_view bytes) = 0;
  // Removes the key (the "delete" of the store); a missing key is no failure.
  // The error is the store's own text.
  virtual Status remove(std::string_view key) = 0;
};

// The vault on the desktop's secret store. A missing item reads as none,
// silently; any other failure to read or remove writes one "[vault]" line
// with the key name and the store's error text (never the secret), once
// while the store keeps failing the same way (it is retried every few
// seconds).
class Credentials final : public Vault {
 public:
  explicit Credentials(std::shared_ptr<platform::SecretStore> store) : store_(std::move(store)) {}
  Result<std::optional<std::string>> load(std::string_view key) override;
  Status save(std::string_view key, std::string_view bytes) override;
  Status remove(std::string_view key) override;

 private:
  // Logs the failure unless it is the one logged last; a success clears it.
  void note(std::string_view what, std::string_view key, const std::string& error);
  void clear_note();

  std::shared_ptr<platform::SecretStore> store_;
  std::mutex noted_mutex_;
  std::string noted_;
};

}  // namespace account::vault
