// Hermes on the user's own server, reached with the system's OpenSSH
// programs: the rules the server settings must pass before any OpenSSH
// program sees them, the one place that writes the `ssh` command line
// (always strict host-key checking against the program's own known-hosts
// file, never the user's or the system's), the name of a server in that file,
// a quiet run of an OpenSSH program with a time limit, and the sentence for
// what `ssh` printed when it failed.
//
// The plain functions may run on any thread. `quietly`, `alias`, `target` and
// `host_entry` block their caller until the program ends (30 seconds at
// most): call them from a worker, never the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "config/config.h"

namespace agents::remote {

// "known_hosts" in the program's own folder. Does not look at the disk.
std::filesystem::path known_hosts();

// Whether `word` is 1 to `longest` bytes of ASCII letters, digits and the
// characters of `allowed`, and does not begin with "-" (so OpenSSH can never
// read it as an option).
bool plain(std::string_view word, std::string_view allowed, std::size_t longest);

// Nothing when the server settings may reach an OpenSSH command line, else
// the sentence of the first rule they break.
std::optional<std::string> validate(const config::RemoteHermes& record);

// The Hermes command as one word of the server's shell: as stored when it
// is a plain word (letters, digits and . _ - / ~, so a leading "~" still
// names the home folder), else single-quoted, a leading "~/" left outside
// the quotes. Callers validate the settings first.
std::string command_word(std::string_view command);

// The remote command line that runs `script` in bash as a login shell:
// "bash -lc" and the script as one single-quoted word, which the server's
// own login shell reads whatever it is.
std::string login_bash(std::string_view script);

// The path of an OpenSSH program, or "`NAME` was not found.".
Result<std::filesystem::path> program(std::string_view name);

// The key file a stored key path names, as every user of the path must read
// it: trimmed, and a leading "~/" standing for the home folder as in a shell
// (the Settings guidance names "~/.ssh/…"). Empty when no key is set.
std::string key_file(std::string_view key_path);

// Whether `ssh` gets a terminal ("-t") or runs in batch mode ("-T").
enum class Terminal { kNone, kRequested };

// The arguments of `ssh` (without the program) for `record`, ending with
// "--" and "user@host"; callers append the remote command. Uses the values as
// stored (the key path trimmed); callers validate first.
std::vector<std::string> ssh_args(const config::RemoteHermes& record,
                                  const std::filesystem::path& known_hosts_path, Terminal terminal);

// The host name and port a server is scanned and recorded under.
struct Target {
  std::string host;
  std::uint16_t port = 22;

  bool operator==(const Target&) const = default;
};

// The values of `ssh -G` that matter here.
struct ConfigDump {
  std::string hostname;
  std::string user;  // empty when the dump names none
  std::uint16_t port = 22;

  bool operator==(const ConfigDump&) const = default;
};

// Reads the "hostname", "user" and "port" lines of an `ssh -G` dump; nothing
// without a non-empty host name.
std::optional<ConfigDump> parse_config_dump(std::string_view text);

// What the user's SSH configuration makes of `name` when it is an alias for
// another host; nothing when it is not (or `ssh -G` fails).
std::optional<ConfigDump> alias(std::string_view name);

// The server's real host name and port: an alias resolved, its port used
// unless the settings name a port other than 22.
Target target(const config::RemoteHermes& record);

// The server's name in a known-hosts file: the host for port 22, else
// "[host]:port".
std::string host_entry(const config::RemoteHermes& record);
std::string host_entry(const Target& target);

// How a quiet run ended.
struct Ran {
  base::process::Exit exit;
  std::string output;
  std::string error;
};

// How long a quiet run may take.
inline constexpr std::chrono::milliseconds kQuietTime{30'000};

// Runs the OpenSSH program `name` (found with `program`) with `args`, feeding
// it `input` when given (else the null device) and collecting both output
// streams, for at most `limit` ("The server did not answer in time."). The
// child never outlives the call. Does not judge the exit status.
Result<Ran> quietly(std::string_view name, const std::vector<std::string>& args,
                    std::optional<std::string_view> input = std::nullopt,
                    std::chrono::milliseconds limit = kQuietTime);

// One sentence for the user from what `ssh` wrote on its error output.
std::string explain(std::string_view error_output);

}  // namespace agents::remote
