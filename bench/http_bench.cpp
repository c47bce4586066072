// Line splitting of streamed bodies: an SSE answer of ~1 MB arriving in
// network-sized pieces (and in tiny ones, the worst case), split into lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/http.h"

namespace {

std::string sse_body() {
  std::string body;
  while (body.size() < (1u << 20))
    body +=
        "data: {\"id\":\"c-1\",\"choices\":[{\"delta\":{\"content\":\"a piece of the "
        "answer, wörld\"}}]}\n\n";
  return body;
}

void BM_LineSplitterSse(benchmark::State& state) {
  static const std::string body = sse_body();
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::size_t lines = 0;
  for (auto _ : state) {
    base::http::LineSplitter splitter;
    std::string_view rest(body);
    while (!rest.empty()) {
      auto take = std::min(piece, rest.size());
      splitter.feed(rest.substr(0, take), [&](std::string_view line) {
        lines += !line.empty();
        return true;
      });
      rest.remove_prefix(take);
    }
    splitter.finish([](std::string_view) { return true; });
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LineSplitterSse)->Arg(16)->Arg(1400)->Arg(16384);

}  // namespace
