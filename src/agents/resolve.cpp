#include "agents/resolve.h"

#include <algorithm>

#include "agents/output_text.h"
#include "agents/remote.h"

namespace agents::remote {

namespace {

constexpr std::string_view kEnterAddress = "Enter the server's address, such as 203.0.113.10.";

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<Address> parse_address(std::string_view text) {
  text = output_text::trim(text);
  while (text.starts_with("ssh://")) text.remove_prefix(6);
  while (text.ends_with("/")) text.remove_suffix(1);

  Address address;
  std::string_view rest = text;
  if (std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    address.user = std::string(output_text::trim(text.substr(0, at)));
    rest = output_text::trim(text.substr(at + 1));
  }

  std::size_t colon = rest.rfind(':');
  bool split = colon != std::string_view::npos && rest.find(':') == colon &&
               all_digits(rest.substr(colon + 1));
  if (split) {
    std::string_view digits = rest.substr(colon + 1);
    // Leading zeros are fine; anything past five significant digits is out
    // of range whatever follows.
    std::size_t first = digits.find_first_not_of('0');
    std::string_view significant =
        first == std::string_view::npos ? std::string_view() : digits.substr(first);
    unsigned long port = 0;
    if (significant.size() <= 5)
      for (char c : significant) port = port * 10 + static_cast<unsigned long>(c - '0');
    if (significant.size() > 5 || port == 0 || port > 65535)
      return fail("The port must be a number from 1 to 65535.");
    rest = rest.substr(0, colon);
    if (rest.empty()) return fail(std::string(kEnterAddress));
    address.port = static_cast<std::uint16_t>(port);
  } else if (rest.empty()) {
    return fail(std::string(kEnterAddress));
  }
  address.host = std::string(rest);
  return address;
}

std::vector<std::string> candidate_users(std::string_view first, std::string_view second) {
  std::vector<std::string> kept;
  for (std::string_view name :
       {first, second, std::string_view("root"), std::string_view("ubuntu"),
        std::string_view("debian"), std::string_view("admin"), std::string_view("ec2-user")}) {
    std::string cleaned;
    for (char c : output_text::lower(output_text::trim(name)))
      if (c != ' ') cleaned.push_back(c);
    if (!plain(cleaned, "._-", 64)) continue;
    if (std::find(kept.begin(), kept.end(), cleaned) != kept.end()) continue;
    kept.push_back(std::move(cleaned));
  }
  return kept;
}

base::json::OrderedJson to_json(const FoundServer& found) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["remote"] = config::to_json(found.remote);
  out["identity"] = to_json(found.identity);
  return out;
}

Result<FoundServer> resolve(std::string_view text, const config::RemoteHermes& current) {
  Address address = TRY(parse_address(text));
  std::optional<ConfigDump> dump = alias(address.host);

  FoundServer found;
  found.remote.host = address.host;
  found.remote.port = dump && address.port == 22 ? dump->port : address.port;
  if (!address.user.empty())
    found.remote.user = address.user;
  else if (dump && !dump->user.empty())
    found.remote.user = dump->user;
  else
    found.remote.user = current.user;
  found.remote.key_path = current.key_path;
  found.remote.command = "hermes";
  found.remote.folder.clear();

  found.identity = TRY(identity(found.remote));
  return found;
}

}  // namespace agents::remote
