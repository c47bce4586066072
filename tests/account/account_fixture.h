// Shared pieces of the account tests: the outside addresses pointed at a
// loopback stub, an account on an in-memory store of secrets, a stub
// identity service that speaks the OAuth code flow with its PKCE check, and
// a "browser" that follows the authorize redirect back to the listener.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/account.h"
#include "account/oauth.h"
#include "account/service.h"
#include "account/vault.h"
#include "base/endpoints.h"
#include "base/http.h"
#include "platform/fake/secret_store.h"
#include "support/http_stub.h"

namespace account_test {

using namespace std::chrono_literals;
using Form = std::vector<std::pair<std::string, std::string>>;

inline int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "a=1&b=x+y" into its pairs, in order, form-decoded.
inline Form parse_form(std::string_view text) {
  auto decode = [](std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
        out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  Form pairs;
  while (!text.empty()) {
    std::size_t end = text.find('&');
    std::string_view pair = text.substr(0, end);
    std::size_t equals = pair.find('=');
    pairs.emplace_back(decode(pair.substr(0, equals)),
                       equals == std::string_view::npos ? "" : decode(pair.substr(equals + 1)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pairs;
}

inline std::string value_of(const Form& form, const std::string& name) {
  for (const auto& [key, value] : form)
    if (key == name) return value;
  return "";
}

inline std::vector<std::string> names_of(const Form& form) {
  std::vector<std::string> names;
  for (const auto& pair : form) names.push_back(pair.first);
  return names;
}

// Points the identity service and the account server at loopback stubs for
// the life of the object.
class ScopedEndpoints {
 public:
  ScopedEndpoints(std::string identity, std::string account) : saved_(base::endpoints::current()) {
    auto endpoints = saved_;
    endpoints.identity = std::move(identity);
    endpoints.account = std::move(account);
    base::endpoints::install(endpoints);
  }
  ~ScopedEndpoints() { base::endpoints::install(saved_); }

 private:
  base::endpoints::Endpoints saved_;
};

inline constexpr const char* kClientId = "TestClient123456";

// The identity service: authorize redirects straight back with a code; the
// token endpoint checks the code, the redirect address and the PKCE proof
// (S256) for a code grant, and answers refresh grants as the test says.
class IdentityStub {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  IdentityStub() {
    stub_.on("GET", "/oauth/authorize", [this](const auto& request, auto& writer) {
      Form query = parse_form(request.query());
      std::string location;
      {
        std::lock_guard lock(mutex_);
        authorize_queries_.push_back(query);
        challenge_ = value_of(query, "code_challenge");
        redirect_ = value_of(query, "redirect_uri");
        location = sign_up_location_.empty()
                       ? redirect_ + "?state=" + value_of(query, "state") + "&code=the-code"
                       : sign_up_location_;
      }
      writer.reply(302, "", {{"Location", location}});
    });
    stub_.on("POST", "/oauth/token", [this](const auto& request, auto& writer) {
      Form form = parse_form(request.body);
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        token_forms_.push_back(form);
        if (value_of(form, "grant_type") == "authorization_code") {
          bool proof = account::oauth::challenge(value_of(form, "code_verifier")) == challenge_ &&
                       value_of(form, "code") == "the-code" &&
                       value_of(form, "redirect_uri") == redirect_ &&
                       value_of(form, "client_id") == kClientId;
          answer = proof ? code_answer_ : Answer{400, R"({"error":"invalid_grant"})"};
        } else if (rotating_) {
          // A server that rotates refresh tokens: each grant revokes the
          // token it was given and hands out the next one.
          std::string given = value_of(form, "refresh_token");
          if (given != valid_refresh_) {
            answer = Answer{400, R"({"error":"invalid_grant"})"};
          } else {
            valid_refresh_ = "rotated-" + std::to_string(++rotations_);
            answer = Answer{200, R"({"access_token":"access-)" + std::to_string(rotations_) +
                                     R"(","refresh_token":")" + valid_refresh_ +
                                     R"(","expires_in":3600})"};
          }
        } else {
          answer = refresh_answer_;
        }
      }
      if (auto pause = token_pause_.load(); pause > 0ms) writer.pause(pause);
      writer.reply(answer.status, answer.body, {{"Content-Type", answer.content_type}});
    });
    stub_.on("GET", "/oauth/userinfo", [this](const auto&, auto& writer) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        answer = userinfo_answer_;
      }
      writer.reply(answer.status, answer.body, {{"Content-Type", answer.content_type}});
    });
    stub_.on("POST", "/oauth/token/revoke", [this](const auto& request, auto& writer) {
      {
        std::lock_guard lock(mutex_);
        revoke_forms_.push_back(parse_form(request.body));
      }
      writer.reply(200, "");
    });
  }

  std::string base() const { return stub_.base_url(); }
  support::HttpStub& http() { return stub_; }

  void answer_code_grant(Answer answer) {
    std::lock_guard lock(mutex_);
    code_answer_ = std::move(answer);
  }
  void answer_refresh(Answer answer) {
    std::lock_guard lock(mutex_);
    refresh_answer_ = std::move(answer);
  }
  void answer_userinfo(Answer answer) {
    std::lock_guard lock(mutex_);
    userinfo_answer_ = std::move(answer);
  }
  // Authorize answers this Location instead of the redirect back.
  void redirect_authorize_to(std::string location) {
    std::lock_guard lock(mutex_);
    sign_up_location_ = std::move(location);
  }
  void pause_token_answers(std::chrono::milliseconds pause) { token_pause_ = pause; }
  // From now on refresh grants rotate: only `valid` is accepted, and each
  // grant revokes it and answers a new one ("rotated-N").
  void rotate_refresh_tokens(std::string valid) {
    std::lock_guard lock(mutex_);
    rotating_ = true;
    rotations_ = 0;
    valid_refresh_ = std::move(valid);
  }
  // The one refresh token a rotating server accepts now.
  std::string valid_refresh_token() const {
    std::lock_guard lock(mutex_);
    return valid_refresh_;
  }

  std::vector<Form> authorize_queries() const {
    std::lock_guard lock(mutex_);
    return authorize_queries_;
  }
  std::vector<Form> token_forms() const {
    std::lock_guard lock(mutex_);
    return token_forms_;
  }
  std::vector<Form> revoke_forms() const {
    std::lock_guard lock(mutex_);
    return revoke_forms_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Form> authorize_queries_, token_forms_, revoke_forms_;
  std::string challenge_, redirect_, sign_up_location_;
  Answer code_answer_{
      200, R"({"access_token":"access-1","refresh_token":"refresh-1","expires_in":3600})"};
  Answer refresh_answer_{
      200, R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600})"};
  Answer userinfo_answer_{200, R"({"email":"ada@example.org","name":"Ada"})"};
  std::atomic<std::chrono::milliseconds> token_pause_{0ms};
  bool rotating_ = false;
  std::string valid_refresh_;
  int rotations_ = 0;
  support::HttpStub stub_;
};

// A clerk for tests: the stub's address, any free port, short limits.
inline account::oauth::Clerk test_clerk(const std::string& base) {
  account::oauth::Clerk clerk{.base = base, .client_id = kClientId};
  clerk.port = 0;
  clerk.return_limit = 10s;
  clerk.visit_limit = 2s;
  return clerk;
}

// `pending_marker`: where a sign-out notes a removal the store still owes
// (default: the settings folder).
inline std::shared_ptr<account::Account> make_account(
    const std::string& base, std::shared_ptr<platform::SecretStore> store,
    account::oauth::Clerk clerk, std::optional<std::filesystem::path> pending_marker = {},
    account::Account::Reading reading = account::Account::Reading::kNow) {
  clerk.base = base;
  return std::make_shared<account::Account>(std::move(clerk),
                                            std::make_shared<account::vault::Credentials>(store),
                                            std::move(pending_marker), reading);
}

inline std::string stored_session(const std::string& refresh, std::uint64_t verified_at,
                                  const std::string& name = "Ada") {
  return account::to_stored(account::Session{.refresh_token = refresh,
                                             .email = "ada@example.org",
                                             .name = name,
                                             .verified_at = verified_at});
}

// The user's browser: remembers every opened address and, unless told to
// stay away, follows it (redirects included) on a thread of its own, as a
// browser returning to the loopback listener would.
class Browser {
 public:
  ~Browser() {
    std::lock_guard lock(mutex_);
    for (auto& visit : visits_) visit.join();
  }
  account::oauth::PageOpener opener() {
    return [this](const std::string& address) -> Status {
      {
        std::lock_guard lock(mutex_);
        opened_.push_back(address);
      }
      if (!follow_) return {};
      std::lock_guard lock(mutex_);
      visits_.emplace_back([address] {
        base::http::Request request;
        request.url = address;
        request.follow_redirects = true;
        request.timeout = 5s;
        (void)base::http::fetch(request);
      });
      return {};
    };
  }
  void stay_away() { follow_ = false; }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::thread> visits_;
  bool follow_ = true;
};

}  // namespace account_test

namespace account_test {
// The sentence of a failed result, or "" for a success.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.error();
}
}  // namespace account_test
