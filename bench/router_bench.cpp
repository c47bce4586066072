// Round trip of one page command through the headless shell and the router:
// a synchronous command on the main thread (get_config, which reads the
// settings file) and an asynchronous one on the worker pool
// (approve_tool_call, which touches only memory).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "app/router.h"
#include "app/state.h"
#include "config/config.h"
#include "control/state.h"
#include "shell/headless.h"
#include "shell/windows.h"

namespace {

struct RouterBench {
  RouterBench() {
    char pattern[] = "/tmp/tarvik-router-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    (void)config::save_config(config::builtin());
    app.create_windows(shell::configured_windows());
    app.set_command_handler(app::router::handler(
        app::router::Context{.app = &app,
                             .state = std::make_shared<app::AppState>(),
                             .control = std::make_shared<control::ControlState>()}));
  }
  ~RouterBench() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string root;
  shell::HeadlessApp app;
};

void BM_SyncCommandRoundTrip(benchmark::State& state) {
  RouterBench bench;
  for (auto _ : state) {
    auto answer = bench.app.invoke("settings", "get_config", shell::Json::object());
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SyncCommandRoundTrip);

void BM_AsyncCommandRoundTrip(benchmark::State& state) {
  RouterBench bench;
  const shell::Json args = {{"callId", "nobody"}};
  for (auto _ : state) {
    auto answer = bench.app.invoke("overlay", "approve_tool_call", args);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_AsyncCommandRoundTrip);

}  // namespace
