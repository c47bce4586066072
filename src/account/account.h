// The user's account with the maker's hosted service: one process-wide
// object holding the identity service's settings, the vault, the current
// session, the cached access token behind the token lock, and the sign-in
// cancel signal. The session (a refresh token with the e-mail address, name
// and time of the last confirmation) is the only lasting record of a
// sign-in; it lives in the desktop's secret store, never in a file.
//
// Lock order: the token lock before the session lock, never the reverse. The
// session lock is held only to copy or replace the slot; the token lock is
// held across a refresh, so only one refresh runs at a time.
//
// Every method is safe on any thread. `signed_in`, `profile` and `current`
// never wait on the network; the others may, so never call them on the main
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "account/oauth.h"
#include "account/vault.h"
#include "base/result.h"
#include "base/sync.h"

namespace account {

// How long a confirmed session counts as signed in: 7 days.
inline constexpr std::uint64_t kFreshFor = 604800;

// The stored session.
struct Session {
  std::string refresh_token{};    // the identity service's refresh token
  std::string email{};            // as the identity service gave it
  std::string name{};             // display name, may be empty
  std::uint64_t verified_at = 0;  // UNIX seconds of the last sign-in or refresh
};

// The session's stored form: one compact JSON object, keys in field order.
std::string to_stored(const Session& session);
// Reads the stored form (any key order, unknown keys ignored; `name` may be
// missing); none when it is not such JSON.
std::optional<Session> from_stored(std::string_view bytes);

// The cached access token, in memory only.
struct Access {
  std::string token{};
  std::uint64_t expires_at = 0;  // UNIX seconds
};

// What the account screens show.
struct Profile {
  std::string email{};
  std::string name{};
  bool signed_in = false;
};

// Seconds since the UNIX epoch; 0 when the clock stands before 1970.
std::uint64_t now_seconds();

// The freshness rule: at most kFreshFor seconds since `verified_at` (a time
// in the future counts as 0 seconds ago).
bool fresh(const Session& session, std::uint64_t now);

class Account {
 public:
  // Builds the account and reads the stored session. Never fails. A sign-out
  // whose removal from the store is still owed (`pending_marker` exists) is
  // finished first, and until it is, no session is read: the account starts
  // signed out. The marker defaults to "sign-out-pending" in the settings
  // folder.
  Account(oauth::Clerk clerk, std::shared_ptr<vault::Vault> vault,
          std::optional<std::filesystem::path> pending_marker = std::nullopt);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const oauth::Clerk& clerk() const { return clerk_; }

  // Stores the session in the vault, then makes it current. On an error the
  // current session stays as it was.
  Status keep(const Session& session);
  // Clears the current session at once, then removes the stored one. When
  // the store cannot remove it (the keyring is gone), the removal is owed:
  // a marker file (no secret in it) says so, `finish_sign_out` and the next
  // start try again, and nothing is read from the store until it is done.
  // Answers the sentence that says the sign-out did not reach the store.
  Status forget();
  // Tries an owed removal again; answers the sentence while it is still
  // owed (nothing owed: success).
  Status finish_sign_out();
  // The sentence for the user while a removal is owed, else none.
  std::optional<std::string> sign_out_owed() const;
  // The current session, stale or not.
  std::optional<Session> current() const;
  Profile profile() const;
  bool signed_in() const;

  // An access token: the cached one with more than 60 s left while the
  // session is fresh, else a freshly granted one; or the sentence.
  Result<std::string> token();
  // Takes the token lock and runs the refresh grant.
  Result<std::string> refresh();

  // The whole browser sign-in; answers the new profile.
  Result<Profile> sign_in(bool create, const oauth::PageOpener& open);
  // Wakes the sign-in that is running, if any.
  void cancel_sign_in();
  // Forgets the session and revokes its refresh token. The session is
  // forgotten in memory whatever happens; the error is `forget`'s sentence.
  Status sign_out();

 private:
  // The refresh grant; the caller holds the token lock.
  Result<std::string> refresh_locked(std::optional<Access>& cache);
  std::shared_ptr<base::CancelToken> replace_cancel_signal();

  // Removes the stored session and, when that worked, the marker; the
  // caller holds removal_mutex_.
  Status remove_stored_locked();

  oauth::Clerk clerk_;
  std::shared_ptr<vault::Vault> vault_;

  // The removal owed by a sign-out: one at a time, and its last failure.
  mutable std::mutex removal_mutex_;
  std::filesystem::path pending_marker_;
  std::optional<std::string> owed_;

  mutable std::shared_mutex session_mutex_;
  std::optional<Session> session_;

  std::mutex access_mutex_;  // the token lock
  std::optional<Access> access_;

  std::mutex cancel_mutex_;
  std::shared_ptr<base::CancelToken> cancel_ = std::make_shared<base::CancelToken>();

  // Browser steps still holding the loopback port; a new sign-in waits,
  // briefly, for the one it replaced to let go of it.
  std::mutex listening_mutex_;
  std::condition_variable listening_changed_;
  int listening_ = 0;
};

// Whether the process-wide account is signed in (the gate of most features).
bool signed_in();

}  // namespace account
