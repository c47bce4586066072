// The SSH side of remote Hermes: settings rules, the command line, alias
// resolution through `ssh -G`, quiet runs and the wording of ssh's errors.
#include "agents/remote.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "agents/programs.h"
#include "agents/terminal.h"
#include "agents/words.h"
#include "base/text.h"

namespace agents::remote {
namespace {

// More than OpenSSH ever prints for the runs made here; the rest is dropped.
constexpr std::size_t kMaxCollected = 4 * 1024 * 1024;

constexpr std::string_view kHostPunctuation = ".-:_";
constexpr std::size_t kHostLongest = 253;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return is_ascii_letter(c) ? static_cast<char>(c | 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `text` with every "%" doubled, since ssh expands "%" tokens in the values
// of its file options (the known-hosts file, the key file).
std::string without_tokens(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    escaped.push_back(c);
    if (c == '%') escaped.push_back('%');
  }
  return escaped;
}

// The known-hosts path as ssh's option value: forward slashes, "%" doubled.
std::string known_hosts_value(const std::filesystem::path& path) {
  std::string text = words::valid_utf8(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return without_tokens(text);
}

constexpr std::string_view kCommandPunctuation = "._-/~";
constexpr std::size_t kLongestCommandPath = 1024;

bool is_full_path(std::string_view command) { return command.starts_with('/'); }

// Valid UTF-8 without control characters (a line feed would end the remote
// command line), and not too long.
bool can_send_path(std::string_view path) {
  if (path.size() > kLongestCommandPath) return false;
  while (!path.empty()) {
    auto c = base::text::next_code_point(path);
    if (!c || base::text::is_control(*c)) return false;
  }
  return true;
}

}  // namespace

std::string command_word(std::string_view command) {
  if (plain(command, kCommandPunctuation, 200)) return std::string(command);
  if (command.starts_with("~/")) return "~/" + terminal::quoted(command.substr(2));
  return terminal::quoted(command);
}

std::string login_bash(std::string_view script) { return "bash -lc " + terminal::quoted(script); }

std::filesystem::path known_hosts() { return config::config_dir() / "known_hosts"; }

std::string key_file(std::string_view key_path) {
  std::string_view key = words::trim(key_path);
  if (key.starts_with("~/")) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
      return std::string(home) + std::string(key.substr(1));
  }
  return std::string(key);
}

bool plain(std::string_view word, std::string_view allowed, std::size_t longest) {
  if (word.empty() || word.size() > longest || word.front() == '-') return false;
  return std::all_of(word.begin(), word.end(), [&](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') ||
           allowed.find(c) != std::string_view::npos;
  });
}

std::optional<std::string> validate(const config::RemoteHermes& record) {
  if (!plain(record.host, kHostPunctuation, kHostLongest))
    return "Enter the server's address, such as 203.0.113.10, server.example.com or a name from "
           "your SSH config.";
  if (!plain(record.user, "._-", 64)) return "Enter the user name you sign in to the server with.";
  if (record.port == 0) return "The SSH port is usually 22.";
  // A full path may hold any printable character: discovery finds one under
  // the server's home folder, whose name the user never typed (it may hold
  // a space), and `command_word` quotes it. Anything else is a plain word.
  if (is_full_path(record.command)) {
    if (!can_send_path(record.command))
      return "The Hermes command's path holds a character that cannot be sent to the server.";
  } else if (!plain(record.command, kCommandPunctuation, 200)) {
    return "The Hermes command may only hold letters, numbers, and . _ - / ~";
  }
  std::string key = key_file(record.key_path);
  if (!key.empty()) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::path(key), error))
      return fmt::format("The SSH key file does not exist: {}", words::trim(record.key_path));
  }
  return std::nullopt;
}

Result<std::filesystem::path> program(std::string_view name) {
  if (auto found = find_program(name)) return *found;
  return fail(fmt::format("`{}` was not found.", name));
}

std::vector<std::string> ssh_args(const config::RemoteHermes& record,
                                  const std::filesystem::path& known_hosts_path,
                                  Terminal terminal) {
  std::vector<std::string> args;
  args.push_back(terminal == Terminal::kRequested ? "-t" : "-T");
  if (terminal == Terminal::kNone) args.insert(args.end(), {"-o", "BatchMode=yes"});
  args.insert(args.end(), {"-o", "StrictHostKeyChecking=yes"});
  args.insert(args.end(), {"-o", fmt::format("UserKnownHostsFile=\"{}\"",
                                             known_hosts_value(known_hosts_path))});
  // Only the program's own file is trusted: not the system-wide one, and no
  // command that could vouch for a host.
  args.insert(args.end(), {"-o", "GlobalKnownHostsFile=/dev/null", "-o", "KnownHostsCommand=none"});
  args.insert(args.end(), {"-o", "ConnectTimeout=15", "-o", "ServerAliveInterval=15", "-o",
                           "ServerAliveCountMax=3"});
  args.insert(args.end(), {"-p", std::to_string(record.port)});
  std::string key = key_file(record.key_path);
  // As an option rather than "-i": ssh looks for the file "-i" names under
  // its text before the tokens are expanded, so a doubled "%" would never
  // be found, and a single one would be read as a token.
  if (!key.empty())
    args.insert(args.end(), {"-o", fmt::format("IdentityFile=\"{}\"", without_tokens(key)), "-o",
                             "IdentitiesOnly=yes"});
  args.push_back("--");
  args.push_back(fmt::format("{}@{}", record.user, record.host));
  return args;
}

std::optional<ConfigDump> parse_config_dump(std::string_view text) {
  std::optional<std::string> hostname;
  ConfigDump dump;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto space = line.find(' ');
    std::string_view keyword = line.substr(0, space);
    std::string_view value =
        space == std::string_view::npos ? std::string_view() : words::trim(line.substr(space + 1));
    if (keyword == "hostname") {
      hostname = std::string(value);
    } else if (keyword == "user") {
      dump.user = std::string(value);
    } else if (keyword == "port") {
      std::uint16_t port = 0;
      auto [end_of_number, error] =
          std::from_chars(value.data(), value.data() + value.size(), port);
      dump.port =
          (error == std::errc() && end_of_number == value.data() + value.size() && !value.empty())
              ? port
              : 22;
    }
  }
  if (!hostname || hostname->empty()) return std::nullopt;
  dump.hostname = std::move(*hostname);
  return dump;
}

std::optional<ConfigDump> alias(std::string_view name) {
  if (!plain(name, kHostPunctuation, kHostLongest)) return std::nullopt;
  auto ran = quietly("ssh", {"-G", "--", std::string(name)});
  if (!ran || !ran->exit.success()) return std::nullopt;
  auto dump = parse_config_dump(words::valid_utf8(ran->output));
  if (!dump || equal_ignoring_ascii_case(dump->hostname, name)) return std::nullopt;
  return dump;
}

Target target(const config::RemoteHermes& record) {
  if (auto found = alias(record.host))
    return Target{found->hostname, record.port == 22 ? found->port : record.port};
  return Target{record.host, record.port};
}

std::string host_entry(const Target& target) {
  if (target.port == 22) return target.host;
  return fmt::format("[{}]:{}", target.host, target.port);
}

std::string host_entry(const config::RemoteHermes& record) { return host_entry(target(record)); }

Result<Ran> quietly(std::string_view name, const std::vector<std::string>& args,
                    std::optional<std::string_view> input, std::chrono::milliseconds limit) {
  std::filesystem::path found = TRY(program(name));
  struct Collected {
    std::mutex mutex;
    std::string output;
    std::string error;
  };
  auto collected = std::make_shared<Collected>();
  auto keep = [collected](std::string Collected::*into) {
    return [collected, into](std::string_view chunk) {
      std::lock_guard lock(collected->mutex);
      std::string& text = (*collected).*into;
      text.append(chunk.substr(0, kMaxCollected - std::min(kMaxCollected, text.size())));
    };
  };
  auto child = base::process::Child::start({
      .program = found.native(),
      .args = args,
      .input = input ? base::process::Stdio::kPipe : base::process::Stdio::kNull,
      .on_output = keep(&Collected::output),
      .on_error = keep(&Collected::error),
  });
  if (!child) return fail(fmt::format("`{}` could not start: {}", name, child.error()));
  // The child is killed with its group whenever this call leaves early. The
  // input goes in from a thread of its own, so a child that never reads it
  // cannot hold this call past its time.
  std::thread writer;
  Status written;
  if (input) {
    try {
      writer = std::thread([&] {
        written = child->write_input(*input);
        child->close_input();
      });
    } catch (const std::system_error& error) {
      return fail(error.what());
    }
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  auto exit = child->wait_for(left());
  bool drained = exit && child->wait_for_streams(left());
  if (!drained) child->end(std::chrono::milliseconds(0));
  if (writer.joinable()) writer.join();
  if (!drained) return fail("The server did not answer in time.");
  if (!written) return fail(written.error());
  std::lock_guard lock(collected->mutex);
  return Ran{*exit, std::move(collected->output), std::move(collected->error)};
}

std::string explain(std::string_view error_output) {
  std::string lowered = words::lower(error_output);
  auto has = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
  if (has("tailscale ssh requires an additional check"))
    return "This server uses Tailscale SSH, which needs your approval once. In a terminal run "
           "`ssh user@address` (the same address as above), open the link it shows, approve it, "
           "then press Connect again.";
  if (has("permission denied"))
    return "The server refused the key. Add your public key to the server, and check the user "
           "name and key file.";
  if (has("host key verification failed") || has("identification has changed"))
    return "The server's identity is not the one you confirmed. Check it again before going on.";
  if (has("connection refused"))
    return "The server refused the connection: the port is closed or nothing listens there. "
           "Check the address and port.";
  if (has("timed out") || has("refused") || has("resolve"))
    return "The server could not be reached. Check the address and port.";
  std::string_view rest = error_output;
  std::string_view last;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!words::is_blank(line)) last = line;
  }
  if (last.empty()) return "SSH failed without saying why.";
  return words::first_characters(words::trim(last), 240);
}

}  // namespace agents::remote
