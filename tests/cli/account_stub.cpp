// tarvik-test-account-stub: the identity service and the account server in
// one loopback HTTP server, for the command-line tests. It prints
// "BASE http://127.0.0.1:PORT" on its first line, then serves until its
// standard input closes (at most 120 s):
//   GET  /oauth/authorize     302 back to redirect_uri with state and a code
//   POST /oauth/token         code grant checked (code, redirect, client id,
//                             PKCE S256 proof); refresh grants granted
//   GET  /oauth/userinfo      {"email":"ada@example.org","name":" Ada "}
//   POST /oauth/token/revoke  200
//   POST /api/feedback        200
// Each request is appended to the log file given as the first argument as
// "METHOD PATH" and, for forms and queries, the field names in order.
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_stub.h"

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view in) {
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
}

Form parse(std::string_view text) {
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

std::string get(const Form& form, const std::string& name) {
  for (const auto& [key, value] : form)
    if (key == name) return value;
  return "";
}

std::string challenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  std::string text(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(written));
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarvik-test-account-stub LOG_FILE\n");
    return 2;
  }
  std::mutex mutex;
  std::ofstream log(argv[1], std::ios::app);
  auto note = [&](const support::StubRequest& request, const Form& fields) {
    std::lock_guard lock(mutex);
    log << request.method << " " << request.path();
    for (const auto& field : fields) log << " " << field.first;
    log << std::endl;
  };
  std::string expected_challenge, expected_redirect;

  support::HttpStub stub;
  stub.on("GET", "/oauth/authorize", [&](const auto& request, auto& reply) {
    Form query = parse(request.query());
    note(request, query);
    {
      std::lock_guard lock(mutex);
      expected_challenge = get(query, "code_challenge");
      expected_redirect = get(query, "redirect_uri");
    }
    reply.reply(302, "",
                {{"Location", get(query, "redirect_uri") + "?state=" + get(query, "state") +
                                  "&code=stub-code"}});
  });
  stub.on("POST", "/oauth/token", [&](const auto& request, auto& reply) {
    Form form = parse(request.body);
    note(request, form);
    if (get(form, "grant_type") == "authorization_code") {
      std::lock_guard lock(mutex);
      if (get(form, "code") != "stub-code" || get(form, "redirect_uri") != expected_redirect ||
          challenge(get(form, "code_verifier")) != expected_challenge) {
        reply.json(400, R"({"error":"invalid_grant"})");
        return;
      }
    }
    reply.json(
        200, R"({"access_token":"stub-access","refresh_token":"stub-refresh","expires_in":3600})");
  });
  stub.on("GET", "/oauth/userinfo", [&](const auto& request, auto& reply) {
    note(request, {});
    if (request.header("Authorization") != std::optional<std::string>("Bearer stub-access")) {
      reply.json(401, R"({"error":"unauthorized"})");
      return;
    }
    reply.json(200, R"({"email":"ada@example.org","name":" Ada "})");
  });
  stub.on("POST", "/oauth/token/revoke", [&](const auto& request, auto& reply) {
    note(request, parse(request.body));
    reply.reply(200, "");
  });
  stub.on("POST", "/api/feedback", [&](const auto& request, auto& reply) {
    note(request, {});
    reply.reply(200, "");
  });

  std::printf("BASE %s\n", stub.base_url().c_str());
  std::fflush(stdout);
  // Serve until standard input closes, at most 120 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd input{.fd = 0, .events = POLLIN, .revents = 0};
    if (::poll(&input, 1, 200) > 0) {
      char byte;
      if (::read(0, &byte, 1) <= 0) break;
    }
  }
  return 0;
}
