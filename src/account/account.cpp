#include "account/account.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "account/service.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"

namespace account {
namespace {

constexpr const char* kSessionKey = "session";
// Says that a sign-out still owes the removal of the stored session; it
// holds no secret, only this line.
constexpr const char* kPendingMarkerFile = "sign-out-pending";
constexpr std::string_view kPendingMarkerText =
    "A sign-out could not remove the stored session; it is removed before any is read.\n";
constexpr std::string_view kSignInFirst = "Sign in to Tarvik first.";
// How long a new sign-in waits for the one it replaced to close its
// listener, so it does not meet its own port still taken.
constexpr auto kReplacedListenerGrace = std::chrono::seconds(2);

std::uint64_t plus_seconds(std::uint64_t now, std::uint64_t seconds) {
  return seconds > std::numeric_limits<std::uint64_t>::max() - now
             ? std::numeric_limits<std::uint64_t>::max()
             : now + seconds;
}

std::string owed_sentence(const std::string& error) {
  std::string reason = error;
  while (reason.ends_with('.')) reason.pop_back();
  return fmt::format(
      "You are signed out here, but your sign-in could not be removed from the keyring ({}). "
      "Tarvik removes it as soon as the keyring answers again and will not use it meanwhile.",
      reason);
}

}  // namespace

std::string to_stored(const Session& session) {
  base::json::OrderedJson stored = base::json::OrderedJson::object();
  stored["refresh_token"] = session.refresh_token;
  stored["email"] = session.email;
  stored["name"] = session.name;
  stored["verified_at"] = session.verified_at;
  return base::json::compact(stored);
}

std::optional<Session> from_stored(std::string_view bytes) {
  auto parsed = base::json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& stored = *parsed;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto found = stored.find(key);
    if (found == stored.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  Session session;
  auto refresh_token = text("refresh_token");
  auto email = text("email");
  auto verified_at = stored.find("verified_at");
  if (!refresh_token || !email || verified_at == stored.end()) return std::nullopt;
  auto seconds = base::json::read_u64(*verified_at);
  if (!seconds) return std::nullopt;
  session.refresh_token = std::move(*refresh_token);
  session.email = std::move(*email);
  session.verified_at = *seconds;
  if (stored.contains("name")) {
    auto name = text("name");
    if (!name) return std::nullopt;
    session.name = std::move(*name);
  }
  return session;
}

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool fresh(const Session& session, std::uint64_t now) {
  std::uint64_t age = session.verified_at > now ? 0 : now - session.verified_at;
  return age <= kFreshFor;
}

Account::Account(oauth::Clerk clerk, std::shared_ptr<vault::Vault> vault,
                 std::optional<std::filesystem::path> pending_marker)
    : clerk_(std::move(clerk)),
      vault_(std::move(vault)),
      pending_marker_(pending_marker.value_or(config::config_dir() / kPendingMarkerFile)) {
  std::lock_guard removal(removal_mutex_);
  struct stat info;
  if (::lstat(pending_marker_.c_str(), &info) == 0) {
    // A sign-out the user saw is finished before anything is read: until
    // then the stored session is not ours to use.
    if (!remove_stored_locked()) return;
  }
  if (auto bytes = vault_->load(kSessionKey)) session_ = from_stored(*bytes);
}

Status Account::keep(const Session& session) {
  // Under the removal lock: a retried removal never takes away a session
  // stored after it was owed, and the new session settles what was owed.
  std::lock_guard removal(removal_mutex_);
  TRY_STATUS(vault_->save(kSessionKey, to_stored(session)));
  if (owed_) {
    owed_.reset();
    if (::unlink(pending_marker_.c_str()) != 0 && errno != ENOENT)
      base::log::line("[account]", "could not remove the sign-out marker: {}",
                      std::strerror(errno));
  }
  std::unique_lock lock(session_mutex_);
  session_ = session;
  return {};
}

Status Account::remove_stored_locked() {
  if (auto removed = vault_->remove(kSessionKey); !removed) {
    owed_ = owed_sentence(removed.error());
    return fail(*owed_);
  }
  owed_.reset();
  if (::unlink(pending_marker_.c_str()) != 0 && errno != ENOENT)
    base::log::line("[account]", "could not remove the sign-out marker: {}", std::strerror(errno));
  return {};
}

Status Account::forget() {
  {
    std::unique_lock lock(session_mutex_);
    session_.reset();
  }
  std::lock_guard removal(removal_mutex_);
  if (remove_stored_locked()) return {};
  // Said on disk, so the next start finishes the removal before it reads.
  auto created = base::files::create_folders(pending_marker_.parent_path());
  auto marked = created ? base::files::write_atomic(pending_marker_, kPendingMarkerText,
                                                     base::files::Parent::kMustExist)
                        : created;
  if (!marked) {
    base::log::line("[account]", "could not write the sign-out marker: {}", marked.error());
    return fail(fmt::format(
        "You are signed out here, but your sign-in could not be removed from the keyring, and "
        "Tarvik could not note that it is owed ({}): the next start may find it signed in again.",
        marked.error()));
  }
  return fail(*owed_);
}

Status Account::finish_sign_out() {
  std::lock_guard removal(removal_mutex_);
  if (!owed_) return {};
  return remove_stored_locked();
}

std::optional<std::string> Account::sign_out_owed() const {
  std::lock_guard removal(removal_mutex_);
  return owed_;
}

std::optional<Session> Account::current() const {
  std::shared_lock lock(session_mutex_);
  return session_;
}

Profile Account::profile() const {
  std::shared_lock lock(session_mutex_);
  if (!session_ || !fresh(*session_, now_seconds())) return Profile{};
  return Profile{.email = session_->email, .name = session_->name, .signed_in = true};
}

bool Account::signed_in() const {
  std::shared_lock lock(session_mutex_);
  return session_ && fresh(*session_, now_seconds());
}

Result<std::string> Account::token() {
  std::lock_guard lock(access_mutex_);
  if (access_ && access_->expires_at > plus_seconds(now_seconds(), 60) && signed_in())
    return access_->token;
  return refresh_locked(access_);
}

Result<std::string> Account::refresh() {
  std::lock_guard lock(access_mutex_);
  return refresh_locked(access_);
}

Result<std::string> Account::refresh_locked(std::optional<Access>& cache) {
  std::optional<Session> session = current();
  if (!session) return fail(std::string(kSignInFirst));
  oauth::TokenOutcome outcome = clerk_.tokens({{"grant_type", "refresh_token"},
                                               {"refresh_token", session->refresh_token},
                                               {"client_id", clerk_.client_id}});
  if (std::holds_alternative<oauth::Refused>(outcome)) {
    cache.reset();
    (void)forget();  // a removal it owes is said by the account's standing
    return fail(std::string(kSignInFirst));
  }
  if (auto* sentence = std::get_if<std::string>(&outcome)) return fail(*sentence);
  auto& granted = std::get<oauth::Tokens>(outcome);
  Session renewed{.refresh_token = granted.refresh_token.value_or(session->refresh_token),
                  .email = session->email,
                  .name = session->name,
                  .verified_at = now_seconds()};
  TRY_STATUS(keep(renewed));
  cache = Access{.token = granted.access_token,
                 .expires_at = plus_seconds(now_seconds(), granted.expires_in)};
  return granted.access_token;
}

std::shared_ptr<base::CancelToken> Account::replace_cancel_signal() {
  std::lock_guard lock(cancel_mutex_);
  cancel_->cancel();
  cancel_ = std::make_shared<base::CancelToken>();
  return cancel_;
}

Result<Profile> Account::sign_in(bool create, const oauth::PageOpener& open) {
  std::shared_ptr<base::CancelToken> cancel = replace_cancel_signal();
  Result<oauth::Tokens> granted;
  {
    std::unique_lock lock(listening_mutex_);
    listening_changed_.wait_for(lock, kReplacedListenerGrace, [&] { return listening_ == 0; });
    ++listening_;
  }
  granted = clerk_.authorize(create, open, *cancel);
  {
    std::lock_guard lock(listening_mutex_);
    --listening_;
  }
  listening_changed_.notify_all();
  if (!granted) return fail(granted.error());

  // From here on the sign-in runs to its end.
  oauth::Person person = TRY(clerk_.person(granted->access_token));
  if (!granted->refresh_token)
    return fail("Clerk did not return a lasting sign-in. Allow the offline_access scope.");

  std::lock_guard lock(access_mutex_);
  TRY_STATUS(keep(Session{.refresh_token = *granted->refresh_token,
                          .email = person.email,
                          .name = person.name,
                          .verified_at = now_seconds()}));
  access_ = Access{.token = granted->access_token,
                   .expires_at = plus_seconds(now_seconds(), granted->expires_in)};
  return profile();
}

void Account::cancel_sign_in() {
  std::lock_guard lock(cancel_mutex_);
  cancel_->cancel();
}

Status Account::sign_out() {
  cancel_sign_in();
  std::optional<Session> session;
  Status forgotten;
  {
    std::lock_guard lock(access_mutex_);
    session = current();
    access_.reset();
    forgotten = forget();
  }
  if (session) clerk_.revoke(session->refresh_token);
  return forgotten;
}

bool signed_in() { return service::account().signed_in(); }

}  // namespace account
