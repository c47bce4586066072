// The process-wide account and the maker's account server: the account
// object every subsystem asks, the account server's base address, the
// authenticated JSON call under its "/api" path, the hosted model service's
// base address and bearer token, and the session keeper that renews the
// session twice a day. Any thread but the main thread may call the
// functions that make requests (`managed_token`, `call`, `keep_confirmed`).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

namespace account::service {

// The process-wide account (ACCOUNT), created on first use from the outside
// addresses in use and the desktop's secret store. Never destroyed.
Account& account();
// Replaces the process-wide account (start-up of the test tool, tests). The
// replaced one stays alive, so references to it remain valid.
void install(std::shared_ptr<Account> replacement);

// The account server's base address (API), without "/api" and without a
// trailing "/"; none when no usable https address is configured. A plain
// http address on the loopback interface (the test tool's stand-in server)
// is taken as well.
std::optional<std::string> api_base();

// Base address of the hosted ("managed") model service, ending in "/api";
// callers append their own paths ("/chat/completions", "/models", "/stt").
std::string managed_endpoint();

// The access token the hosted model service expects as "Bearer TOKEN", or the
// sentence that tells the user why there is none ("Sign in to Tarvik first.").
Result<std::string> managed_token();

// An authenticated JSON call to the account server: METHOD base + "/api" +
// `path` with the account's bearer token and `body` as JSON. Answers the
// reply's JSON (null for an empty or non-JSON body) or the sentence.
Result<base::json::Json> call(base::http::Method method, std::string_view path,
                              const std::optional<base::json::Json>& body);

// One pass of the session keeper: notes whether the account is signed in,
// refreshes the session, and answers whether the signed-in state changed
// and how long to sleep before the next pass (12 h after a success or "Sign
// in to Tarvik first.", 15 min after any other failure).
struct KeeperPass {
  bool changed = false;
  std::chrono::seconds sleep{0};
};
KeeperPass keeper_pass(Account& account);

// How often what the keyring still owes (a sign-out's removal, the read of
// a session it did not answer, a renewed session's write) is tried again.
inline constexpr std::chrono::seconds kOwedRemovalRetry{15};

// The signed-in state at the program's start, read off the main thread and
// waited for at most `patience`: none while the keyring has not answered
// (slow, locked, not up yet), which is neither signed in nor signed out.
std::optional<bool> signed_in_at_start(std::chrono::milliseconds patience);

// The session keeper: runs passes for the life of the process and calls
// `on_change` whenever the signed-in state flipped or became known; between
// passes it settles what the keyring owes every kOwedRemovalRetry and calls
// `on_settled` when only the account screens' sentence changed. Returns only
// when `stop` (if given) fires.
void keep_confirmed(std::function<void()> on_change, const base::CancelToken* stop = nullptr,
                    std::function<void()> on_settled = {});

}  // namespace account::service
