#include "account/service.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <mutex>
#include <vector>

#include "base/endpoints.h"
#include "base/pool.h"
#include "platform/x11/secret_store.h"

namespace account::service {
namespace {

using base::json::Json;

constexpr std::string_view kSignInFirst = "Sign in to Tarvik first.";

struct Slot {
  std::mutex mutex;
  std::shared_ptr<Account> current;
  std::vector<std::shared_ptr<Account>> replaced;  // kept alive until exit
};

Slot& slot() {
  static Slot* the_slot = new Slot();  // never destroyed: threads may outlive main
  return *the_slot;
}

std::shared_ptr<Account> make_default() {
  const auto& endpoints = base::endpoints::current();
  oauth::Clerk clerk{.base = endpoints.identity, .client_id = endpoints.client_id};
  // Read at the start off the main thread (signed_in_at_start), never here:
  // this may run on the main thread, and the keyring may be slow.
  return std::make_shared<Account>(
      std::move(clerk), std::make_shared<vault::Credentials>(platform::x11::secret_service()),
      std::nullopt, Account::Reading::kLater);
}

std::string trim_ascii(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The first `count` Unicode scalar values of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace

Account& account() {
  Slot& the_slot = slot();
  std::lock_guard lock(the_slot.mutex);
  if (!the_slot.current) the_slot.current = make_default();
  return *the_slot.current;
}

void install(std::shared_ptr<Account> replacement) {
  Slot& the_slot = slot();
  std::lock_guard lock(the_slot.mutex);
  if (the_slot.current) the_slot.replaced.push_back(std::move(the_slot.current));
  the_slot.current = std::move(replacement);
}

std::optional<std::string> api_base() {
  std::string text = trim_ascii(base::endpoints::current().account);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  bool https = parsed->scheme() == "https";
  bool loopback_http = parsed->scheme() == "http" && parsed->host() == "127.0.0.1";
  if (!https && !loopback_http) return std::nullopt;
  while (text.ends_with('/')) text.pop_back();
  return text;
}

std::string managed_endpoint() {
  if (auto api = api_base()) return *api + "/api";
  return base::endpoints::current().hosted_fallback;
}

Result<std::string> managed_token() { return account().token(); }

Result<Json> call(base::http::Method method, std::string_view path,
                  const std::optional<Json>& body) {
  auto api = api_base();
  if (!api) return fail("The account server is not set up yet.");
  std::string token = TRY(account().token());

  base::http::Request request;
  request.method = method;
  request.url = *api + "/api" + std::string(path);
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(30);
  request.max_body = 4u << 20;
  request.bearer(token);
  if (body) request.json(base::json::compact(*body));

  if (oauth::unconfigured(request.url)) return fail("Could not reach the account server.");
  auto answered = base::http::fetch(request);
  if (!answered) return fail("Could not reach the account server.");
  Json reply = nullptr;
  if (auto parsed = base::json::parse_strict(answered->body)) reply = std::move(*parsed);
  if (!answered->ok()) {
    if (reply.is_object()) {
      auto error = reply.find("error");
      if (error != reply.end() && error->is_string())
        return fail(first_characters(error->get<std::string>(), 240));
    }
    return fail(fmt::format("The account server had a problem (error {}).", answered->status));
  }
  return reply;
}

KeeperPass keeper_pass(Account& account) {
  bool before = account.signed_in();
  bool known = account.known();
  Result<std::string> renewed = account.refresh();
  KeeperPass pass;
  pass.changed = account.signed_in() != before || account.known() != known;
  bool settled = renewed || renewed.error() == kSignInFirst;
  pass.sleep = settled ? std::chrono::seconds(43200) : std::chrono::seconds(900);
  return pass;
}

std::optional<bool> signed_in_at_start(std::chrono::milliseconds patience) {
  auto read = std::make_shared<base::OneShot<bool>>();
  if (!base::spawn([read] {
        (void)account().settle();
        read->send(true);
      }))
    return std::nullopt;
  (void)read->wait_for(patience);
  Account& the_account = account();
  if (!the_account.known()) return std::nullopt;
  return the_account.signed_in();
}

void keep_confirmed(std::function<void()> on_change, const base::CancelToken* stop,
                    std::function<void()> on_settled) {
  base::CancelToken never;
  const base::CancelToken& until = stop ? *stop : never;
  while (!until.cancelled()) {
    KeeperPass pass = keeper_pass(service::account());
    if (pass.changed && on_change && !until.cancelled()) on_change();
    // The sentence a refresh may have left (a renewed session the keyring
    // did not take) is said once.
    std::optional<std::string> said = service::account().notice();
    if (said && on_settled && !until.cancelled()) on_settled();
    // Sleeps without holding anything; wakes early only when stopped, and
    // meanwhile settles what the keyring still owes.
    auto wake = std::chrono::steady_clock::now() + pass.sleep;
    while (!until.cancelled()) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(
          wake - std::chrono::steady_clock::now());
      if (left <= std::chrono::seconds(0)) break;
      base::OneShot<bool> nothing;
      (void)nothing.wait_for(std::min(left, kOwedRemovalRetry), until.token());
      Account::Settled settled = service::account().settle();
      std::optional<std::string> notice = service::account().notice();
      if (until.cancelled()) break;
      if (settled == Account::Settled::kStanding) {
        if (on_change) on_change();
      } else if ((settled == Account::Settled::kNotice || notice != said) && on_settled) {
        on_settled();
      }
      said = std::move(notice);
    }
  }
}

}  // namespace account::service
