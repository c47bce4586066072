// tarvik-ipc: runs one page command through the real router and core on the
// headless shell, as a test or a reviewer would from a shell:
//
//   tarvik-ipc [--window LABEL] [--until EVENT] [--timeout S] COMMAND ['JSON']
//   tarvik-ipc [--timeout S] -
//   tarvik-ipc --screen-tools PORT
//
// The four start-up windows exist, hidden, as in the application. Every event
// the core emits is printed as "EVENT name json" when it happens, then the
// answer as "OK json" or "ERR sentence" (exit 0 or 1). With --until the tool
// keeps printing events after the answer until EVENT has been printed, or the
// time-out (default 60 s) passes, which is an error. Addresses are opened with
// the xdg-open found on PATH. Usage errors exit with 2.
//
// Outside addresses come from TARVIK_TEST_IDENTITY_BASE and
// TARVIK_TEST_ACCOUNT_BASE when set (loopback stand-ins, plain http allowed);
// TARVIK_TEST_SILENCE_LIMIT_MS shortens the silence limit of model streams;
// the shipped program never reads them.
//
// With "-" as the command it reads one "[--window LABEL] COMMAND [JSON]" per
// line from standard input and starts each at once in the same process, so a
// later line (an approval) can reach a turn that an earlier one started.
// Events print as they come; each line gets one OK or ERR line, in the order
// of the lines (a later answer waits for the earlier ones to be printed). It
// exits when its input closes and every command has answered: 0 when all
// answered OK, else 1. --timeout bounds each command.
//
// Before it exits it does what the program's exit does (app::startup's exit
// task): it answers no to every tool call still waiting for the user, stops
// every turn (a reply still streaming is saved as it was shown, marked as
// cut short), stops the Act session, shuts the agent manager down and waits
// for the turns it started to end, so no agent process or turn outlives it;
// also when its time-out passed with a command still running.
// Started as "tarvik-ipc --screen-tools PORT" it is the screen-tools relay,
// as the program is. The account keeps its session in
// the desktop's Secret Service when a D-Bus session bus runs, else in memory.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "agents/connect.h"
#include "app/router.h"
#include "app/startup.h"
#include "app/state.h"
#include "base/endpoints.h"
#include "base/json.h"
#include "base/result.h"
#include "control/mcp_relay.h"
#include "control/state.h"
#include "platform/fake/secret_store.h"
#include "platform/x11/desktop.h"
#include "platform/x11/secret_store.h"
#include "providers/model_stream.h"
#include "shell/headless.h"
#include "shell/windows.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tarvik-ipc [--window LABEL] [--until EVENT] [--timeout S] COMMAND ['JSON']\n"
    "       tarvik-ipc [--timeout S] -   (one [--window LABEL] COMMAND [JSON] per input line)\n";

struct Options {
  std::string window = "overlay";
  std::optional<std::string> until;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::string command;
  base::json::Json args = base::json::Json::object();
};

int usage_error(std::string_view problem) {
  std::fprintf(stderr, "tarvik-ipc: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Parses the command line; answers the usage problem when it is not usable.
std::optional<std::string> parse(int argc, char** argv, Options& options) {
  int index = 1;
  for (; index < argc; ++index) {
    std::string_view argument = argv[index];
    if (argument.size() < 2 || argument.substr(0, 2) != "--") break;
    if (index + 1 >= argc) return fmt::format("{} needs a value", argument);
    std::string value = argv[++index];
    if (argument == "--window") {
      options.window = value;
    } else if (argument == "--until") {
      options.until = value;
    } else if (argument == "--timeout") {
      char* end = nullptr;
      double seconds = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(seconds > 0) || seconds > 86400)
        return fmt::format("--timeout takes a number of seconds, not \"{}\"", value);
      options.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } else {
      return fmt::format("unknown option {}", argument);
    }
  }
  if (index >= argc) return std::string("no command given");
  options.command = argv[index++];
  if (options.command == "-") {
    if (options.until || options.window != "overlay")
      return std::string("--window and --until go on the input lines in script mode");
    if (index < argc) return fmt::format("unexpected argument {}", argv[index]);
    return std::nullopt;
  }
  if (index < argc) {
    auto parsed = base::json::parse_strict(argv[index++]);
    if (!parsed) return fmt::format("the arguments are not usable JSON: {}", parsed.error());
    if (!parsed->is_object()) return std::string("the arguments must be a JSON object");
    options.args = std::move(*parsed);
  }
  if (index < argc) return fmt::format("unexpected argument {}", argv[index]);
  return std::nullopt;
}

// Prints whole lines from any thread, in order, and nothing after the last.
class Printer {
 public:
  void event(const shell::EmittedEvent& emitted) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::printf("EVENT %s %s\n", emitted.event.c_str(),
                base::json::compact(emitted.payload).c_str());
    std::fflush(stdout);
    if (until_ && emitted.event == *until_) {
      seen_ = true;
      seen_changed_.notify_all();
    }
  }
  // Prints a line; with `close`, the last one: later events are not printed.
  enum class Last { kNo, kYes };
  void line(const std::string& text, Last last) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    closed_ = last == Last::kYes;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void watch_for(std::string event) {
    std::lock_guard lock(mutex_);
    until_ = std::move(event);
  }
  bool wait_until_seen(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return seen_changed_.wait_until(lock, deadline, [&] { return seen_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable seen_changed_;
  std::optional<std::string> until_;
  bool seen_ = false;
  bool closed_ = false;
};

// One input line of script mode: "[--window LABEL] COMMAND [JSON]".
struct ScriptLine {
  std::string window = "overlay";
  std::string command;
  base::json::Json args = base::json::Json::object();
};

// Cuts the next word (up to white space) off the front of `rest`.
std::string_view next_word(std::string_view& rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

Result<ScriptLine> parse_script_line(std::string_view text) {
  ScriptLine line;
  std::string_view rest = text;
  std::string_view word = next_word(rest);
  if (word == "--window") {
    std::string_view label = next_word(rest);
    if (label.empty()) return std::unexpected(std::string("--window needs a value"));
    line.window = std::string(label);
    word = next_word(rest);
  }
  if (word.empty()) return std::unexpected(std::string("no command given"));
  if (word.starts_with("--")) return std::unexpected(fmt::format("unknown option {}", word));
  line.command = std::string(word);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
    rest.remove_suffix(1);
  if (!rest.empty()) {
    auto parsed = base::json::parse_strict(rest);
    if (!parsed) return std::unexpected("the arguments are not usable JSON: " + parsed.error());
    if (!parsed->is_object())
      return std::unexpected(std::string("the arguments must be a JSON object"));
    line.args = std::move(*parsed);
  }
  return line;
}

// The answers of script mode, printed in the order of their lines whatever
// order they arrive in.
class OrderedAnswers {
 public:
  explicit OrderedAnswers(std::shared_ptr<Printer> printer) : printer_(std::move(printer)) {}
  std::size_t reserve() {
    std::lock_guard lock(mutex_);
    slots_.emplace_back();
    return slots_.size() - 1;
  }
  void settle(std::size_t slot, std::string text, bool ok) {
    std::lock_guard lock(mutex_);
    slots_[slot] = std::move(text);
    if (!ok) failed_ = true;
    while (next_ < slots_.size() && slots_[next_]) {
      printer_->line(*slots_[next_], Printer::Last::kNo);
      ++next_;
    }
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::shared_ptr<Printer> printer_;
  std::mutex mutex_;
  std::vector<std::optional<std::string>> slots_;
  std::size_t next_ = 0;
  bool failed_ = false;
};

// Runs the lines of standard input until it closes; answers the exit status.
int run_script(shell::HeadlessApp& app, const std::shared_ptr<Printer>& printer,
               std::chrono::milliseconds timeout) {
  OrderedAnswers answers(printer);
  std::vector<std::thread> running;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::size_t slot = answers.reserve();
    auto line = parse_script_line(text);
    if (!line) {
      answers.settle(slot, "ERR " + line.error(), false);
      continue;
    }
    running.emplace_back([&app, &answers, slot, timeout, line = std::move(*line)]() mutable {
      auto answer = app.invoke(line.window, line.command, std::move(line.args), timeout);
      if (answer)
        answers.settle(slot, "OK " + base::json::compact(*answer), true);
      else
        answers.settle(slot, "ERR " + answer.error(), false);
    });
  }
  for (auto& thread : running) thread.join();
  return answers.failed() ? 1 : 0;
}

// The model providers' addresses from TARVIK_TEST_GROQ_BASE,
// TARVIK_TEST_OPENAI_BASE and TARVIK_TEST_ANTHROPIC_BASE, so a test can put
// loopback stand-ins in their place. Only this tool reads them.
void install_test_provider_addresses() {
  base::endpoints::Endpoints endpoints = base::endpoints::current();
  auto take = [](const char* name, std::string& address) {
    if (const char* value = std::getenv(name); value && *value) address = value;
  };
  take("TARVIK_TEST_GROQ_BASE", endpoints.groq);
  take("TARVIK_TEST_OPENAI_BASE", endpoints.openai);
  take("TARVIK_TEST_ANTHROPIC_BASE", endpoints.anthropic);
  base::endpoints::install(std::move(endpoints));
  // A shorter silence limit for model streams, so a test of a server that
  // falls silent need not wait the whole minute.
  if (const char* limit = std::getenv("TARVIK_TEST_SILENCE_LIMIT_MS"); limit && *limit) {
    char* end = nullptr;
    long long ms = std::strtoll(limit, &end, 10);
    if (end && *end == '\0' && ms > 0) providers::set_silence_limit(std::chrono::milliseconds(ms));
  }
}

// Installs the test stand-ins for the outside addresses, then the account on
// the store of secrets this machine offers.
void install_test_addresses() {
  base::endpoints::Endpoints endpoints = base::endpoints::current();
  if (const char* identity = std::getenv("TARVIK_TEST_IDENTITY_BASE"); identity && *identity)
    endpoints.identity = identity;
  if (const char* account = std::getenv("TARVIK_TEST_ACCOUNT_BASE"); account && *account)
    endpoints.account = account;
  base::endpoints::install(endpoints);

  std::shared_ptr<platform::SecretStore> store;
  if (platform::x11::session_bus_reachable()) {
    store = platform::x11::secret_service();
  } else {
    store = std::make_shared<platform::fake::MemorySecretStore>();
  }
  account::oauth::Clerk clerk{.base = endpoints.identity, .client_id = endpoints.client_id};
  account::service::install(std::make_shared<account::Account>(
      std::move(clerk), std::make_shared<account::vault::Credentials>(std::move(store))));
}

}  // namespace

int main(int argc, char** argv) {
  // Like the program, it is the page opener when an agent's sign-in starts it
  // as its browser, so the sign-in can be driven through it.
  if (auto opener = agents::connect::open_for_agent(argc, argv); opener.is_page_opener)
    return opener.exit_code;
  if (argc >= 2 && std::string_view(argv[1]) == "--screen-tools")
    return control::mcp::relay(argc >= 3 ? argv[2] : "");
  Options options;
  if (auto problem = parse(argc, argv, options)) return usage_error(*problem);
  install_test_provider_addresses();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  install_test_addresses();

  auto printer = std::make_shared<Printer>();
  if (options.until) printer->watch_for(*options.until);

  // The real desktop when there is a display; its clipboard runs GTK on a
  // private thread, since the headless shell runs no GTK main loop.
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    if (auto toolkit = platform::x11::private_toolkit_thread())
      platform::install(platform::x11::make_desktop(*toolkit));
  }

  shell::HeadlessApp app;
  app.set_url_handling(shell::HeadlessApp::UrlHandling::kXdgOpen);
  app.create_windows(shell::configured_windows());
  app.set_event_listener(
      [printer](const shell::EmittedEvent& emitted) { printer->event(emitted); });
  auto state = std::make_shared<app::AppState>();
  auto control = std::make_shared<control::ControlState>();
  app.set_command_handler(app::router::handler(app::router::Context{
      .app = &app,
      .state = state,
      .control = control,
  }));
  // What the program's exit does: no Act session, agent process or turn
  // outlives it. A turn still running when that wait ran out would use the
  // app as it goes away, so the process then ends without tearing anything
  // down.
  auto exit_task = [&] {
    if (app::startup::exit_task(*state, *control)) return;
    printer->close();
    std::fflush(nullptr);
    std::_Exit(1);
  };

  if (options.command == "-") {
    int status = run_script(app, printer, options.timeout);
    exit_task();
    printer->close();
    return status;
  }

  using Last = Printer::Last;
  auto answer = app.invoke(options.window, options.command, options.args, options.timeout);
  if (!answer) {
    printer->line("ERR " + answer.error(), Last::kYes);
    exit_task();
    return 1;
  }
  printer->line("OK " + base::json::compact(*answer), options.until ? Last::kNo : Last::kYes);
  if (options.until && !printer->wait_until_seen(deadline)) {
    printer->line(fmt::format("ERR The event {} did not arrive in time.", *options.until),
                  Last::kYes);
    exit_task();
    return 1;
  }
  exit_task();
  printer->close();
  return 0;
}
