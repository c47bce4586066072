#include "account/account.h"

#include <limits>

#include "account/service.h"
#include "base/json.h"

namespace account {
namespace {

constexpr const char* kSessionKey = "session";
constexpr std::string_view kSignInFirst = "Sign in to Tarvik first.";
// How long a new sign-in waits for the one it replaced to close its
// listener, so it does not meet its own port still taken.
constexpr auto kReplacedListenerGrace = std::chrono::seconds(2);

std::uint64_t plus_seconds(std::uint64_t now, std::uint64_t seconds) {
  return seconds > std::numeric_limits<std::uint64_t>::max() - now
             ? std::numeric_limits<std::uint64_t>::max()
             : now + seconds;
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

Account::Account(oauth::Clerk clerk, std::shared_ptr<vault::Vault> vault)
    : clerk_(std::move(clerk)), vault_(std::move(vault)) {
  if (auto bytes = vault_->load(kSessionKey)) session_ = from_stored(*bytes);
}

Status Account::keep(const Session& session) {
  TRY_STATUS(vault_->save(kSessionKey, to_stored(session)));
  std::unique_lock lock(session_mutex_);
  session_ = session;
  return {};
}

void Account::forget() {
  vault_->remove(kSessionKey);
  std::unique_lock lock(session_mutex_);
  session_.reset();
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
    forget();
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

void Account::sign_out() {
  cancel_sign_in();
  std::optional<Session> session;
  {
    std::lock_guard lock(access_mutex_);
    session = current();
    access_.reset();
    forget();
  }
  if (session) clerk_.revoke(session->refresh_token);
}

bool signed_in() { return service::account().signed_in(); }

}  // namespace account
