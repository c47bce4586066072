#include "account/account.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <tuple>

#include "account/service.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/text.h"
#include "config/config.h"

namespace account {
namespace {

constexpr const char* kSessionKey = "session";
// Says that a sign-out still owes the removal of a stored session; it holds
// no secret: this line, then one "session DIGEST" line per session it
// removes (a marker without one, from an earlier version, owes whatever is
// stored).
constexpr const char* kPendingMarkerFile = "sign-out-pending";
constexpr std::string_view kPendingMarkerText =
    "A sign-out could not remove the stored session; a session named here is removed before it "
    "is used.\n";
constexpr std::string_view kMarkerSession = "session ";
// Far above any marker this program writes.
constexpr std::size_t kMarkerLimit = 64u << 10;
constexpr std::string_view kSignInFirst = "Sign in to Tarvik first.";
// How long a refused refresh waits for another process's renewal of the
// same session to land in the store before it removes that session.
constexpr auto kRenewalLanding = std::chrono::seconds(1);
// How many renewed sessions an owed write remembers as its own.
constexpr std::size_t kLineageKept = 16;
// How long a new sign-in waits for the one it replaced to close its
// listener, so it does not meet its own port still taken.
constexpr auto kReplacedListenerGrace = std::chrono::seconds(2);

std::uint64_t plus_seconds(std::uint64_t now, std::uint64_t seconds) {
  return seconds > std::numeric_limits<std::uint64_t>::max() - now
             ? std::numeric_limits<std::uint64_t>::max()
             : now + seconds;
}

// The store's reason, to stand in brackets inside a sentence.
std::string reason_of(std::string_view error) {
  if (error.starts_with(vault::kCouldNotSave)) error.remove_prefix(vault::kCouldNotSave.size());
  std::string reason(base::text::trim(error));
  while (reason.ends_with('.')) reason.pop_back();
  return reason;
}

std::string owed_sentence(const std::string& error) {
  return fmt::format(
      "You are signed out here, but your sign-in could not be removed from the keyring ({}). "
      "Tarvik removes it as soon as the keyring answers again and will not use it meanwhile.",
      reason_of(error));
}

std::string unread_sentence(const std::string& error) {
  return fmt::format(
      "Tarvik could not read your sign-in from the keyring ({}), so it does not know yet "
      "whether you are signed in. It asks again by itself; if the keyring is locked, unlock it.",
      reason_of(error));
}

std::string unsaved_sentence(const std::string& error) {
  return fmt::format(
      "You are signed in, but Tarvik could not keep your renewed sign-in in the keyring ({}). "
      "It tries again by itself; if the keyring is locked, unlock it, or you will have to sign "
      "in again after Tarvik restarts.",
      reason_of(error));
}

// A session as the marker names it: a digest of its refresh token, never
// the token.
std::string digest_of(std::string_view refresh_token) { return oauth::challenge(refresh_token); }

// Whether the stored bytes are a session that the owed removal names.
bool names_owed(std::string_view stored, const std::vector<std::string>& digests) {
  if (digests.empty()) return true;
  auto session = from_stored(stored);
  if (!session) return false;
  return std::find(digests.begin(), digests.end(), digest_of(session->refresh_token)) !=
         digests.end();
}

// What the marker owes: none without a marker; an empty list for whatever
// is stored.
std::optional<std::vector<std::string>> read_marker(const std::filesystem::path& marker) {
  auto text = base::files::read_if_present(marker, kMarkerLimit);
  if (!text) {
    // It exists but cannot be read: a removal is owed, of what is not known.
    base::log::line("[account]", "could not read the sign-out marker: {}", text.error());
    return std::vector<std::string>{};
  }
  if (!*text) return std::nullopt;
  std::vector<std::string> digests;
  std::string_view rest = **text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with(kMarkerSession)) {
      std::string digest(base::text::trim(line.substr(kMarkerSession.size())));
      if (!digest.empty()) digests.push_back(std::move(digest));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return digests;
}

Status write_marker(const std::filesystem::path& marker, const std::vector<std::string>& digests) {
  std::string text(kPendingMarkerText);
  for (const auto& digest : digests) text += fmt::format("{}{}\n", kMarkerSession, digest);
  TRY_STATUS(base::files::create_folders(marker.parent_path()));
  return base::files::write_atomic(marker, text, base::files::Parent::kMustExist);
}

// Two owed removals as one: whatever is stored when either says so.
std::vector<std::string> merged(const std::optional<std::vector<std::string>>& owed,
                                std::vector<std::string> more) {
  if (!owed) return more;
  if (owed->empty() || more.empty()) return {};
  for (const auto& digest : *owed)
    if (std::find(more.begin(), more.end(), digest) == more.end()) more.push_back(digest);
  return more;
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
                 std::optional<std::filesystem::path> pending_marker, Reading reading)
    : clerk_(std::move(clerk)),
      vault_(std::move(vault)),
      pending_marker_(pending_marker.value_or(config::config_dir() / kPendingMarkerFile)) {
  slot_.unread = std::string();
  if (reading == Reading::kNow) {
    std::lock_guard store(store_mutex_);
    settle_read_locked();
  }
}

Account::Slot Account::slot() const {
  std::shared_lock lock(session_mutex_);
  return slot_;
}

void Account::settle_owed_locked() {
  change([](Slot& slot) {
    slot.owed_removal.reset();
    slot.owed_in_marker = false;
    slot.owed.reset();
  });
  if (::unlink(pending_marker_.c_str()) != 0 && errno != ENOENT)
    base::log::line("[account]", "could not remove the sign-out marker: {}", std::strerror(errno));
}

Status Account::remove_owed_locked() {
  std::vector<std::string> digests = slot().owed_removal.value_or(std::vector<std::string>{});
  auto loaded = vault_->load(kSessionKey);
  Status removed;
  if (!loaded) {
    removed = fail(loaded.error());
  } else if (*loaded && names_owed(**loaded, digests)) {
    removed = vault_->remove(kSessionKey);
  }
  if (!removed) {
    std::string sentence = owed_sentence(removed.error());
    change([&](Slot& slot) { slot.owed = sentence; });
    return fail(sentence);
  }
  // Removed, nothing stored, or a session it does not name (a later
  // sign-in): nothing is left to remove.
  settle_owed_locked();
  return {};
}

void Account::settle_read_locked() {
  if (!slot().unread) return;
  if (!marker_read_) {
    // A sign-out the user saw is finished before anything is used: what it
    // names is not ours to use.
    if (auto owed = read_marker(pending_marker_)) {
      change([&](Slot& slot) {
        slot.owed_removal = merged(slot.owed_removal, std::move(*owed));
        slot.owed_in_marker = true;
      });
    }
    marker_read_ = true;
  }
  auto loaded = vault_->load(kSessionKey);
  ++read_attempts_;  // counted once answered, so a caller that waited takes this answer
  if (!loaded) {
    change([&](Slot& slot) { slot.unread = loaded.error(); });
    return;
  }
  std::optional<Session> stored = *loaded ? from_stored(**loaded) : std::nullopt;
  if (auto owed = slot().owed_removal) {
    if (*loaded && names_owed(**loaded, *owed)) stored.reset();
    (void)remove_owed_locked();
  }
  change([&](Slot& slot) {
    slot.unread.reset();
    if (!slot.session) slot.session = std::move(stored);
  });
}

void Account::settle_removal_locked() {
  Slot now = slot();
  if (now.unread || !now.owed_removal) return;
  struct stat info;
  if (now.owed_in_marker && ::lstat(pending_marker_.c_str(), &info) != 0 && errno == ENOENT) {
    // A sign-in, here or in another process, took the marker away: it
    // settled what was owed.
    settle_owed_locked();
    return;
  }
  (void)remove_owed_locked();
}

void Account::settle_write_locked() {
  Slot now = slot();
  if (!now.unsaved) return;
  auto done = [&] {
    change([](Slot& slot) { slot.unsaved.reset(); });
    write_owed_ = false;
  };
  if (!now.session) return done();
  // A sign-out of this session in another process, still owed there, is
  // never undone by storing its renewal here.
  if (auto signed_out = read_marker(pending_marker_)) {
    std::vector<std::string> ours{digest_of(now.session->refresh_token)};
    for (const auto& token : now.unsaved->lineage) ours.push_back(digest_of(token));
    bool named =
        signed_out->empty() || std::find_first_of(ours.begin(), ours.end(), signed_out->begin(),
                                                  signed_out->end()) != ours.end();
    if (named) {
      base::log::line("[account]", "signed out elsewhere, so the renewed sign-in is not stored");
      return done();
    }
  }
  auto loaded = vault_->load(kSessionKey);
  if (!loaded) {
    change([&](Slot& slot) {
      if (slot.unsaved) slot.unsaved->error = loaded.error();
    });
    return;
  }
  std::optional<Session> stored = *loaded ? from_stored(**loaded) : std::nullopt;
  // A store whose answer came too late may have taken it after all.
  if (stored && stored->refresh_token == now.session->refresh_token) return done();
  const auto& lineage = now.unsaved->lineage;
  if (!stored ||
      std::find(lineage.begin(), lineage.end(), stored->refresh_token) == lineage.end()) {
    // The store changed since: a sign-out (nothing stored) or a newer
    // sign-in of another process. Neither is undone; this process keeps
    // its session for as long as it runs.
    base::log::line("[account]",
                    "the keyring changed meanwhile, so the renewed sign-in is not stored over it");
    return done();
  }
  auto saved = vault_->save(kSessionKey, to_stored(*now.session));
  if (!saved) {
    change([&](Slot& slot) {
      if (slot.unsaved) slot.unsaved->error = saved.error();
    });
    return;
  }
  done();
}

Account::Settled Account::settle() {
  auto view = [this] {
    Slot now = slot();
    return std::tuple(now.session && fresh(*now.session, now_seconds()), !now.unread.has_value());
  };
  auto before = view();
  auto said = notice();
  {
    std::lock_guard store(store_mutex_);
    settle_read_locked();
    settle_removal_locked();
    settle_write_locked();
  }
  if (view() != before) return Settled::kStanding;
  if (notice() != said) return Settled::kNotice;
  return Settled::kNothing;
}

void Account::read_at_need() {
  std::uint64_t seen = read_attempts_.load();
  std::lock_guard store(store_mutex_);
  if (read_attempts_.load() != seen) return;  // another caller just asked the store
  settle_read_locked();
}

void Account::settle_later() {
  if (!write_owed_ || settling_later_.exchange(true)) return;
  std::weak_ptr<Account> self = weak_from_this();
  auto attempt = [self] {
    if (auto account = self.lock()) {
      (void)account->settle();
      account->settling_later_ = false;
    }
  };
  if (self.expired() || !base::spawn(attempt)) settling_later_ = false;
}

Status Account::keep(const Session& session) {
  std::lock_guard store(store_mutex_);
  TRY_STATUS(vault_->save(kSessionKey, to_stored(session)));
  // A sign-in settles every sign-out still owed, in every process: the
  // marker goes, and a retry elsewhere finds it gone.
  settle_owed_locked();
  change([&](Slot& slot) {
    slot.unread.reset();
    slot.unsaved.reset();
    slot.session = session;
  });
  write_owed_ = false;
  return {};
}

void Account::renew(const Session& renewed, const Session& refreshed) {
  // In memory first: the identity service may have revoked the refresh
  // token it replaced, so the new one must never be dropped.
  change([&](Slot& slot) { slot.session = renewed; });
  std::lock_guard store(store_mutex_);
  auto saved = vault_->save(kSessionKey, to_stored(renewed));
  if (saved) {
    change([](Slot& slot) { slot.unsaved.reset(); });
    write_owed_ = false;
    return;
  }
  bool first = false;
  change([&](Slot& slot) {
    first = !slot.unsaved;
    if (first) slot.unsaved = Unsaved{};
    auto& lineage = slot.unsaved->lineage;
    lineage.push_back(refreshed.refresh_token);
    if (lineage.size() > kLineageKept) lineage.erase(lineage.begin());
    slot.unsaved->error = saved.error();
  });
  write_owed_ = true;
  if (first)
    base::log::line("[account]", "the renewed sign-in is used but not yet in the keyring: {}",
                    reason_of(saved.error()));
}

std::optional<Session> Account::refused(const Session& refreshed) {
  std::lock_guard store(store_mutex_);
  Slot now = slot();
  std::vector<std::string> lineage{digest_of(refreshed.refresh_token)};
  if (now.unsaved)
    for (const auto& token : now.unsaved->lineage) lineage.push_back(digest_of(token));
  auto clear = [&](std::optional<std::string> unread) {
    change([&](Slot& slot) {
      if (slot.session && slot.session->refresh_token == refreshed.refresh_token)
        slot.session.reset();
      slot.unsaved.reset();
      if (unread) slot.unread = std::move(unread);
    });
    write_owed_ = false;
  };
  auto loaded = vault_->load(kSessionKey);
  if (!loaded) {
    // Whether the store holds a newer session cannot be told now: nothing
    // is removed, and the session is read again when the store answers.
    clear(loaded.error());
    return std::nullopt;
  }
  if (*loaded && names_owed(**loaded, lineage)) {
    // Another process may have been granted this same session's renewal a
    // moment before (which is why it was refused here) and be storing it
    // now: look once more before removing anything.
    std::this_thread::sleep_for(kRenewalLanding);
    if (auto again = vault_->load(kSessionKey); again && *again) loaded = std::move(again);
  }
  if (*loaded && !names_owed(**loaded, lineage)) {
    if (auto newer = from_stored(**loaded)) {
      // Another process renewed it or signed in since: that one is used.
      change([&](Slot& slot) {
        slot.session = newer;
        slot.unsaved.reset();
      });
      write_owed_ = false;
      return newer;
    }
  }
  clear(std::nullopt);
  if (!*loaded) return std::nullopt;
  if (auto removed = vault_->remove(kSessionKey); !removed) {
    change([&](Slot& slot) {
      slot.owed_removal = merged(slot.owed_removal, lineage);
      slot.owed = owed_sentence(removed.error());
    });
    if (auto marked = write_marker(pending_marker_, slot().owed_removal.value_or(lineage)))
      change([](Slot& slot) { slot.owed_in_marker = true; });
  }
  return std::nullopt;
}

Status Account::forget() {
  Slot was;
  {
    std::unique_lock lock(session_mutex_);
    was = slot_;
    slot_.session.reset();
  }
  std::lock_guard store(store_mutex_);
  // This session and the one it was renewed from; with none in memory,
  // whatever is stored (it is not ours to keep either way).
  std::vector<std::string> digests;
  if (was.session) {
    digests.push_back(digest_of(was.session->refresh_token));
    if (was.unsaved)
      for (const auto& token : was.unsaved->lineage) digests.push_back(digest_of(token));
  }
  change([&](Slot& slot) {
    slot.owed_removal = merged(slot.owed_removal, digests);
    slot.unread.reset();  // signed out, whatever the store holds
    slot.unsaved.reset();
  });
  write_owed_ = false;
  if (remove_owed_locked()) return {};
  // Said on disk, so every start finishes the removal before it reads.
  auto marked = write_marker(pending_marker_, slot().owed_removal.value_or(digests));
  if (!marked) {
    base::log::line("[account]", "could not write the sign-out marker: {}", marked.error());
    return fail(fmt::format(
        "You are signed out here, but your sign-in could not be removed from the keyring, and "
        "Tarvik could not note that it is owed ({}): the next start may find it signed in again.",
        marked.error()));
  }
  change([](Slot& slot) { slot.owed_in_marker = true; });
  return fail(slot().owed.value_or(owed_sentence("")));
}

Status Account::finish_sign_out() {
  std::lock_guard store(store_mutex_);
  if (!slot().owed_removal) return {};
  settle_read_locked();
  settle_removal_locked();
  if (auto owed = slot().owed) return fail(*owed);
  return {};
}

std::optional<std::string> Account::sign_out_owed() const { return slot().owed; }

bool Account::known() const { return !slot().unread.has_value(); }

std::optional<std::string> Account::notice() const {
  Slot now = slot();
  if (now.owed) return now.owed;
  if (now.unread && !now.unread->empty()) return unread_sentence(*now.unread);
  if (now.unsaved) return unsaved_sentence(now.unsaved->error);
  return std::nullopt;
}

std::optional<Session> Account::current() const {
  std::shared_lock lock(session_mutex_);
  return slot_.session;
}

Profile Account::profile() const {
  std::shared_lock lock(session_mutex_);
  if (!slot_.session || !fresh(*slot_.session, now_seconds())) return Profile{};
  return Profile{.email = slot_.session->email, .name = slot_.session->name, .signed_in = true};
}

bool Account::signed_in() const {
  std::shared_lock lock(session_mutex_);
  return slot_.session && fresh(*slot_.session, now_seconds());
}

Status Account::require_signed_in() {
  if (!known()) read_at_need();
  if (signed_in()) return {};
  if (auto unread = slot().unread) return fail(unread_sentence(*unread));
  return fail(std::string(kSignInFirst));
}

Result<std::string> Account::token() {
  settle_later();  // a renewed session the store still owes, at its next use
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
  if (!session && !known()) {
    read_at_need();
    session = current();
  }
  auto none = [this]() -> Result<std::string> {
    if (auto unread = slot().unread) return fail(unread_sentence(*unread));
    return fail(std::string(kSignInFirst));
  };
  if (!session) return none();
  // A refusal of a session another process has replaced goes on, once,
  // with the stored one.
  for (int round = 0; round < 2; ++round) {
    oauth::TokenOutcome outcome = clerk_.tokens({{"grant_type", "refresh_token"},
                                                 {"refresh_token", session->refresh_token},
                                                 {"client_id", clerk_.client_id}});
    if (std::holds_alternative<oauth::Refused>(outcome)) {
      cache.reset();
      // A removal it owes is said by the account's standing.
      std::optional<Session> newer = refused(*session);
      if (!newer) return none();
      session = std::move(newer);
      continue;
    }
    if (auto* sentence = std::get_if<std::string>(&outcome)) return fail(*sentence);
    auto& granted = std::get<oauth::Tokens>(outcome);
    Session renewed{.refresh_token = granted.refresh_token.value_or(session->refresh_token),
                    .email = session->email,
                    .name = session->name,
                    .verified_at = now_seconds()};
    renew(renewed, *session);
    cache = Access{.token = granted.access_token,
                   .expires_at = plus_seconds(now_seconds(), granted.expires_in)};
    return granted.access_token;
  }
  return none();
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

Status require_signed_in() { return service::account().require_signed_in(); }

}  // namespace account
