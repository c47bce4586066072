// Install and sign-in. A terminal sign-in's command is built with the
// single-quoting command line, so a program path holding "$" or backquotes
// is never run as shell text.
#include "agents/install.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>

#include "agents/hosts.h"
#include "agents/programs.h"
#include "agents/readiness.h"
#include "agents/remote.h"
#include "agents/terminal.h"
#include "base/log.h"
#include "base/process.h"

namespace agents::connect {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The end of a waiting browser sign-in, fired by a newer sign-in.
class Superseded {
 public:
  void fire() {
    std::lock_guard lock(mutex_);
    fired_ = true;
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  bool fired_ = false;
};

// The browser sign-in that waits now, if any. Held only while its content
// is exchanged.
std::mutex waiting_mutex;
std::shared_ptr<Superseded> waiting;

// Puts `next` (or nothing) in the slot and ends the wait it held.
void replace_waiting(std::shared_ptr<Superseded> next) {
  std::shared_ptr<Superseded> older;
  {
    std::lock_guard lock(waiting_mutex);
    older = std::exchange(waiting, std::move(next));
  }
  if (older) older->fire();
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return fs::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return fs::path(entry->pw_dir);
  return std::nullopt;
}

std::string_view sign_in_arguments(Kind kind) {
  switch (kind) {
    case Kind::kClaude:
      return "auth login";
    case Kind::kCodex:
      return "login";
    case Kind::kAntigravity:
      return "acp --login";
    case Kind::kHermes:
      return "acp --setup";
  }
  return "";
}

std::optional<fs::path> sign_in_program(Kind kind) {
  switch (kind) {
    case Kind::kClaude:
      return find_program("claude");
    case Kind::kCodex:
      return codex_program();
    case Kind::kAntigravity:
      return find_program("agy");
    case Kind::kHermes:
      return find_program("hermes");
  }
  return std::nullopt;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

Status remote_set_up(const config::AppConfig& settings) {
  const config::RemoteHermes& record = settings.remote;
  if (auto refused = remote::validate(record)) return fail(*refused);
  switch (remote::standing(record)) {
    case remote::Standing::kUnconfirmed:
      return fail("Confirm the server's identity first.");
    case remote::Standing::kChanged:
      return fail(std::string(remote::kIdentityChanged));
    case remote::Standing::kConfirmed:
      break;
  }
  std::vector<std::string> args =
      remote::ssh_args(record, remote::known_hosts(), remote::Terminal::kRequested);
  args.push_back(remote::login_bash(remote::command_word(record.command) +
                                    " acp --setup; echo; read -r -p \"Press Enter to close\""));
  fs::path ssh = TRY(remote::program("ssh"));
  return console(ssh, args);
}

}  // namespace

Status console(const fs::path& program, const std::vector<std::string>& arguments) {
  return terminal::open_terminal(terminal::command_line(program, arguments));
}

std::string install_script(const std::vector<std::string>& commands) {
  std::string script =
      "[ -w \"$(npm prefix -g)/lib/node_modules\" ] || export npm_config_prefix=\"$HOME/.local\"\n";
  // npm says nothing for a long while as it downloads, so without its
  // command on screen the window would look blank and stuck.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) script.append(" && ");
    script.append("echo ").append(terminal::quoted("$ " + commands[i])).append(" && ");
    script.append(commands[i]);
  }
  return script;
}

Status install(Kind kind) {
  Report report = not_installed(kind, missing(kind));
  std::vector<std::string> commands;
  for (const Step& step : report.install)
    if (step.runnable) commands.push_back(step.command);
  if (commands.empty()) return fail("There is nothing Tarvik can install here.");
  return terminal::open_terminal(install_script(commands));
}

Status sign_in(Kind kind, const config::AppConfig& settings, bool in_terminal) {
  if (kind == Kind::kHermes && settings.hermes_remote) return remote_set_up(settings);
  std::optional<fs::path> program = sign_in_program(kind);
  if (!program) return fail(std::string(display_name(kind)) + " is not installed yet.");
  if (kind == Kind::kAntigravity || kind == Kind::kHermes || in_terminal) {
    replace_waiting(nullptr);
    return console(*program, split_words(sign_in_arguments(kind)));
  }
  return in_browser(kind, *program, split_words(sign_in_arguments(kind)));
}

Status in_browser(Kind kind, const fs::path& program, const std::vector<std::string>& arguments,
                  const BrowserOptions& options) {
  std::string name(display_name(kind));
  base::process::Spec spec{
      .program = program.string(),
      .args = arguments,
      .folder = home_folder(),
      .set_env = {{"NoDefaultCurrentDirectoryInExePath", "1"}},
      .unset_env = {"TARVIK_OPENS_PAGES"},
      .input = base::process::Stdio::kPipe,
      .output = base::process::Stdio::kNull,
      .error = base::process::Stdio::kNull,
  };
  if (kind == Kind::kClaude) {
    fs::path opener;
    if (options.page_opener) {
      opener = *options.page_opener;
    } else {
      std::error_code error;
      opener = fs::read_symlink("/proc/self/exe", error);
      if (error) return fail("The browser could not be set up: " + error.message());
    }
    spec.set_env.emplace_back("BROWSER", opener.string());
    spec.set_env.emplace_back("TARVIK_OPENS_PAGES", "1");
    spec.unset_env.clear();
  }

  auto superseded = std::make_shared<Superseded>();
  replace_waiting(superseded);
  auto child = base::process::Child::start(std::move(spec));
  if (!child) return fail(name + " could not be started: " + child.error());

  // Both ends are looked at in a random order each time, so that neither is
  // favoured when they come together.
  std::minstd_rand coin(std::random_device{}());
  auto deadline = std::chrono::steady_clock::now() + options.limit;
  Status answer = fail("The sign-in was not finished in time. Try again.");
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<base::process::Exit> exit = child->wait_for(std::min(left, 50ms));
    bool newer = superseded->fired();
    if (newer && exit && coin() % 2 == 0) newer = false;
    if (newer) {
      answer = {};
      break;
    }
    if (exit) {
      if (!exit->success())
        answer = fail(name + " did not finish signing in. Try again, or use a terminal.");
      else
        answer = {};
      break;
    }
  }
  // A command still running (the time is up, or a newer sign-in took over)
  // is ended with its process group when its owner goes.
  child->close_input();
  if (!answer) base::log::line("[agent]", "the {} sign-in ended: {}", name, answer.error());
  return answer;
}

}  // namespace agents::connect
