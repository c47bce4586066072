// Reading JSON that a model, a page or a peer sent, in the shapes written to
// make a reader slow: many small objects, many keys, long strings. Every
// reader goes through the text once, so the time per byte stays flat as the
// text grows; a reader that rescans at each closing brace, or looks each key
// up in a list, shows its square here. Also the key order of a tool call's
// arguments (a native write_file call with thousands of extra keys) and an
// agent's output line of tiny values, which is refused before anything is
// built.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "agent_loop/text_protocol.h"
#include "agents/acp.h"
#include "base/json.h"

namespace {

std::string small_objects(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
  return text + "]";
}

std::string many_keys(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  return text + "}";
}

template <class Read>
void read_text(benchmark::State& state, const std::string& text, Read read) {
  for (auto _ : state) benchmark::DoNotOptimize(read(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictSmallObjects(benchmark::State& state) {
  read_text(state, small_objects(static_cast<std::size_t>(state.range(0))),
            [](const std::string& text) { return base::json::parse_strict(text); });
}
BENCHMARK(BM_StrictSmallObjects)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Arg(340'000)
    ->Unit(benchmark::kMillisecond);

void BM_StrictManyKeys(benchmark::State& state) {
  read_text(state, many_keys(static_cast<std::size_t>(state.range(0))),
            [](const std::string& text) { return base::json::parse_strict(text); });
}
BENCHMARK(BM_StrictManyKeys)->Arg(20'000)->Arg(40'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_StrictOrderedManyKeys(benchmark::State& state) {
  read_text(state, many_keys(static_cast<std::size_t>(state.range(0))),
            [](const std::string& text) { return base::json::parse_strict_ordered(text); });
}
BENCHMARK(BM_StrictOrderedManyKeys)->Arg(20'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_StrictLongString(benchmark::State& state) {
  read_text(state, "[\"" + std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\"]",
            [](const std::string& text) { return base::json::parse_strict(text); });
}
BENCHMARK(BM_StrictLongString)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// The order of a native write_file call's arguments: the path, the content
// and `range(0)` extra keys, as the approval card lists them.
void BM_ArgumentOrder(benchmark::State& state) {
  std::string arguments = R"({"path":"/tmp/x","content":"hi")";
  for (std::int64_t i = 0; i < state.range(0); ++i) arguments += fmt::format(",\"extra{}\":0", i);
  arguments += "}";
  read_text(state, arguments,
            [](const std::string& text) { return agent_loop::object_key_order(text); });
}
BENCHMARK(BM_ArgumentOrder)->Arg(20'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

// An agent's output line of `range(0)` bytes of "[{},{},...]": refused by
// one scan, never built.
void BM_AgentLineOfTinyValues(benchmark::State& state) {
  read_text(state, small_objects(static_cast<std::size_t>(state.range(0)) / 3),
            [](const std::string& text) { return agents::acp::read_message(text); });
}
BENCHMARK(BM_AgentLineOfTinyValues)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
