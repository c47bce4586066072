// Cost of the local records: saving one exchange into a history of 50 and of
// 1,000 entries (read, insert, atomic rewrite with fsync), loading such a
// history, and loading the settings file. Everything lives in a throw-away
// folder given through XDG_CONFIG_HOME.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "config/config.h"
#include "history/history.h"

namespace {

// Points the application folder at a fresh temporary folder, once per run,
// and removes it when the run ends.
class BenchFolder {
 public:
  BenchFolder() {
    char pattern[] = "/tmp/tarvik-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", pattern, 1);
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path app_folder() const { return root_ / "tarvik"; }

 private:
  std::filesystem::path root_;
};

std::filesystem::path bench_folder() {
  static const BenchFolder folder;
  return folder.app_folder();
}

// An exchange of typical size: a short question, a few paragraphs of answer,
// a context preview, and one tool run on every other entry.
history::SessionEntry typical_entry(int index) {
  history::SessionEntry entry{
      .id = history::new_session_id(),
      .timestamp = history::now_iso(),
      .content_type = "text",
      .context_preview = std::string(200, 'c'),
      .query = "What does this paragraph say about the quarterly figures, in short? #" +
               std::to_string(index),
      .response = std::string(1500, 'r'),
      .tool_calls = {},
  };
  if (index % 2 == 0) {
    entry.tool_calls.push_back({.tool = "read_file",
                                .args = {{"path", "/home/user/report.txt"}, {"max_bytes", 65536}},
                                .result = std::string(300, 'x'),
                                .duration_ms = 4,
                                .approved_by = "auto"});
  }
  return entry;
}

void fill_history(int count) {
  base::json::OrderedJson list = base::json::OrderedJson::array();
  for (int i = 0; i < count; ++i) list.push_back(history::to_json(typical_entry(i)));
  if (!base::files::write_atomic(bench_folder() / "history.json", base::json::pretty(list)))
    std::abort();
}

void BM_HistorySave(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  fill_history(count);
  history::SessionEntry entry = typical_entry(1);
  for (auto _ : state) {
    auto saved = history::save_session(entry, static_cast<std::uint64_t>(count));
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
}
BENCHMARK(BM_HistorySave)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_HistoryLoad(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  fill_history(count);
  for (auto _ : state) {
    auto entries = history::load_history();
    if (entries.size() != static_cast<std::size_t>(count))
      state.SkipWithError("history did not load");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_HistoryLoad)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SettingsLoad(benchmark::State& state) {
  bench_folder();
  config::AppConfig record = config::builtin();
  record.provider = "groq";
  record.groq_api_key = "gsk_" + std::string(48, 'k');
  record.agent_models = {{"claude", "sonnet"}, {"codex", "o3"}};
  if (!config::save_config(record)) std::abort();
  for (auto _ : state) {
    config::AppConfig loaded = config::load_config();
    if (loaded.provider != "groq") state.SkipWithError("settings did not load");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SettingsLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
