// What a model's call or an idle outside agent can make the program hold:
// the time and peak memory of reading hostile tool calls (a tagged call of
// five million empty arrays, the same without its last brace, a native
// call of 16 MB of arrays 250 deep), each as the turn reads it now and as
// the former reading did it (strict JSON read without a count of values,
// again and once more mended when it failed); and an agent that answers and
// then writes 1,000 lines of 1 MiB, with its lines queued for a turn that
// never comes (as before) or read and dropped between turns.
//
// Peak memory is the process's resident high-water mark, reset before each
// case (/proc/self/clear_refs); run one case at a time for clean figures:
//   build/bench/tarvik_bench --benchmark_filter=Caps
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent_loop/text_protocol.h"
#include "agents/acp.h"
#include "base/json.h"
#include "base/memory.h"

namespace {

using base::json::Json;

double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stod(line.substr(std::string(field).size())) / 1024;
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string empty_arrays(std::size_t count) {
  std::string text = "[";
  text.reserve(count * 3 + 2);
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "[]" : ",[]";
  return text + "]";
}

std::string deep_arrays(std::size_t bytes) {
  std::string unit = std::string(250, '[') + std::string(250, ']');
  std::string text = R"({"path":"/tmp/x","content":[)";
  text.reserve(bytes + 600);
  while (text.size() < bytes) text += unit + ",";
  text.back() = ']';
  return text + "}";
}

// The former reading of a tagged call's body: strict, then strict again on
// the trimmed text, then once more with the missing closers appended; then
// the keys' order in one more pass.
void former_text_read(std::string_view body, bool missing_brace) {
  auto first = base::json::parse_strict(body);
  if (!first) {
    auto again = base::json::parse_strict(body);
    if (!again && missing_brace) {
      std::string mended(body);
      mended += "}";
      auto repaired = base::json::parse_strict(mended);
      benchmark::DoNotOptimize(repaired);
    }
    benchmark::DoNotOptimize(again);
  } else {
    benchmark::DoNotOptimize(base::json::object_keys(body, "args"));
  }
  benchmark::DoNotOptimize(first);
}

void report(benchmark::State& state, double before) {
  state.counters["peak_MiB"] = status_mib("VmHWM:");
  state.counters["input_and_baseline_MiB"] = before;
}

// range(0): 0 the former reading, 1 the current one; range(1): 1 when the
// last brace is missing.
void BM_CapsTaggedCallOfFiveMillionEmptyArrays(benchmark::State& state) {
  const bool current = state.range(0) == 1, missing = state.range(1) == 1;
  std::string body =
      R"({"tool":"write_file","args":{"path":"/tmp/x","content":)" + empty_arrays(5'000'000) + "}";
  if (!missing) body += "}";
  const std::string reply = "<tool_call>" + body + "</tool_call>";
  const double before = status_mib("VmRSS:");
  reset_peak();
  for (auto _ : state) {
    if (current)
      benchmark::DoNotOptimize(agent_loop::extract_tool_call(reply));
    else
      former_text_read(body, missing);
  }
  report(state, before);
}
BENCHMARK(BM_CapsTaggedCallOfFiveMillionEmptyArrays)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_CapsNativeCallOf16MBDeepArrays(benchmark::State& state) {
  const bool current = state.range(0) == 1;
  const std::string arguments = deep_arrays(16'000'000);
  const double before = status_mib("VmRSS:");
  reset_peak();
  for (auto _ : state) {
    if (current) {
      benchmark::DoNotOptimize(agent_loop::native_call("write_file", arguments, "c1"));
    } else {
      benchmark::DoNotOptimize(base::json::parse_strict(arguments));
      benchmark::DoNotOptimize(base::json::object_keys(arguments));
    }
  }
  report(state, before);
}
BENCHMARK(BM_CapsNativeCallOf16MBDeepArrays)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// range(0): 0 the lines queued for the next turn (as before), 1 between
// turns marked.
void BM_CapsAgentWritingAfterItsAnswer(benchmark::State& state) {
  const bool resting = state.range(0) == 1;
  // As the program does at its start.
  base::memory::return_large_blocks_at_once();
  const auto done = std::filesystem::temp_directory_path() /
                    ("tarvik-caps-" + std::to_string(::getpid()) + ".done");
  std::filesystem::remove(done);
  agents::LaunchSpec spec;
  spec.name = "Bench";
  spec.program = "/bin/sh";
  spec.args = {"-c", R"(read line
echo '{"jsonrpc":"2.0","id":1,"result":{}}'
big=$(head -c 1048576 /dev/zero | tr '\0' a)
i=0
while [ $i -lt 1000 ]; do
  echo "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"t\":\"$big\"}}"
  i=$((i+1))
done
touch ")" + done.string() + R"("
sleep 60)"};
  const double before = status_mib("VmRSS:");
  reset_peak();
  double after = 0;
  for (auto _ : state) {
    auto connection = agents::acp::Connection::spawn(spec);
    if (!connection) {
      state.SkipWithError("the agent did not start");
      return;
    }
    if (!connection->call("initialize", Json::object())) {
      state.SkipWithError("the agent did not answer");
      return;
    }
    if (resting) connection->between_turns(true);
    while (!std::filesystem::exists(done)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The last line still in the pipe is read in a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after = status_mib("VmRSS:");
    state.counters["peak_MiB"] = status_mib("VmHWM:");
  }
  std::filesystem::remove(done);
  state.counters["resident_after_MiB"] = after;
  state.counters["input_and_baseline_MiB"] = before;
}
BENCHMARK(BM_CapsAgentWritingAfterItsAnswer)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
