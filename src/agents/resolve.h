// Server address resolution: the one address a user types in Settings, the
// way they would type it after `ssh` (an IP address, a host name,
// user@host:port, an "ssh://" link, or a host alias from their own SSH
// configuration), becomes the server settings plus the server's host-key
// identity, so the user can confirm it before anything else is done.
// `resolve` runs OpenSSH programs: call it from a worker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hosts.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace agents::remote {

// A typed address taken apart.
struct Address {
  std::string user;  // may be empty
  std::string host;  // never empty
  std::uint16_t port = 22;

  bool operator==(const Address&) const = default;
};

// Reads "[ssh://][user@]host[:port][/]". A bare IPv6 address (several
// colons) is never split at a colon.
Result<Address> parse_address(std::string_view text);

// The user names a connection test tries: `first`, `second`, then "root",
// "ubuntu", "debian", "admin", "ec2-user"; each trimmed, lower-cased and
// without spaces, kept when it is a valid user name and not already kept.
std::vector<std::string> candidate_users(std::string_view first, std::string_view second);

// The answer of `hermes_find`.
struct FoundServer {
  config::RemoteHermes remote;
  ServerIdentity identity;
};
// {"remote": {...}, "identity": {...}}.
base::json::OrderedJson to_json(const FoundServer& found);

// The settings for `address` (an SSH alias supplies the port and user the
// address leaves out; the key file comes from `current`; the command and
// folder start afresh) and the server's identity. Stores nothing.
Result<FoundServer> resolve(std::string_view address, const config::RemoteHermes& current);

}  // namespace agents::remote
