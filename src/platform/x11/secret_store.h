// The Secret Service (gnome-keyring, KWallet) through libsecret: one item of
// the default collection per key, with the attributes service "Tarvik" and
// account = the key name; the item's secret is the stored bytes. Every call
// is bounded in time: a keyring that waits on an invisible unlock prompt
// turns into an error instead of a hang. Any thread may call it.
#pragma once

#include <chrono>
#include <memory>

#include "platform/secret_store.h"

namespace platform::x11 {

// The store on the desktop's Secret Service. Calls fail with the service's
// error text; with no D-Bus session bus at all they fail at once (no bus is
// started on the user's behalf).
std::shared_ptr<SecretStore> secret_service(
    std::chrono::milliseconds call_limit = std::chrono::seconds(10));

// True when a D-Bus session bus is named in the environment.
bool session_bus_reachable();

}  // namespace platform::x11
