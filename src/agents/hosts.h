// Host identity and trust for Hermes on the user's own server. Every `ssh`
// call checks the server's host key strictly against the program's own
// known-hosts file, so a server becomes reachable only after the user has
// seen its key fingerprints in Settings and confirmed them. This module reads
// a server's host keys (`scan`), tells whether the file already holds the
// server (`is_trusted`), records the confirmed keys (`trust`) and drops them
// again (`forget`).
//
// Changes to the known-hosts file are made under a lock file beside it and
// the file itself is replaced atomically, so two trusts at once or a crash
// never lose or tear the other servers' lines.
//
// Every function runs OpenSSH programs and blocks its caller for up to 30
// seconds per program: call them from a worker, never the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace agents::remote {

// A server's identity as the user sees it.
struct ServerIdentity {
  // Whether the keys the server offers are the ones the user confirmed
  // (`Standing::kConfirmed`): then `ssh` takes the server as it is.
  bool trusted = false;
  // "TYPE FINGERPRINT" per host key offered, sorted by byte order.
  std::vector<std::string> fingerprints;
  // The user confirmed other keys for this server than it offers now
  // (`Standing::kChanged`): the new ones are shown for confirmation, with
  // a word that they changed.
  bool changed = false;
};
// {"trusted": ..., "fingerprints": [...], "changed": ...}, in that order.
base::json::OrderedJson to_json(const ServerIdentity& identity);

// What a key scan found.
struct Scan {
  // The host-key lines exactly as `ssh-keyscan` printed them, each ended by
  // a line feed; comments and blank lines left out.
  std::string keys;
  // Their fingerprint entries, sorted.
  std::vector<std::string> fingerprints;
};

// Asks the server for its host keys and lists their fingerprints. A blank
// user or command does not stop a scan (they are not needed for it).
Result<Scan> scan(const config::RemoteHermes& record);
Result<std::vector<std::string>> fingerprints(const config::RemoteHermes& record);

// How the host keys a server offers stand against the keys the user
// confirmed for it (its lines in the program's known-hosts file), decided
// as `ssh` with strict checking decides whether it may connect.
enum class Standing {
  // The file holds no key of the server (every failure reads so too).
  kUnconfirmed,
  // The file holds one of the offered keys and no other key of a type the
  // server offers.
  kConfirmed,
  // The file holds keys of the server, but `ssh` would meet one it does not
  // hold: a key of a type the file names with another key, or only types
  // the file does not name.
  kChanged,
};
Standing standing(const config::RemoteHermes& record, const Scan& offered);
// The same after a scan of its own; a server that cannot be scanned stands
// by whether the file holds any key of it (the connection that follows
// says what is wrong with it).
Standing standing(const config::RemoteHermes& record);
// `standing(record) == Standing::kConfirmed`.
bool is_trusted(const config::RemoteHermes& record);

// The server's fingerprints and how they stand, from one scan.
Result<ServerIdentity> identity(const config::RemoteHermes& record);

// The sentence for a server whose keys changed since the user confirmed
// them.
inline constexpr std::string_view kIdentityChanged =
    "The server's identity has changed since you confirmed it. Press Connect again to check it "
    "before going on.";

// Scans the server again and, when its fingerprints are exactly the ones the
// user confirmed (in any order), replaces the server's lines in the
// known-hosts file with the scanned keys.
Status trust(const config::RemoteHermes& record, std::vector<std::string> confirmed);

// Removes the server's lines from the known-hosts file and its backup
// "known_hosts.old". Callers stop any agent using the server first.
Status forget(const config::RemoteHermes& record);

// Pure pieces of the above, exposed for tests.
// The key text of `ssh-keyscan` output: its lines that are neither blank nor
// comments, each ended by a line feed.
std::string key_text(std::string_view keyscan_output);
// The sorted "TYPE FINGERPRINT" entries of `ssh-keygen -l` output.
std::vector<std::string> fingerprint_entries(std::string_view listing);
// How `offered_keys` (key text as `key_text` gives it) stand against
// `stored_lines` (the server's known-hosts lines, as `ssh-keygen -F` prints
// them, its comment lines included).
Standing compare_keys(std::string_view stored_lines, std::string_view offered_keys);

}  // namespace agents::remote
