#include "account/vault.h"

#include "base/log.h"

namespace account::vault {

std::optional<std::string> Credentials::load(std::string_view key) {
  auto loaded = store_->load(key);
  if (!loaded) {
    base::log::line("[vault]", "could not read {}: {}", key, loaded.error());
    return std::nullopt;
  }
  return std::move(*loaded);
}

Status Credentials::save(std::string_view key, std::string_view bytes) {
  auto saved = store_->save(key, bytes);
  if (!saved) return fail("This computer could not save this securely: " + saved.error());
  return {};
}

Status Credentials::remove(std::string_view key) {
  auto removed = store_->remove(key);
  if (!removed) {
    base::log::line("[vault]", "could not remove {}: {}", key, removed.error());
    return fail(removed.error());
  }
  return {};
}

}  // namespace account::vault
