// Reading the login shell's PATH in the background and handing the merged
// PATH to the process module.
#include "agents/login_path.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/sync.h"

namespace agents {

std::vector<std::filesystem::path> extra_dirs() {
  std::vector<std::filesystem::path> folders;
  if (auto home = base::files::home_folder()) {
    folders.push_back(*home / ".local/bin");
    folders.push_back(*home / ".npm-global/bin");
  }
  folders.emplace_back("/usr/local/bin");
  folders.emplace_back("/home/linuxbrew/.linuxbrew/bin");
  return folders;
}

}  // namespace agents

namespace agents::login_path {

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

// The shell's PATH, once found in its output.
using Found = base::OneShot<std::string>;

// Starts the login shell; its output goes to `found`.
Result<base::process::Child> start_login_shell(const std::shared_ptr<Found>& found) {
  const char* shell = std::getenv("SHELL");
  auto collected = std::make_shared<std::string>();
  return base::process::Child::start({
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
  });
}

// Merges what the shell gave (if anything) into the PATH for children.
// `current` and `extra` were read when the shell started.
void hand_over(const std::optional<std::string>& login, const std::optional<std::string>& current,
               const std::vector<std::filesystem::path>& extra) {
  if (!login) base::log::line("[path]", "the shell's PATH could not be read");
  auto merged = merge_paths(login, current, extra);
  // A PATH that cannot be joined leaves the children with this process's own.
  base::process::set_child_path(std::move(merged));
}

// Waits for the shell's PATH until `deadline`, hands it over, then gives a
// shell still busy the rest of the time before ending it.
void finish(base::process::Child& child, Found& found,
            std::chrono::steady_clock::time_point deadline,
            const std::optional<std::string>& current,
            const std::vector<std::filesystem::path>& extra) {
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  hand_over(found.wait_for(left()), current, extra);
  // A shell that is still busy (or hangs) after the time is up goes, with
  // whatever its start-up files started in its group. One that ended by
  // itself is left alone, and so is anything it started on purpose.
  if (!child.wait_for(left())) child.end(std::chrono::milliseconds(0));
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
  auto deadline = std::chrono::steady_clock::now() + kShellTime;
  const char* own = std::getenv("PATH");
  std::optional<std::string> current = own ? std::optional<std::string>(own) : std::nullopt;
  std::vector<std::filesystem::path> extra = extra_dirs();

  // The shell itself starts with this process's PATH; every child after it
  // waits for the merged one.
  auto found = std::make_shared<Found>();
  auto child = start_login_shell(found);
  if (!child) {
    hand_over(std::nullopt, current, extra);
    return;
  }
  base::process::expect_child_path(deadline);
  auto shared = std::make_shared<base::process::Child>(std::move(*child));
  try {
    std::thread([shared, found, deadline, current, extra] {
      pthread_setname_np(pthread_self(), "login-path");
      finish(*shared, *found, deadline, current, extra);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait on: wait here rather than leave the children waiting
    // for a PATH nobody hands over.
    finish(*shared, *found, deadline, current, extra);
  }
}

}  // namespace agents::login_path
