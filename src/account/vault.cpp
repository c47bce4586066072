#include "account/vault.h"

#include <fmt/format.h>

#include "base/log.h"

namespace account::vault {

void Credentials::note(std::string_view what, std::string_view key, const std::string& error) {
  std::string line = fmt::format("could not {} {}: {}", what, key, error);
  {
    std::lock_guard lock(noted_mutex_);
    if (line == noted_) return;
    noted_ = line;
  }
  base::log::line("[vault]", "{}", line);
}

void Credentials::clear_note() {
  std::lock_guard lock(noted_mutex_);
  noted_.clear();
}

Result<std::optional<std::string>> Credentials::load(std::string_view key) {
  auto loaded = store_->load(key);
  if (!loaded) {
    note("read", key, loaded.error());
  } else {
    clear_note();
  }
  return loaded;
}

Status Credentials::save(std::string_view key, std::string_view bytes) {
  auto saved = store_->save(key, bytes);
  if (!saved) return fail(std::string(kCouldNotSave) + saved.error());
  clear_note();
  return {};
}

Status Credentials::remove(std::string_view key) {
  auto removed = store_->remove(key);
  if (!removed) {
    note("remove", key, removed.error());
    return fail(removed.error());
  }
  clear_note();
  return {};
}

}  // namespace account::vault
