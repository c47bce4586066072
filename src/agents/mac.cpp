// Reading the login shell's PATH and merging it into the process's PATH.
#include "agents/mac.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/log.h"
#include "base/process.h"
#include "base/sync.h"

namespace agents {

namespace {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0')
    return found->pw_dir;
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> extra_dirs() {
  std::vector<std::filesystem::path> folders;
  if (auto home = home_folder()) {
    folders.push_back(*home / ".local/bin");
    folders.push_back(*home / ".npm-global/bin");
  }
  folders.emplace_back("/usr/local/bin");
  folders.emplace_back("/home/linuxbrew/.linuxbrew/bin");
  return folders;
}

}  // namespace agents

namespace agents::mac {

namespace {

constexpr std::string_view kMark = "__tarvik_path__";
constexpr std::string_view kDefaultShell = "/bin/sh";
constexpr auto kShellTime = std::chrono::seconds(5);
// Output beyond this is not searched for the marks any more.
constexpr std::size_t kMaxCollected = 1024 * 1024;

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string login_script() {
  return std::string("echo ").append(kMark).append("; /usr/bin/printenv PATH; echo ").append(kMark);
}

// The folder as a comparable path: separators collapsed, "." parts and a
// trailing separator dropped (".." is kept: it may cross a symbolic link).
std::string comparable(std::string_view folder) {
  std::string normal;
  while (!folder.empty()) {
    auto end = folder.find('/');
    std::string_view part = folder.substr(0, end);
    folder.remove_prefix(end == std::string_view::npos ? folder.size() : end + 1);
    if (part.empty() || part == ".") continue;
    normal.push_back('/');
    normal.append(part);
  }
  return normal.empty() ? "/" : normal;
}

std::vector<std::string_view> split_path(std::string_view text) {
  std::vector<std::string_view> entries;
  for (;;) {
    auto colon = text.find(':');
    entries.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return entries;
}

std::optional<std::string> read_login_path() {
  const char* shell = std::getenv("SHELL");
  auto found = std::make_shared<base::OneShot<std::string>>();
  auto collected = std::make_shared<std::string>();
  base::process::Spec spec{
      .program = shell != nullptr ? shell : std::string(kDefaultShell),
      .args = {"-i", "-l", "-c", login_script()},
      .input = base::process::Stdio::kNull,
      .output = base::process::Stdio::kPipe,
      .error = base::process::Stdio::kNull,
      // An interactive shell that shares our terminal from a group of its own
      // would stop itself (SIGTTIN); a new session has no terminal.
      .detach = base::process::Detach::kSession,
      // Runs on the reader thread only, so `collected` needs no lock.
      .on_output =
          [found, collected, searching = true](std::string_view chunk) mutable {
            if (!searching) return;
            if (chunk.empty()) {  // the output ended without a PATH
              found->close();
              return;
            }
            if (collected->size() > kMaxCollected) {
              searching = false;
              return;
            }
            collected->append(chunk);
            if (auto path = between_marks(*collected)) {
              found->send(std::move(*path));
              searching = false;
            }
          },
  };
  auto started = std::chrono::steady_clock::now();
  auto child = base::process::Child::start(std::move(spec));
  if (!child) return std::nullopt;
  auto path = found->wait_for(kShellTime);
  auto used = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  auto left = std::max(std::chrono::milliseconds(0),
                       std::chrono::duration_cast<std::chrono::milliseconds>(kShellTime) - used);
  // A shell that is still busy (or hangs) after the time is up goes, with
  // whatever its start-up files started in its group. One that ended by
  // itself is left alone, and so is anything it started on purpose.
  if (!child->wait_for(left)) child->end(std::chrono::milliseconds(0));
  return path;
}

}  // namespace

std::optional<std::string> between_marks(std::string_view text) {
  auto first = text.find(kMark);
  if (first == std::string_view::npos) return std::nullopt;
  text.remove_prefix(first + kMark.size());
  auto second = text.find(kMark);
  if (second == std::string_view::npos) return std::nullopt;
  text = text.substr(0, second);
  auto start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) return std::nullopt;
  auto end = text.find_last_not_of(kWhiteSpace);
  return std::string(text.substr(start, end - start + 1));
}

std::optional<std::string> merge_paths(std::optional<std::string_view> login_path,
                                       std::optional<std::string_view> current_path,
                                       const std::vector<std::filesystem::path>& extra) {
  std::vector<std::string_view> candidates;
  for (auto source : {login_path, current_path}) {
    if (!source) continue;
    auto entries = split_path(*source);
    candidates.insert(candidates.end(), entries.begin(), entries.end());
  }
  for (const auto& folder : extra) candidates.push_back(folder.native());

  std::vector<std::string> seen;
  std::string joined;
  for (auto entry : candidates) {
    if (!entry.starts_with('/')) continue;
    std::string key = comparable(entry);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    if (entry.find(':') != std::string_view::npos) return std::nullopt;
    seen.push_back(std::move(key));
    if (!joined.empty()) joined.push_back(':');
    joined.append(entry);
  }
  return joined;
}

void adopt_login_path() {
  auto login = read_login_path();
  if (!login) base::log::line("[path]", "the shell's PATH could not be read");
  const char* current = std::getenv("PATH");
  auto merged = merge_paths(
      login, current != nullptr ? std::optional<std::string_view>(current) : std::nullopt,
      extra_dirs());
  if (merged) ::setenv("PATH", merged->c_str(), 1);
}

}  // namespace agents::mac
