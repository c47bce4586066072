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
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace agents::remote {

// A server's identity as the user sees it.
struct ServerIdentity {
  // Whether the program's known-hosts file holds an entry for the server.
  bool trusted = false;
  // "TYPE FINGERPRINT" per host key offered, sorted by byte order.
  std::vector<std::string> fingerprints;
};
// {"trusted": ..., "fingerprints": [...]}, in that order.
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

// Whether the program's known-hosts file holds the server; every failure
// reads as false.
bool is_trusted(const config::RemoteHermes& record);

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

}  // namespace agents::remote
