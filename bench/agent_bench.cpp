// Reading a tool call out of a model's reply text: the cost of the search on
// replies written to make it restart at every brace, 240 KB and 1 MB long
// (just under the 1 MiB the search reads), both as a finished reply and as a
// stream of small chunks.
#include <benchmark/benchmark.h>

#include <string>

#include "agent_loop/reply_stream.h"
#include "agent_loop/text_protocol.h"
#include "base/json.h"

namespace {

std::string hostile_reply(std::size_t bytes) {
  std::string reply;
  while (reply.size() < bytes) reply += "<tool_call>{";
  return reply + "\"tool\"";
}

void BM_HostileReplyScan(benchmark::State& state) {
  const std::string reply = hostile_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(agent_loop::extract_tool_call(reply));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_HostileReplyScan)->Arg(240 << 10)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The same reply as 12-byte chunks after a tagged block that holds no call.
void BM_HostileReplyStream(benchmark::State& state) {
  const std::size_t chunks = static_cast<std::size_t>(state.range(0)) / 12;
  auto line = [](const std::string& text) {
    return base::json::compact(base::json::Json{{"message", {{"content", text}}}, {"done", false}});
  };
  const std::string first = line("<tool_call></tool_call>");
  const std::string brace = line("<tool_call>{");
  const std::string last = line("\"tool\"");
  for (auto _ : state) {
    agent_loop::ReplyReader reader("ollama", [](std::string_view, const base::json::Json&) {});
    reader.take_line(first);
    for (std::size_t i = 0; i < chunks; ++i) reader.take_line(brace);
    reader.take_line(last);
    benchmark::DoNotOptimize(agent_loop::extract_bare_json_tool_call(reader.state().text));
  }
}
BENCHMARK(BM_HostileReplyStream)->Arg(240 << 10)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
