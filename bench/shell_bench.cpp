// The desktop shell as a whole process tree: time from starting the program
// to the first call a page makes to the core (with a page that calls at once),
// and the memory (PSS) of the UI, web and network processes once the four
// windows are idle, with that small page and with the front end built into
// the program. Each run starts tarvik-shell-probe afresh. Needs an X display
// and a D-Bus session:
//   scripts/with-test-desktop build/bench/tarvik_bench --benchmark_filter=Shell
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "../tests/support/process_table.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Probe {
  pid_t pid = -1;
  int input = -1;   // its standard input; closing it ends the probe
  int output = -1;  // its standard output
};

std::optional<Probe> start_probe(bool built_in = false) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char program[] = TARVIK_SHELL_PROBE;
  char option[] = "--built-in";
  char* argv[] = {program, built_in ? option : nullptr, nullptr};
  Probe probe;
  int error = posix_spawn(&probe.pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  probe.input = in[1];
  probe.output = out[0];
  if (error != 0) {
    close(probe.input);
    close(probe.output);
    return std::nullopt;
  }
  return probe;
}

// Reads the probe's output until its first-call line (bounded).
bool wait_first_call(const Probe& probe, std::chrono::seconds timeout, std::string* line) {
  auto deadline = Clock::now() + timeout;
  std::string text;
  while (Clock::now() < deadline) {
    pollfd ready{.fd = probe.output, .events = POLLIN, .revents = 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(&ready, 1, std::max(left, 1)) <= 0) continue;
    char buffer[256];
    ssize_t got = read(probe.output, buffer, sizeof buffer);
    if (got <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
    if (std::size_t end = text.find('\n'); end != std::string::npos) {
      *line = text.substr(0, end);
      return line->starts_with("first-call");
    }
  }
  return false;
}

void stop_probe(Probe& probe) {
  close(probe.input);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(probe.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(probe.pid, SIGKILL);
      waitpid(probe.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(probe.output);
  // Give the web and network processes a moment to follow their parent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}


// Proportional set size of one process in kB (0 when it is gone).
long pss_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> value;
      return value;
    }
    rollup.ignore(1 << 12, '\n');
  }
  return 0;
}

bool has_display(benchmark::State& state) {
  if (std::getenv("DISPLAY")) return true;
  state.SkipWithError("needs an X display: run under scripts/with-test-desktop");
  return false;
}

void ShellStartToFirstPageCall(benchmark::State& state) {
  if (!has_display(state)) return;
  for (auto _ : state) {
    auto started = Clock::now();
    auto probe = start_probe();
    if (!probe) {
      state.SkipWithError("the probe could not start");
      return;
    }
    std::string line;
    bool called = wait_first_call(*probe, std::chrono::seconds(30), &line);
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    stop_probe(*probe);
    if (!called) {
      state.SkipWithError("no page called the core within 30 s");
      return;
    }
    state.SetIterationTime(elapsed);
    state.SetLabel(line);
  }
}
BENCHMARK(ShellStartToFirstPageCall)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// state.range(0): 1 for the built-in front end, 0 for the small page.
void ShellIdleMemoryWithFourWindows(benchmark::State& state) {
  if (!has_display(state)) return;
  bool built_in = state.range(0) == 1;
  state.SetLabel(built_in ? "built-in front end" : "small page");
  for (auto _ : state) {
    auto probe = start_probe(built_in);
    if (!probe) {
      state.SkipWithError("the probe could not start");
      return;
    }
    // Let every page load and the processes settle.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    auto all = test_support::process_table();
    std::set<pid_t> tree = {probe->pid};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, info] : all)
        if (tree.contains(info.first) && tree.insert(pid).second) grew = true;
    }
    long total = 0;
    std::map<std::string, long> by_name;
    for (pid_t pid : tree) {
      long kb = pss_kb(pid);
      total += kb;
      by_name[all[pid].second] += kb;
    }
    stop_probe(*probe);
    state.counters["pss_MB"] = static_cast<double>(total) / 1024.0;
    state.counters["processes"] = static_cast<double>(tree.size());
    for (const auto& [name, kb] : by_name)
      state.counters[name + "_MB"] = static_cast<double>(kb) / 1024.0;
  }
}
BENCHMARK(ShellIdleMemoryWithFourWindows)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
