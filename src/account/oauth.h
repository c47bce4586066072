// The identity service (an OAuth 2 provider) as the account uses it: the
// authorization-code sign-in with a PKCE proof (S256) in the user's browser,
// the token endpoint shared by the sign-in and the refresh grant, the user
// information and the revocation of a refresh token. Every request goes
// through the identity-service client: 10 s to connect, 20 s for the whole
// request, redirects never followed. Nothing secret (codes, verifiers,
// tokens) ever reaches a diagnostic line. Any thread but the main thread may
// call these; the requests block the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/sync.h"

namespace account::oauth {

using namespace std::chrono_literals;

// One form field of a grant or a query pair, in the order it is sent.
using Field = std::pair<std::string, std::string>;

// The token endpoint's reply.
struct Tokens {
  std::string access_token;                  // the bearer token
  std::optional<std::string> refresh_token;  // absent: the old one stays valid
  std::uint64_t expires_in = 3600;           // seconds the access token lives
};

// The identity service refused the grant with the error "invalid_grant".
struct Refused {};

// What a token request ends with: a reply, the refusal, or a sentence.
using TokenOutcome = std::variant<Tokens, Refused, std::string>;

// The user information read at sign-in.
struct Person {
  std::string email;  // never empty
  std::string name;   // trimmed, may be empty
};

// Opens an address in the user's browser; answers the sentence when it
// cannot ("Your browser could not be opened: ..."). It may wait a few seconds
// for the desktop's verdict; the browser step waits for the browser's return
// meanwhile, on another thread.
using PageOpener = std::function<Status(const std::string& address)>;

// The identity service's settings, fixed for the life of the process.
struct Clerk {
  std::string base;            // https scheme and host, no path, no trailing slash
  std::string client_id;       // 16 ASCII letters and digits
  std::uint16_t port = 47833;  // loopback port of the sign-in's return
  // How long the browser has to come back, counted from opening the page,
  // and how long one visit to the listener may take to send its request.
  // Fixed in the program; tests shorten them.
  std::chrono::milliseconds return_limit = 300s;
  std::chrono::milliseconds visit_limit = 10s;

  // The authorize address with its seven query pairs, or "The sign-in
  // address is not valid.".
  Result<std::string> authorize_url(const std::string& redirect, const std::string& state,
                                    const std::string& verifier) const;
  // The sign-up page the identity service names for `authorize_address`
  // (its redirect's Location, "/sign-in" turned into "/sign-up"), if any.
  std::optional<std::string> page(const std::string& authorize_address,
                                  const base::CancelToken* cancel = nullptr) const;
  // The token request with the grant's form fields, in order.
  TokenOutcome tokens(const std::vector<Field>& fields,
                      const base::CancelToken* cancel = nullptr) const;
  // The user information for an access token.
  Result<Person> person(const std::string& access_token,
                        const base::CancelToken* cancel = nullptr) const;
  // Asks the identity service to revoke a refresh token; the outcome is not
  // examined.
  void revoke(const std::string& refresh_token) const;
  // The browser step: binds the loopback listener, opens the sign-in (or,
  // with `create`, the sign-up) page, waits for the browser's return and
  // exchanges the code. Ends with "Sign-in was cancelled." as soon as
  // `cancel` fires. The listener is closed when this returns.
  Result<Tokens> authorize(bool create, const PageOpener& open,
                           const base::CancelToken& cancel) const;
};

// 64 lowercase hexadecimal digits from two random version-4 UUIDs.
std::string random();

// The PKCE challenge: SHA-256 of the verifier in unpadded URL-safe Base64.
std::string challenge(std::string_view verifier);

// The sign-up address for a hosted sign-in page address ("https" scheme and
// a path ending in "/sign-in"), or none.
std::optional<std::string> registration(std::string_view address);

// Form encoding as the identity service reads it: a space becomes "+", every
// byte but letters, digits, "*", "-", "." and "_" a percent escape.
std::string form_encode(std::string_view value);
std::string form_body(const std::vector<Field>& fields);

// The token reply read from a 2xx body; none when it is not one.
std::optional<Tokens> read_tokens(std::string_view body);

// True for an address whose host lies under the reserved ".invalid" domain
// (an unconfigured build): such a host can never be reached, so requests to
// it fail at once instead of after a name lookup.
bool unconfigured(std::string_view address);

// Compares two texts in time that depends only on their lengths.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace account::oauth
