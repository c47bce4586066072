#include "platform/fake/secret_store.h"

#include <thread>

namespace platform::fake {

Result<std::optional<std::string>> MemorySecretStore::load(std::string_view key) {
  std::lock_guard lock(mutex_);
  ++loads_;
  if (load_error_) return fail(*load_error_);
  auto found = items_.find(key);
  if (found == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

Status MemorySecretStore::save(std::string_view key, std::string_view bytes) {
  std::chrono::milliseconds pause;
  {
    std::lock_guard lock(mutex_);
    pause = save_pause_;
  }
  if (pause > std::chrono::milliseconds(0)) std::this_thread::sleep_for(pause);
  std::lock_guard lock(mutex_);
  ++saves_;
  if (save_error_) return fail(*save_error_);
  items_.insert_or_assign(std::string(key), std::string(bytes));
  return {};
}

Result<bool> MemorySecretStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  ++removes_;
  if (remove_error_) return fail(*remove_error_);
  auto found = items_.find(key);
  if (found == items_.end()) return false;
  items_.erase(found);
  return true;
}

void MemorySecretStore::fail_loads(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  load_error_ = std::move(error);
}
void MemorySecretStore::fail_saves(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  save_error_ = std::move(error);
}
void MemorySecretStore::pause_saves(std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  save_pause_ = pause;
}
void MemorySecretStore::fail_removes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(error);
}

std::optional<std::string> MemorySecretStore::peek(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = items_.find(key);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void MemorySecretStore::put(const std::string& key, std::string bytes) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(key, std::move(bytes));
}

int MemorySecretStore::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}
int MemorySecretStore::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}
int MemorySecretStore::removes() const {
  std::lock_guard lock(mutex_);
  return removes_;
}

}  // namespace platform::fake
