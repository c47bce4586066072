// tarvik-ipc: runs one page command through the real router and core on the
// headless shell, as a test or a reviewer would from a shell:
//
//   tarvik-ipc [--window LABEL] [--until EVENT] [--timeout S] COMMAND ['JSON']
//
// The four start-up windows exist, hidden, as in the application. Every event
// the core emits is printed as "EVENT name json" when it happens, then the
// answer as "OK json" or "ERR sentence" (exit 0 or 1). With --until the tool
// keeps printing events after the answer until EVENT has been printed, or the
// time-out (default 60 s) passes, which is an error. Addresses are opened with
// the xdg-open found on PATH. Usage errors exit with 2.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/router.h"
#include "app/state.h"
#include "base/endpoints.h"
#include "base/json.h"
#include "control/state.h"
#include "shell/headless.h"
#include "shell/windows.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tarvik-ipc [--window LABEL] [--until EVENT] [--timeout S] COMMAND ['JSON']\n";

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
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto problem = parse(argc, argv, options)) return usage_error(*problem);
  install_test_provider_addresses();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  auto printer = std::make_shared<Printer>();
  if (options.until) printer->watch_for(*options.until);

  shell::HeadlessApp app;
  app.set_url_handling(shell::HeadlessApp::UrlHandling::kXdgOpen);
  app.create_windows(shell::configured_windows());
  app.set_event_listener(
      [printer](const shell::EmittedEvent& emitted) { printer->event(emitted); });
  app.set_command_handler(app::router::handler(app::router::Context{
      .app = &app,
      .state = std::make_shared<app::AppState>(),
      .control = std::make_shared<control::ControlState>(),
  }));

  using Last = Printer::Last;
  auto answer = app.invoke(options.window, options.command, options.args, options.timeout);
  if (!answer) {
    printer->line("ERR " + answer.error(), Last::kYes);
    return 1;
  }
  printer->line("OK " + base::json::compact(*answer), options.until ? Last::kNo : Last::kYes);
  if (options.until && !printer->wait_until_seen(deadline)) {
    printer->line(fmt::format("ERR The event {} did not arrive in time.", *options.until),
                  Last::kYes);
    return 1;
  }
  printer->close();
  return 0;
}
