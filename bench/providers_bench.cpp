// The ask pipeline's own cost: from a received piece of a model's answer to
// the "ai-chunk" event handed to the shell, and the reading throughput of
// server-sent events and Ollama's JSON lines. The shell here only turns each
// event into its JSON text, as the page bridge does, so the figures are the
// core's alone.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "providers/answer.h"
#include "providers/lines.h"

namespace {

// A shell that serialises every event and does nothing else.
class SerialisingApp : public shell::App {
 public:
  std::size_t bytes = 0;
  std::size_t events = 0;

  void emit(std::string_view, const shell::Json& payload) override {
    bytes += base::json::compact(payload).size();
    ++events;
  }
  void emit_to(std::string_view, std::string_view event, const shell::Json& payload) override {
    emit(event, payload);
  }
  std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<shell::Window>> windows() override { return {}; }
  Result<std::shared_ptr<shell::Window>> create_window(const shell::WindowSpec&) override {
    return fail("no windows here");
  }
  Result<std::vector<shell::Monitor>> monitors() override { return std::vector<shell::Monitor>{}; }
  void post_main(std::function<void()> work) override { work(); }
  bool on_main_thread() const override { return true; }
  void set_command_handler(shell::CommandHandler) override {}
  void set_close_handler(std::function<void(shell::CloseRequest&)>) override {}
  void set_exit_handler(std::function<void()>) override {}
  Status set_tray(const shell::TraySpec&, std::function<void(const std::string&)>) override {
    return {};
  }
  Status register_shortcut(const std::string&, std::function<void()>) override { return {}; }
  Status unregister_shortcut(const std::string&) override { return {}; }
  void hide_application() override {}
  Status open_url(std::string_view) override { return {}; }
  void exit(int) override {}
};

// One server-sent event as OpenAI-kind services send it, carrying `text`.
std::string openai_event(const std::string& text) {
  return R"(data: {"id":"chatcmpl-9f2c1a","object":"chat.completion.chunk","created":1733000000,)"
         R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,)"
         R"("delta":{"content":")" +
         text + R"("},"logprobs":null,"finish_reason":null}]})" + "\n\n";
}

std::string ollama_line(const std::string& text) {
  return R"({"model":"llama3.2","created_at":"2024-12-01T12:00:00.123456Z","message":{"role":"assistant",)"
         R"("content":")" +
         text + R"("},"done":false})" + "\n";
}

// A piece of answer text of `size` bytes with some non-ASCII letters.
std::string answer_text(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "caf\xC3\xA9 ";
  text.resize(size);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

// Cost per chunk: one received piece holding one event of ~100 bytes of
// text, read and emitted as "ai-chunk".
void BM_ChunkToEvent(benchmark::State& state) {
  SerialisingApp app;
  std::optional<providers::AnswerReader> reader;
  reader.emplace(app, providers::read_openai_line, providers::Target::kProvider);
  const std::string piece = openai_event(answer_text(100));
  for (auto _ : state) {
    if (!reader->feed(piece)) state.SkipWithError("the reader stopped");
    if (reader->answer().size() > (8u << 20)) {
      state.PauseTiming();
      reader.emplace(app, providers::read_openai_line, providers::Target::kProvider);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ChunkToEvent);

// A 100 KB answer in 1,000 pieces, each cut at an arbitrary place.
void BM_HundredKilobyteAnswer(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += openai_event(answer_text(100));
  body += "data: [DONE]\n\n";
  std::vector<std::string> pieces;
  const std::size_t step = body.size() / 1000 + 1;
  for (std::size_t at = 0; at < body.size(); at += step) pieces.push_back(body.substr(at, step));
  for (auto _ : state) {
    SerialisingApp app;
    providers::AnswerReader reader(app, providers::read_openai_line, providers::Target::kProvider);
    for (const auto& piece : pieces) reader.feed(piece);
    if (reader.state() != providers::AnswerReader::State::kDone) state.SkipWithError("not done");
    benchmark::DoNotOptimize(app.bytes);
  }
}
BENCHMARK(BM_HundredKilobyteAnswer)->Unit(benchmark::kMillisecond);

// Throughput of reading a stream: 4 MB of events in 16 KB network reads.
void stream_throughput(benchmark::State& state, providers::LineReader line_reader,
                       std::string (*event)(const std::string&)) {
  std::string body;
  while (body.size() < (4u << 20)) body += event(answer_text(8 + body.size() % 40));
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < body.size(); at += 16384)
    pieces.push_back(std::string_view(body).substr(at, 16384));
  for (auto _ : state) {
    SerialisingApp app;
    providers::AnswerReader reader(app, line_reader, providers::Target::kProvider);
    for (auto piece : pieces) reader.feed(piece);
    benchmark::DoNotOptimize(app.events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
void BM_SseThroughput(benchmark::State& state) {
  stream_throughput(state, providers::read_openai_line, openai_event);
}
void BM_NdjsonThroughput(benchmark::State& state) {
  stream_throughput(state, providers::read_ollama_line, ollama_line);
}
BENCHMARK(BM_SseThroughput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NdjsonThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
