// The user's account with the maker's hosted service: one process-wide
// object holding the identity service's settings, the vault, the current
// session, the cached access token behind the token lock, and the sign-in
// cancel signal. The session (a refresh token with the e-mail address, name
// and time of the last confirmation) is the only lasting record of a
// sign-in; it lives in the desktop's secret store, never in a file.
//
// Lock order: the token lock, then the store lock, then the session lock,
// never the reverse. The session lock is held only to copy or replace the
// slot; the store lock across one conversation with the store; the token
// lock across a refresh, so only one refresh runs at a time.
//
// The store is the keyring, which may be locked, slow, gone or shared with
// another process of the program. Memory is what this process uses; what
// the store still owes (a removal, a read, a write) is tried again at the
// next use and every few seconds, and said on the account screens.
//
// Every method is safe on any thread. `signed_in`, `profile` and `current`
// never wait on the network; the others may, so never call them on the main
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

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

class Account : public std::enable_shared_from_this<Account> {
 public:
  // When the stored session is read: at once (the constructor waits on the
  // store), or at the first `settle` (the program's start, which must not
  // wait on the keyring on the main thread).
  enum class Reading { kNow, kLater };

  // What a `settle` changed, for the announcement.
  enum class Settled {
    kNothing,
    kNotice,    // only the sentence the account screens show
    kStanding,  // the session became known, or the signed-in state flipped
  };

  // Builds the account; with kNow it also reads the stored session. Never
  // fails. A store that does not answer leaves the session unknown (not
  // signed out): it is read again when next needed and by `settle`. A
  // sign-out whose removal from the store is still owed (`pending_marker`
  // names the sessions it signed out) is finished first: a stored session it
  // names is removed, never used. The marker defaults to
  // "sign-out-pending" in the settings folder.
  Account(oauth::Clerk clerk, std::shared_ptr<vault::Vault> vault,
          std::optional<std::filesystem::path> pending_marker = std::nullopt,
          Reading reading = Reading::kNow);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const oauth::Clerk& clerk() const { return clerk_; }

  // A sign-in: stores the session in the vault, then makes it current. On an
  // error the current session stays as it was. Any sign-in settles a
  // sign-out still owed, for every process (the marker goes).
  Status keep(const Session& session);
  // Clears the current session at once, then removes the stored one, but
  // only when it is this session (or the one it was renewed from): a newer
  // sign-in stored by another process stays. When the store cannot remove
  // it (the keyring is gone), the removal is owed: a marker file names the
  // session by a digest (never the secret), `settle` and the next start try
  // again, and nothing it names is used meanwhile. Answers the sentence that
  // says the sign-out did not reach the store.
  Status forget();
  // Does what the store still owes, one attempt each: an owed removal, the
  // read of a session that could not be read, the write of a renewed
  // session the store did not take. Waits on the store: never on the main
  // thread.
  Settled settle();
  // Tries an owed removal again; answers the sentence while it is still
  // owed (nothing owed: success).
  Status finish_sign_out();
  // The sentence for the user while a removal is owed, else none.
  std::optional<std::string> sign_out_owed() const;
  // Whether the store has answered what it holds (else the session is
  // unknown: neither signed in nor signed out).
  bool known() const;
  // The sentence the account screens show while the store owes something
  // (a removal, a read, a write), else none.
  std::optional<std::string> notice() const;
  // The current session, stale or not.
  std::optional<Session> current() const;
  Profile profile() const;
  bool signed_in() const;
  // The gate of the features that need a sign-in, for callers off the main
  // thread: a session that could not be read is read again first. Answers
  // "Sign in to Tarvik first." when signed out, or the sentence that says
  // the keyring did not answer.
  Status require_signed_in();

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
  // A renewed session the store has not taken yet.
  struct Unsaved {
    // Refresh tokens of the sessions the store may hold from this process:
    // the one renewed when the write was first owed, and each renewed
    // since (a store that answered late may have taken one).
    std::vector<std::string> lineage;
    std::string error;  // the store's last error
  };
  // The session and what the store still owes, guarded by the session lock.
  struct Slot {
    std::optional<Session> session{};
    // A removal owed by a sign-out: digests of the sessions it removes
    // (empty: whatever is stored), whether the marker notes it, and the
    // sentence once an attempt failed.
    std::optional<std::vector<std::string>> owed_removal{};
    bool owed_in_marker = false;
    std::optional<std::string> owed{};
    // The stored session is unknown: "" before the first read, else the
    // store's error.
    std::optional<std::string> unread{};
    std::optional<Unsaved> unsaved{};
  };

  // The refresh grant; the caller holds the token lock.
  Result<std::string> refresh_locked(std::optional<Access>& cache);
  // A renewed session: current at once, then stored; a store that fails
  // owes the write.
  void renew(const Session& renewed, const Session& refreshed);
  // The identity service refused `refreshed`: the stored session is removed
  // only when it is that one (or what it was renewed from); a different,
  // newer stored session is answered, so the refresh goes on with it.
  std::optional<Session> refused(const Session& refreshed);
  std::shared_ptr<base::CancelToken> replace_cancel_signal();
  // Reads the stored session when it is unknown, unless another caller
  // asked the store meanwhile; at the moment it is needed.
  void read_at_need();
  // Settles an owed write in the background, one attempt at a time.
  void settle_later();

  Slot slot() const;
  template <class Change>
  void change(Change&& change) {
    std::unique_lock lock(session_mutex_);
    change(slot_);
  }

  // The steps of `settle`; the caller holds store_mutex_.
  void settle_read_locked();
  void settle_removal_locked();
  void settle_write_locked();
  // Removes the stored session when it is one the owed removal names, and
  // settles the removal; the sentence when the store did not do it.
  Status remove_owed_locked();
  // Settles an owed removal: nothing owed, the marker gone (any process's).
  void settle_owed_locked();

  oauth::Clerk clerk_;
  std::shared_ptr<vault::Vault> vault_;
  std::filesystem::path pending_marker_;

  // One conversation with the store at a time. Taken after the token lock,
  // before the session lock.
  mutable std::mutex store_mutex_;
  bool marker_read_ = false;  // under store_mutex_
  std::atomic<std::uint64_t> read_attempts_{0};
  std::atomic<bool> write_owed_{false};
  std::atomic<bool> settling_later_{false};

  mutable std::shared_mutex session_mutex_;
  Slot slot_;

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

// Whether the process-wide account is signed in; memory only, any thread.
bool signed_in();
// The gate of most features on the process-wide account, off the main
// thread (`Account::require_signed_in`).
Status require_signed_in();

}  // namespace account
