// The desktop's Secret Service through libsecret, against the gnome-keyring
// that the test desktop starts: items are found by service "Tarvik" and the
// key, read back byte for byte, replaced, and removed.
#include "platform/x11/secret_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../support/scoped_environment.h"

namespace {

TEST(SecretService, KeepsReplacesAndRemovesItems) {
  if (!platform::x11::session_bus_reachable()) GTEST_SKIP() << "no D-Bus session bus";
  auto store = platform::x11::secret_service();
  const std::string key = "test-" + std::to_string(::getpid());
  ASSERT_EQ(store->load(key), Result<std::optional<std::string>>(std::nullopt));
  ASSERT_TRUE(store->save(key, R"({"refresh_token":"r"})"));
  EXPECT_EQ(store->load(key), Result<std::optional<std::string>>(R"({"refresh_token":"r"})"));
  ASSERT_TRUE(store->save(key, "second"));
  EXPECT_EQ(store->load(key), Result<std::optional<std::string>>("second"));
  EXPECT_EQ(store->remove(key), Result<bool>(true));
  EXPECT_EQ(store->remove(key), Result<bool>(false));
  EXPECT_EQ(store->load(key), Result<std::optional<std::string>>(std::nullopt));
}

TEST(SecretService, WithoutASessionBusEveryCallFailsAtOnce) {
  test_support::ScopedEnvironment no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test_support::ScopedEnvironment no_runtime("XDG_RUNTIME_DIR", "/nonexistent");
  auto store = platform::x11::secret_service();
  auto saved = store->save("k", "v");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("no D-Bus session bus"), std::string::npos);
  EXPECT_FALSE(store->load("k"));
}

}  // namespace
