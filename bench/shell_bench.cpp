// The desktop shell and the program as whole process trees. Each run starts
// its process afresh. Needs an X display and a D-Bus session:
//   scripts/with-test-desktop build/bench/tarvik_bench --benchmark_filter='Shell|Program'
// - ShellStartToFirstPageCall: the shell alone (tarvik-shell-probe), from
//   starting it to the first call a page makes (with a page that calls at
//   once).
// - ProgramStartToWelcomeMapped: the real `tarvik`, from exec until the X
//   server maps its welcome window (a first start, so the welcome is due).
// - ProgramStartToFirstPageCall: the program's own start-up path
//   (tarvik-shell-probe --program) to the first page call.
//   Both Program benches run with a login shell that sleeps 1 s before it
//   reads its start-up files (a fixture SHELL), as a shell loading version
//   managers does; nothing the user sees should wait for it.
// - ShellIdleMemoryWithFourWindows: PSS (USS, written) of the UI, web and network
//   processes once the windows are idle: the shell with the small page (0), with the
//   front end built into the program (1), and the real program (2).
// - OverlayStreamFrames: a 100 KB answer streamed into the overlay in 1,000
//   chunks back to back (0) or 2 ms apart (2), three fresh starts of
//   tarvik-stream-probe each: the longest frame, frames over 50 ms, p95 and
//   the time from the last chunk to the whole answer shown (the worst run's
//   longest frame and time, the runs' mean of the others; each run in the
//   label).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/process_table.h"
#include "base/json.h"

// Xlib last: its macros (Status, Bool, None) would clash with the headers
// above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fresh per-user folders for one start (a first start: the welcome is due,
// and no earlier run holds the instance lock), and the slow login shell.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/tarvik-bench.XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    std::ofstream(root_ / "slow-shell") << "#!/bin/sh\nsleep 1\nexec /bin/sh \"$@\"\n";
    fs::permissions(root_ / "slow-shell", fs::perms::owner_all);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // This environment with the folders and, when asked, the slow shell.
  std::vector<std::string> environment(bool slow_shell) const {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      if (text.starts_with("XDG_CONFIG_HOME=") || text.starts_with("XDG_RUNTIME_DIR=") ||
          (slow_shell && text.starts_with("SHELL=")))
        continue;
      entries.emplace_back(text);
    }
    entries.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    entries.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    if (slow_shell) entries.push_back("SHELL=" + (root_ / "slow-shell").string());
    return entries;
  }

 private:
  fs::path root_;
};

struct Launched {
  pid_t pid = -1;
  int input = -1;   // its standard input; closing it ends a probe
  int output = -1;  // its standard output
};

std::optional<Launched> launch(std::vector<std::string> arguments,
                               const std::vector<std::string>& environment) {
  int in[2], out[2];
  if (pipe(in) != 0) return std::nullopt;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv, envp;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> copy = environment;
  for (auto& entry : copy) envp.push_back(entry.data());
  envp.push_back(nullptr);
  Launched launched;
  int error = posix_spawn(&launched.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  launched.input = in[1];
  launched.output = out[0];
  if (error != 0) {
    close(launched.input);
    close(launched.output);
    return std::nullopt;
  }
  return launched;
}

// Reads the output until its first-call line (bounded).
bool wait_first_call(const Launched& launched, std::chrono::seconds timeout, std::string* line) {
  auto deadline = Clock::now() + timeout;
  std::string text;
  while (Clock::now() < deadline) {
    pollfd ready{.fd = launched.output, .events = POLLIN, .revents = 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(&ready, 1, std::max(left, 1)) <= 0) continue;
    char buffer[256];
    ssize_t got = read(launched.output, buffer, sizeof buffer);
    if (got <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
    if (std::size_t end = text.find('\n'); end != std::string::npos) {
      *line = text.substr(0, end);
      return line->starts_with("first-call");
    }
  }
  return false;
}

// Ends it: closing its input ends a probe; the program gets SIGTERM. Killed
// when it takes longer than 10 s.
void stop(Launched& launched, bool terminate) {
  close(launched.input);
  if (terminate) kill(launched.pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(launched.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(launched.pid, SIGKILL);
      waitpid(launched.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(launched.output);
  // Give the web and network processes a moment to follow their parent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// One process's memory in kB (zeros when it is gone): proportional set size
// (shared pages split among all their users, so it also depends on what
// else runs on the machine: the same build read anywhere from 160 to 220 MB
// within an hour on a shared machine), unique set size (its private pages
// only) and written memory (its private pages that it wrote to: heaps,
// script engine, relocated library data), which is the program's own
// whatever else runs.
struct Memory {
  long pss = 0;
  long uss = 0;
  long written = 0;
};
Memory memory_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  Memory memory;
  while (rollup >> key) {
    long value = 0;
    if (key == "Pss:") {
      rollup >> value;
      memory.pss = value;
    } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
      rollup >> value;
      memory.uss += value;
      if (key == "Private_Dirty:") memory.written += value;
    }
    rollup.ignore(1 << 12, '\n');
  }
  return memory;
}

bool has_display(benchmark::State& state) {
  if (std::getenv("DISPLAY")) return true;
  state.SkipWithError("needs an X display: run under scripts/with-test-desktop");
  return false;
}

// Watches the X server for top-level windows being mapped.
class MapWatch {
 public:
  MapWatch() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    role_ = XInternAtom(display_, "WM_WINDOW_ROLE", False);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~MapWatch() {
    if (display_) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }
  // Drops what came before.
  void reset() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }
  // Waits until a window whose role is `role` is mapped (bounded).
  bool wait_mapped(const std::string& role, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify && role_of(event.xmap.window) == role) return true;
      }
      pollfd ready{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0};
      poll(&ready, 1, 5);
    }
    return false;
  }

 private:
  std::string role_of(Window window) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string role;
    if (XGetWindowProperty(display_, window, role_, 0, 64, False, XA_STRING, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      role.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return role;
  }

  Display* display_;
  Atom role_ = None;
};

void ShellStartToFirstPageCall(benchmark::State& state) {
  if (!has_display(state)) return;
  for (auto _ : state) {
    Scratch scratch;
    auto started = Clock::now();
    auto probe = launch({TARVIK_SHELL_PROBE}, scratch.environment(false));
    if (!probe) {
      state.SkipWithError("the probe could not start");
      return;
    }
    std::string line;
    bool called = wait_first_call(*probe, std::chrono::seconds(30), &line);
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    stop(*probe, false);
    if (!called) {
      state.SkipWithError("no page called the core within 30 s");
      return;
    }
    state.SetIterationTime(elapsed);
    state.SetLabel(line);
  }
}
BENCHMARK(ShellStartToFirstPageCall)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void ProgramStartToWelcomeMapped(benchmark::State& state) {
  if (!has_display(state)) return;
  MapWatch watch;
  if (!watch.ready()) {
    state.SkipWithError("the X display could not be opened");
    return;
  }
  for (auto _ : state) {
    Scratch scratch;
    watch.reset();
    auto started = Clock::now();
    auto program = launch({TARVIK_PROGRAM}, scratch.environment(true));
    if (!program) {
      state.SkipWithError("tarvik could not start");
      return;
    }
    bool mapped = watch.wait_mapped("welcome", std::chrono::seconds(30));
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    stop(*program, true);
    if (!mapped) {
      state.SkipWithError("the welcome window was not mapped within 30 s");
      return;
    }
    state.SetIterationTime(elapsed);
  }
  state.SetLabel("login shell sleeps 1 s");
}
BENCHMARK(ProgramStartToWelcomeMapped)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void ProgramStartToFirstPageCall(benchmark::State& state) {
  if (!has_display(state)) return;
  for (auto _ : state) {
    Scratch scratch;
    auto started = Clock::now();
    auto probe = launch({TARVIK_SHELL_PROBE, "--program"}, scratch.environment(true));
    if (!probe) {
      state.SkipWithError("the probe could not start");
      return;
    }
    std::string line;
    bool called = wait_first_call(*probe, std::chrono::seconds(30), &line);
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    stop(*probe, false);
    if (!called) {
      state.SkipWithError("no page called the core within 30 s");
      return;
    }
    state.SetIterationTime(elapsed);
    state.SetLabel("login shell sleeps 1 s; " + line);
  }
}
BENCHMARK(ProgramStartToFirstPageCall)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// state.range(0): 0 the shell with the small page, 1 the shell with the
// built-in front end, 2 the real program.
void ShellIdleMemoryWithFourWindows(benchmark::State& state) {
  if (!has_display(state)) return;
  int kind = static_cast<int>(state.range(0));
  const char* labels[] = {"shell, small page", "shell, built-in front end", "tarvik"};
  state.SetLabel(labels[kind]);
  for (auto _ : state) {
    Scratch scratch;
    std::vector<std::string> arguments = {TARVIK_SHELL_PROBE};
    if (kind == 1) arguments.push_back("--built-in");
    if (kind == 2) arguments = {TARVIK_PROGRAM};
    auto launched = launch(arguments, scratch.environment(false));
    if (!launched) {
      state.SkipWithError("the process could not start");
      return;
    }
    // Once the web process runs, let every page load and the processes
    // settle.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::map<pid_t, std::pair<pid_t, std::string>> all;
    std::set<pid_t> tree;
    auto look = [&] {
      all = test_support::process_table();
      tree = {launched->pid};
      for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, info] : all)
          if (tree.contains(info.first) && tree.insert(pid).second) grew = true;
      }
      return std::any_of(tree.begin(), tree.end(),
                         [&](pid_t pid) { return all[pid].second.starts_with("WebKitWebProces"); });
    };
    while (!look() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(8));
    look();
    long total = 0, unique = 0, written = 0;
    std::map<std::string, long> by_name;
    for (pid_t pid : tree) {
      Memory memory = memory_kb(pid);
      total += memory.pss;
      unique += memory.uss;
      written += memory.written;
      by_name[all[pid].second] += memory.pss;
    }
    stop(*launched, kind == 2);
    state.counters["pss_MB"] = static_cast<double>(total) / 1024.0;
    state.counters["uss_MB"] = static_cast<double>(unique) / 1024.0;
    state.counters["written_MB"] = static_cast<double>(written) / 1024.0;
    state.counters["processes"] = static_cast<double>(tree.size());
    for (const auto& [name, kb] : by_name)
      state.counters[name + "_MB"] = static_cast<double>(kb) / 1024.0;
  }
}
BENCHMARK(ShellIdleMemoryWithFourWindows)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Reads the probe's output to its end (bounded).
std::string read_all(const Launched& launched, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string text;
  while (Clock::now() < deadline) {
    pollfd ready{.fd = launched.output, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[1024];
    ssize_t got = read(launched.output, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// state.range(0): the pace of the chunks in milliseconds, 0 back to back.
void OverlayStreamFrames(benchmark::State& state) {
  if (!has_display(state)) return;
  const int gap = static_cast<int>(state.range(0));
  double longest = 0, shown_after = 0, over = 0, p95 = 0, runs = 0;
  std::string label = gap == 0 ? "back to back" : fmt::format("{} ms apart", gap);
  for (auto _ : state) {
    Scratch scratch;
    auto probe =
        launch({TARVIK_STREAM_PROBE, "--gap-ms", std::to_string(gap)}, scratch.environment(false));
    if (!probe) {
      state.SkipWithError("the probe could not start");
      return;
    }
    std::string output = read_all(*probe, std::chrono::seconds(180));
    stop(*probe, false);
    auto line = output.substr(0, output.find('\n'));
    auto figures = base::json::parse_strict(line);
    if (!figures || !figures->is_object() || !figures->contains("longest_frame_ms")) {
      state.SkipWithError(("the probe gave no figures: " + output.substr(0, 200)).c_str());
      return;
    }
    const auto& f = *figures;
    longest = std::max(longest, f["longest_frame_ms"].get<double>());
    shown_after = std::max(shown_after, f["shown_after_last_chunk_ms"].get<double>());
    over += f["frames_over_50ms"].get<double>();
    p95 += f["p95_ms"].get<double>();
    runs += 1;
    label += fmt::format("; longest {:.0f}, {} over 50, p95 {:.0f}, shown +{:.0f} ms",
                         f["longest_frame_ms"].get<double>(), f["frames_over_50ms"].get<int>(),
                         f["p95_ms"].get<double>(), f["shown_after_last_chunk_ms"].get<double>());
  }
  state.counters["longest_frame_ms"] = longest;
  state.counters["frames_over_50ms"] = runs > 0 ? over / runs : 0;
  state.counters["p95_ms"] = runs > 0 ? p95 / runs : 0;
  state.counters["shown_after_last_chunk_ms"] = shown_after;
  state.SetLabel(label);
}
BENCHMARK(OverlayStreamFrames)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
