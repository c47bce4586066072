// Host identity and trust. The keys written are always those of a fresh scan,
// never keys sent by the page: the page's list only proves that the user
// confirmed exactly the keys the server offers now.
#include "agents/hosts.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "agents/output_text.h"
#include "agents/remote.h"
#include "base/files.h"
#include "base/log.h"

namespace agents::remote {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Held around every change to the known-hosts file. Two trusts (or a trust
// and a forget) from two Settings windows or two processes take turns.
Result<base::files::FileLock> lock_known_hosts(const fs::path& file) {
  fs::path lock = file;
  lock += ".lock";
  return base::files::FileLock::acquire(lock, 35s);
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// How long the check for a refused connection waits for each address.
constexpr int kConnectWaitMs = 5000;

// Whether every address of the server refuses a connection to its port: the
// port is closed, or nothing listens there. ssh-keyscan says nothing of
// this, yet it is the one thing the user can mend at once.
bool refuses_connections(const Target& server) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found) != 0)
    return false;
  bool any = false, all_refused = true;
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      address->ai_protocol);
    if (fd < 0) continue;
    any = true;
    int error = 0;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd watched{fd, POLLOUT, 0};
        if (::poll(&watched, 1, kConnectWaitMs) == 1) {
          socklen_t size = sizeof error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        } else {
          error = ETIMEDOUT;
        }
      }
    }
    ::close(fd);
    if (error != ECONNREFUSED) all_refused = false;
  }
  ::freeaddrinfo(found);
  return any && all_refused;
}

}  // namespace

base::json::OrderedJson to_json(const ServerIdentity& identity) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["trusted"] = identity.trusted;
  out["fingerprints"] = identity.fingerprints;
  out["changed"] = identity.changed;
  return out;
}

std::string key_text(std::string_view keyscan_output) {
  std::string keys;
  for (std::string_view line : output_text::lines(keyscan_output)) {
    if (line.starts_with("#") || output_text::trim(line).empty()) continue;
    keys.append(line);
    keys.push_back('\n');
  }
  return keys;
}

namespace {

// The words of one line, split at ASCII white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::string_view rest = line;
  while (true) {
    std::size_t start = rest.find_first_not_of(" \t\r\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \t\r\f\v");
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return words;
}

// The (key type, key) pairs of known-hosts lines: "HOST TYPE KEY [comment]".
// Comments, and lines with a marker such as "@revoked" (which confirm
// nothing), are left out.
std::vector<std::pair<std::string_view, std::string_view>> host_keys(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> keys;
  for (std::string_view line : output_text::lines(text)) {
    std::vector<std::string_view> words = words_of(line);
    if (words.size() < 3 || words[0].starts_with("#") || words[0].starts_with("@")) continue;
    keys.emplace_back(words[1], words[2]);
  }
  return keys;
}

}  // namespace

Standing compare_keys(std::string_view stored_lines, std::string_view offered_keys) {
  auto stored = host_keys(stored_lines);
  if (stored.empty()) return Standing::kUnconfirmed;
  bool confirmed = false;
  for (const auto& key : host_keys(offered_keys)) {
    if (std::find(stored.begin(), stored.end(), key) != stored.end()) {
      confirmed = true;
      continue;
    }
    // ssh prefers the key types it knows for the server: one it knows with
    // another key is what it would meet, and refuse.
    bool same_type = std::any_of(stored.begin(), stored.end(),
                                 [&](const auto& known) { return known.first == key.first; });
    if (same_type) return Standing::kChanged;
  }
  return confirmed ? Standing::kConfirmed : Standing::kChanged;
}

std::vector<std::string> fingerprint_entries(std::string_view listing) {
  std::vector<std::string> entries;
  for (std::string_view line : output_text::lines(listing)) {
    // The second word is the fingerprint; the key type closes the line in
    // brackets: "256 SHA256:abc... comment (ED25519)".
    std::vector<std::string_view> words = words_of(line);
    if (words.size() < 2) continue;
    std::string_view type = line;
    if (std::size_t open = line.rfind('('); open != std::string_view::npos)
      type = line.substr(open + 1);
    while (!type.empty() && type.back() == ')') type.remove_suffix(1);
    entries.push_back(std::string(type) + " " + std::string(words[1]));
  }
  std::stable_sort(entries.begin(), entries.end());
  return entries;
}

Result<Scan> scan(const config::RemoteHermes& record) {
  config::RemoteHermes copy = record;
  if (output_text::trim(copy.user).empty()) copy.user = "user";
  if (output_text::trim(copy.command).empty()) copy.command = "hermes";
  if (auto refused = validate(copy)) return fail(*refused);

  Target server = target(copy);
  Ran keyscan = TRY(
      quietly("ssh-keyscan", {"-T", "10", "-p", std::to_string(server.port), "--", server.host}));
  Scan found;
  found.keys = key_text(output_text::lossy(keyscan.output));
  if (found.keys.empty()) {
    if (refuses_connections(server))
      return fail(fmt::format(
          "The server refused the connection on port {}: the port is closed or nothing listens "
          "there. Check the address and port.",
          server.port));
    return fail("The server did not show its identity. Check the address and port.");
  }

  Ran listing = TRY(quietly("ssh-keygen", {"-l", "-f", "-"}, found.keys));
  found.fingerprints = fingerprint_entries(output_text::lossy(listing.output));
  if (found.fingerprints.empty()) return fail("The server's identity could not be read.");
  return found;
}

Result<std::vector<std::string>> fingerprints(const config::RemoteHermes& record) {
  Scan found = TRY(scan(record));
  return std::move(found.fingerprints);
}

namespace {

// The server's lines in the program's known-hosts file, as `ssh-keygen -F`
// finds them (hashed names and "[host]:port" included); empty when there
// are none or they cannot be read.
std::string stored_lines(const config::RemoteHermes& record) {
  fs::path file = known_hosts();
  if (!is_file(file)) return {};
  auto ran = quietly("ssh-keygen", {"-F", host_entry(record), "-f", file.string()});
  if (!ran || !ran->exit.success()) return {};
  return output_text::lossy(ran->output);
}

}  // namespace

Standing standing(const config::RemoteHermes& record, const Scan& offered) {
  return compare_keys(stored_lines(record), offered.keys);
}

Standing standing(const config::RemoteHermes& record) {
  std::string stored = stored_lines(record);
  if (host_keys(stored).empty()) return Standing::kUnconfirmed;
  auto offered = scan(record);
  if (!offered) return Standing::kConfirmed;
  return compare_keys(stored, offered->keys);
}

bool is_trusted(const config::RemoteHermes& record) {
  return standing(record) == Standing::kConfirmed;
}

Result<ServerIdentity> identity(const config::RemoteHermes& record) {
  Scan offered = TRY(scan(record));
  Standing stands = standing(record, offered);
  return ServerIdentity{.trusted = stands == Standing::kConfirmed,
                        .fingerprints = std::move(offered.fingerprints),
                        .changed = stands == Standing::kChanged};
}

Status trust(const config::RemoteHermes& record, std::vector<std::string> confirmed) {
  Scan found = TRY(scan(record));
  std::stable_sort(confirmed.begin(), confirmed.end());
  if (confirmed != found.fingerprints)
    return fail("The server's identity changed while you were checking it. Nothing was saved.");

  fs::path file = known_hosts();
  TRY_STATUS(base::files::create_folders(file.parent_path()));
  auto lock = lock_known_hosts(file);
  if (!lock) return fail("The server could not be remembered: " + lock.error());

  std::string entry = host_entry(record);
  if (is_file(file)) {
    // Drops the server's earlier lines (ssh-keygen replaces the file whole
    // and keeps the old one as "known_hosts.old"). Its outcome does not
    // matter: a server without lines is what the next step expects.
    (void)quietly("ssh-keygen", {"-R", entry, "-f", file.string()});
  }
  // Read as bytes: lines of other servers survive even when they are not
  // UTF-8.
  auto current = base::files::read_if_present(file);
  if (!current) return fail("The server could not be remembered: " + current.error());
  std::string text = current->value_or(std::string());
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text.append(found.keys);
  if (auto written = base::files::write_atomic(file, text, base::files::Parent::kMustExist);
      !written)
    return fail("The server could not be remembered: " + written.error());
  base::log::line("[agent]", "trusted the host keys of {}", entry);
  return {};
}

Status forget(const config::RemoteHermes& record) {
  fs::path file = known_hosts();
  if (!is_file(file) || output_text::trim(record.host).empty()) return {};
  auto lock = lock_known_hosts(file);
  if (!lock) return fail("The server could not be forgotten: " + lock.error());
  TRY(quietly("ssh-keygen", {"-R", host_entry(record), "-f", file.string()}));
  fs::path backup = file;
  backup += ".old";
  std::error_code ignored;
  fs::remove(backup, ignored);
  return {};
}

}  // namespace agents::remote
