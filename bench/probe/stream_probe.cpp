// A long answer streamed into the overlay as the program shows it: the GTK
// shell with its real window and web-context set-up, the built-in front end,
// the bridge and the command router; only the model is left out, and the
// bench plays the core's side of the stream by emitting the answer's
// "ai-chunk" events itself, back to back or at a fixed pace that does not
// wait for the page, then "ai-done". The page's frames are taken with
// requestAnimationFrame; the answer counts as shown when the last reply's
// text ends with the answer's closing sentence, and its characters are
// counted then and once more after everything has settled.
// Prints one line of figures: the longest frame, frames over 50 ms, p95,
// the time from the last chunk to the whole answer shown, and the web
// process's CPU time over the stream.
// Usage (needs an X display and a D-Bus session):
//   scripts/with-test-desktop build/bench/tarvik-stream-probe [--gap-ms N] [--chunks N]
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../tests/support/long_answer.h"
#include "../../tests/support/process_table.h"
#include "app/router.h"
#include "app/state.h"
#include "base/json.h"
#include "control/state.h"
#include "shell/context.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/testing.h"

namespace {

using namespace std::chrono_literals;
namespace hooks = shell::gtk::testing;
using shell::Json;

// The web process's CPU time (user and system) in milliseconds.
double page_cpu_ms() {
  pid_t self = getpid();
  long ticks = sysconf(_SC_CLK_TCK);
  double total = 0;
  for (const auto& [pid, info] : test_support::process_table()) {
    if (info.first != self || !info.second.starts_with("WebKitWebProces")) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index)
      if (index == 14 || index == 15)
        total += std::stod(field) * 1000.0 / static_cast<double>(ticks);
  }
  return total;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls a script until it answers something other than null, undefined or
// false (bounded); the answer as JSON text, or empty at the limit.
std::string wait_value(shell::gtk::GtkApp& app, const std::string& script,
                       std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = hooks::evaluate(app, "overlay", script);
    if (value && *value != "null" && *value != "undefined" && *value != "false") return *value;
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

// Takes every frame's time and, until the closing sentence shows, the last
// reply's state; all times are the page's wall clock in milliseconds.
constexpr const char* kMonitor = R"JS(
(() => {
  const closing = %CLOSING%;
  const area = document.querySelector('[class*="_responseArea_"]');
  const monitor = (window.__streamBench = { frames: [], shownAt: 0, characters: 0, running: true });
  const lastReply = () => {
    for (let child = area.lastElementChild; child; child = child.previousElementSibling)
      if (child.className.includes('_assistantTurn_')) return child;
    return null;
  };
  const tick = (now) => {
    const at = performance.timeOrigin + now;
    monitor.frames.push(at);
    if (!monitor.shownAt) {
      const reply = lastReply();
      const body = reply && reply.querySelector('[class*="_markdown_"]');
      const end = body && body.lastElementChild;
      if (end && end.textContent.trimEnd().endsWith(closing)) {
        monitor.shownAt = at;
        monitor.characters = reply.textContent.length;
      }
    }
    if (monitor.running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return 1;
})()
)JS";

struct Options {
  int gap_ms = 0;
  int chunks = 1000;
};

int run(const Options& options) {
  const std::string answer =
      test_support::long_answer(static_cast<std::size_t>(options.chunks) * 100);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < answer.size(); at += 100) pieces.push_back(answer.substr(at, 100));

  // A user's fresh settings folder, so the router reads the built-in settings.
  char pattern[] = "/tmp/tarvik-stream-probe.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::filesystem::path scratch = pattern;
  setenv("XDG_CONFIG_HOME", scratch.c_str(), 1);

  shell::gtk::prepare_page_processes();
  auto made = shell::gtk::GtkApp::create(shell::build_shell_context(shell::AssetTable::embedded()));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  shell::gtk::GtkApp& app = **made;
  auto state = std::make_shared<app::AppState>();
  auto control = std::make_shared<control::ControlState>();
  auto router = app::router::handler({.app = &app, .state = state, .control = control});
  // The question is answered by the bench's stream, not by a model.
  app.set_command_handler([router](shell::Invocation call, shell::Reply reply) {
    if (call.command == "stream_query") return reply.ok();
    router(std::move(call), std::move(reply));
  });

  int status = 0;
  std::string figures;
  std::thread bench;
  int code = app.run([&]() -> Status {
    bench = std::thread([&] {
      auto finish = [&](int result) {
        status = result;
        app.exit(0);
      };
      if (wait_value(app, "document.querySelector('input[aria-label=\"Message\"]') !== null", 30s)
              .empty())
        return finish(2);
      if (auto overlay = app.window("overlay")) {
        (void)overlay->set_position(200, 100);
        (void)overlay->show();
        (void)overlay->focus();
      }
      // The question, typed and sent as a user does.
      (void)hooks::evaluate(app, "overlay", R"JS(
        (() => { const input = document.querySelector('input[aria-label="Message"]');
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set
            .call(input, 'Write a long answer');
          input.dispatchEvent(new Event('input', { bubbles: true }));
          return 1; })())JS");
      wait_value(app, "!document.querySelector('button[title=\"Send (Enter)\"]').disabled", 10s);
      (void)hooks::evaluate(app, "overlay", R"JS(
        document.querySelector('input[aria-label="Message"]').dispatchEvent(
          new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); 1)JS");
      if (wait_value(app, "document.querySelector('[data-status=\"thinking\"]') !== null", 10s)
              .empty())
        return finish(3);
      std::this_thread::sleep_for(500ms);  // the window grown, the card's entrance over
      std::string monitor = kMonitor;
      monitor.replace(monitor.find("%CLOSING%"), 9,
                      Json(std::string(test_support::kLongAnswerClosing)).dump());
      (void)hooks::evaluate(app, "overlay", monitor);
      std::this_thread::sleep_for(300ms);

      const double cpu_before = page_cpu_ms();
      const double first = wall_ms();
      auto next = std::chrono::steady_clock::now();
      for (const auto& piece : pieces) {
        app.emit("ai-chunk", Json(piece));
        if (options.gap_ms > 0) {
          next += std::chrono::milliseconds(options.gap_ms);
          std::this_thread::sleep_until(next);
        }
      }
      const double last = wall_ms();
      app.emit("ai-done", nullptr);

      bool shown = !wait_value(app, "window.__streamBench.shownAt > 0", 120s).empty();
      const double cpu_after = page_cpu_ms();
      // Everything settled: the characters the whole answer shows.
      std::this_thread::sleep_for(1s);
      auto result = hooks::evaluate(app, "overlay", R"JS(
        (() => { const m = window.__streamBench; m.running = false;
          const all = document.querySelectorAll('[class*="_assistantTurn_"]');
          return JSON.stringify({ frames: m.frames, shownAt: m.shownAt, characters: m.characters,
            settled: all.length ? all[all.length - 1].textContent.length : 0 }); })())JS",
                                    30s);
      if (!shown || !result) return finish(4);
      auto parsed = base::json::parse_strict(*result);
      if (!parsed || !parsed->is_string()) return finish(4);
      Json page = Json::parse(parsed->get<std::string>());
      const double shown_at = page["shownAt"].get<double>();
      std::vector<double> intervals;
      std::string long_frames;
      double previous = 0;
      for (const auto& frame : page["frames"]) {
        double at = frame.get<double>();
        // The frames of the stream: from the first chunk to the answer shown.
        if (previous > 0 && at > first && previous < shown_at) {
          intervals.push_back(at - previous);
          if (at - previous > 50)
            long_frames += fmt::format("{}{:.0f}+{:.0f}", long_frames.empty() ? "" : " ",
                                       previous - first, at - previous);
        }
        previous = at;
      }
      std::sort(intervals.begin(), intervals.end());
      auto percentile = [&](double share) {
        if (intervals.empty()) return 0.0;
        return intervals[std::min(intervals.size() - 1,
                                  static_cast<std::size_t>(share * intervals.size()))];
      };
      long over =
          std::count_if(intervals.begin(), intervals.end(), [](double f) { return f > 50; });
      figures = fmt::format(
          "{{\"gap_ms\": {}, \"chunks\": {}, \"bytes\": {}, \"stream_ms\": {:.1f}, "
          "\"frames\": {}, \"longest_frame_ms\": {:.1f}, \"frames_over_50ms\": {}, "
          "\"p95_ms\": {:.1f}, \"median_ms\": {:.1f}, \"shown_after_last_chunk_ms\": {:.1f}, "
          "\"page_cpu_ms\": {:.0f}, \"characters_when_shown\": {}, \"characters_settled\": {}, "
          "\"long_frames_at_ms\": \"{}\"}}",
          options.gap_ms, pieces.size(), answer.size(), last - first, intervals.size(),
          intervals.empty() ? 0.0 : intervals.back(), over, percentile(0.95), percentile(0.5),
          shown_at - last, cpu_after - cpu_before, page["characters"].get<long long>(),
          page["settled"].get<long long>(), long_frames);
      finish(0);
    });
    return {};
  });
  if (bench.joinable()) bench.join();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  if (code != 0) return code;
  if (status != 0) {
    const char* why[] = {"", "", "the overlay page did not start", "the question was not sent",
                         "the answer was not shown within 120 s"};
    std::fprintf(stderr, "stream probe: %s\n", why[status]);
    return status;
  }
  std::printf("%s\n", figures.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (name == "--gap-ms") {
      options.gap_ms = std::max(0, value);
    } else if (name == "--chunks") {
      options.chunks = std::clamp(value, 1, 100000);
    } else {
      std::fprintf(stderr, "usage: tarvik-stream-probe [--gap-ms N] [--chunks N]\n");
      return 64;
    }
  }
  return run(options);
}
