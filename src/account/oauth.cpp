#include "account/oauth.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "account/listener.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace account::oauth {
namespace {

using base::http::Failure;
using base::http::Method;
using base::http::Request;
using base::json::Json;

constexpr std::string_view kUnreachable =
    "Could not reach the sign-in service. Check your connection.";
constexpr std::string_view kCancelled = "Sign-in was cancelled.";
// Said at once by a build whose identity service was never set: no
// connection could help, so the sentence names what the builder has to do.
constexpr std::string_view kNoService =
    "This build has no sign-in service set up: its builder sets one when building (README, "
    "\"Deploying\").";

// The identity-service client: 10 s to connect, 20 s for the whole request,
// redirects never followed. Replies are small; anything past 1 MiB is not
// one of the service's answers.
Request client(Method method, std::string url) {
  Request request;
  request.method = method;
  request.url = std::move(url);
  request.connect_timeout = 10s;
  request.timeout = 20s;
  request.follow_redirects = false;
  request.max_body = 1u << 20;
  return request;
}

// "500 Internal Server Error": the status with its standard reason phrase.
std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {{200, "OK"},
                                                          {201, "Created"},
                                                          {202, "Accepted"},
                                                          {204, "No Content"},
                                                          {301, "Moved Permanently"},
                                                          {302, "Found"},
                                                          {303, "See Other"},
                                                          {307, "Temporary Redirect"},
                                                          {308, "Permanent Redirect"},
                                                          {400, "Bad Request"},
                                                          {401, "Unauthorized"},
                                                          {403, "Forbidden"},
                                                          {404, "Not Found"},
                                                          {405, "Method Not Allowed"},
                                                          {408, "Request Timeout"},
                                                          {409, "Conflict"},
                                                          {410, "Gone"},
                                                          {413, "Payload Too Large"},
                                                          {415, "Unsupported Media Type"},
                                                          {422, "Unprocessable Entity"},
                                                          {429, "Too Many Requests"},
                                                          {500, "Internal Server Error"},
                                                          {501, "Not Implemented"},
                                                          {502, "Bad Gateway"},
                                                          {503, "Service Unavailable"},
                                                          {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{}", status);
}

std::string base64_url(const unsigned char* bytes, std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (length - i == 1) {
    std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (length - i == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Every identity-service request goes through here: an unconfigured
// address fails at once, as an unreachable host would.
base::http::Outcome<base::http::Response> send(const Request& request,
                                               const base::CancelToken* cancel) {
  if (unconfigured(request.url))
    return std::unexpected(Failure{Failure::Kind::kConnect, "the address is not configured"});
  return base::http::fetch(request, cancel);
}

std::string_view failure_sentence(const Failure& failure) {
  return failure.kind == Failure::Kind::kCancelled ? kCancelled : kUnreachable;
}

}  // namespace

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

std::string form_body(const std::vector<Field>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_encode(name);
    body += '=';
    body += form_encode(value);
  }
  return body;
}

bool unconfigured(std::string_view address) {
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return false;
  std::string host = base::text::lower_ascii(parsed->encoded_host());
  while (host.ends_with('.')) host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return difference == 0;
}

std::string random() {
  boost::uuids::random_generator generate;
  std::string out;
  for (int i = 0; i < 2; ++i) {
    boost::uuids::uuid id = generate();
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto byte : id) {
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

std::string challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64_url(digest, length);
}

std::optional<std::string> registration(std::string_view address) {
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed || parsed->scheme() != "https") return std::nullopt;
  std::string path(parsed->encoded_path());
  if (!path.ends_with("/sign-in")) return std::nullopt;
  std::string changed;
  for (std::size_t at = 0;;) {
    std::size_t found = path.find("/sign-in", at);
    if (found == std::string::npos) {
      changed += path.substr(at);
      break;
    }
    changed += path.substr(at, found - at);
    changed += "/sign-up";
    at = found + 8;
  }
  boost::urls::url rebuilt(*parsed);
  rebuilt.set_encoded_path(changed);
  return std::string(rebuilt.buffer());
}

std::optional<Tokens> read_tokens(std::string_view body) {
  auto parsed = base::json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& reply = *parsed;
  Tokens tokens;
  auto access = reply.find("access_token");
  if (access == reply.end() || !access->is_string()) return std::nullopt;
  tokens.access_token = access->get<std::string>();
  if (auto refresh = reply.find("refresh_token"); refresh != reply.end() && !refresh->is_null()) {
    if (!refresh->is_string()) return std::nullopt;
    tokens.refresh_token = refresh->get<std::string>();
  }
  if (auto expires = reply.find("expires_in"); expires != reply.end()) {
    auto seconds = base::json::read_u64(*expires);
    if (!seconds) return std::nullopt;
    tokens.expires_in = *seconds;
  }
  return tokens;
}

Result<std::string> Clerk::authorize_url(const std::string& redirect, const std::string& state,
                                         const std::string& verifier) const {
  std::string address = base + "/oauth/authorize";
  if (!boost::urls::parse_absolute_uri(address)) return fail("The sign-in address is not valid.");
  std::vector<Field> query = {
      {"response_type", "code"},
      {"client_id", client_id},
      {"redirect_uri", redirect},
      {"scope", "email profile offline_access"},
      {"state", state},
      {"code_challenge", challenge(verifier)},
      {"code_challenge_method", "S256"},
  };
  return address + "?" + form_body(query);
}

std::optional<std::string> Clerk::page(const std::string& authorize_address,
                                       const base::CancelToken* cancel) const {
  auto answered = send(client(Method::kGet, authorize_address), cancel);
  if (!answered) return std::nullopt;
  auto location = answered->header("location");
  if (!location) return std::nullopt;
  bool printable = std::all_of(location->begin(), location->end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  if (!printable) return std::nullopt;
  return registration(*location);
}

TokenOutcome Clerk::tokens(const std::vector<Field>& fields,
                           const base::CancelToken* cancel) const {
  Request request = client(Method::kPost, base + "/oauth/token");
  request.body = form_body(fields);
  request.header("Content-Type", "application/x-www-form-urlencoded");
  auto answered = send(request, cancel);
  if (!answered) {
    if (answered.error().kind == Failure::Kind::kTooLarge)
      return std::string("Sign-in gave an unreadable reply.");
    return std::string(failure_sentence(answered.error()));
  }
  if (answered->ok()) {
    if (auto tokens = read_tokens(answered->body)) return *std::move(tokens);
    return std::string("Sign-in gave an unreadable reply.");
  }
  std::string error = "?";
  if (auto body = base::json::parse_strict(answered->body); body && body->is_object()) {
    auto member = body->find("error");
    if (member != body->end() && member->is_string()) {
      if (*member == "invalid_grant") return Refused{};
      error = member->get<std::string>();
    }
  }
  base::log::line("[account]", "token request answered {}: {}", status_text(answered->status),
                  error);
  return std::string("The sign-in service had a problem. Try again shortly.");
}

Result<Person> Clerk::person(const std::string& access_token,
                             const base::CancelToken* cancel) const {
  Request request = client(Method::kGet, base + "/oauth/userinfo");
  request.bearer(access_token);
  auto answered = send(request, cancel);
  if (!answered) {
    if (answered.error().kind == Failure::Kind::kTooLarge)
      return fail("Your account could not be read.");
    return fail(std::string(failure_sentence(answered.error())));
  }
  if (!answered->ok()) {
    base::log::line("[account]", "userinfo answered {}", status_text(answered->status));
    return fail("Your account could not be read. Try again.");
  }
  auto body = base::json::parse_strict(answered->body);
  if (!body) return fail("Your account could not be read.");
  Person person;
  if (body->is_object()) {
    auto email = body->find("email");
    if (email != body->end() && email->is_string()) person.email = email->get<std::string>();
    auto name = body->find("name");
    if (name != body->end() && name->is_string())
      person.name = std::string(base::text::trim_unicode(name->get<std::string>()));
  }
  if (person.email.empty()) return fail("Your account has no email address.");
  return person;
}

void Clerk::revoke(const std::string& refresh_token) const {
  Request request = client(Method::kPost, base + "/oauth/token/revoke");
  request.body = form_body(
      {{"token", refresh_token}, {"token_type_hint", "refresh_token"}, {"client_id", client_id}});
  request.header("Content-Type", "application/x-www-form-urlencoded");
  (void)send(request, nullptr);
}

Result<Tokens> Clerk::authorize(bool create, const PageOpener& open,
                                const base::CancelToken& cancel) const {
  // An unconfigured build has no identity service to send the browser to.
  if (unconfigured(base)) return fail(std::string(kNoService));
  auto listener = TRY(Listener::bind(port));
  std::uint16_t bound = TRY(listener->local_port());
  std::string state = random();
  std::string verifier = random();
  std::string redirect = fmt::format("http://127.0.0.1:{}/callback", bound);
  std::string authorize_address = TRY(authorize_url(redirect, state, verifier));

  std::string address = authorize_address;
  if (create) address = page(authorize_address, &cancel).value_or(authorize_address);
  if (cancel.cancelled()) return fail(std::string(kCancelled));

  // The opener may take a few seconds to learn whether the desktop could open
  // the page, and a browser may come back before it knows: the return is
  // awaited meanwhile, and a page that could not be opened ends the wait with
  // the opener's sentence instead of leaving it to the time limit.
  base::CancelToken waiting;
  std::stop_callback follow_cancel(cancel.token(), [&waiting] { waiting.cancel(); });
  std::optional<std::string> not_opened;  // written before `waiting` fires, read after the join
  auto open_page = [&] {
    if (Status opened = open(address); !opened) {
      not_opened = opened.error();
      waiting.cancel();
    }
  };
  std::thread opening;
  try {
    opening = std::thread(open_page);
  } catch (const std::system_error&) {
    open_page();
  }
  auto deadline = std::chrono::steady_clock::now() + return_limit;
  Result<std::string> code = returned(*listener, state, deadline, waiting, visit_limit);
  if (!code) listener.reset();  // the port is free while the opener finishes
  if (opening.joinable()) opening.join();
  if (!code && not_opened && !cancel.cancelled()) return fail(std::move(*not_opened));
  if (!code) return fail(std::move(code.error()));

  TokenOutcome outcome = tokens({{"grant_type", "authorization_code"},
                                 {"code", *code},
                                 {"redirect_uri", redirect},
                                 {"client_id", client_id},
                                 {"code_verifier", verifier}},
                                &cancel);
  if (auto* granted = std::get_if<Tokens>(&outcome)) return std::move(*granted);
  if (std::holds_alternative<Refused>(outcome))
    return fail("Clerk did not accept the sign-in. Try again.");
  return fail(std::get<std::string>(outcome));
}

}  // namespace account::oauth
