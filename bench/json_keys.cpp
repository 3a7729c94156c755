// The strict JSON reader on objects of many keys: a plain object, a resumable.json record that
// carries them, a yt-dlp answer with a subtitle track per key, and deep nesting around a duplicate
// (time per text, Google Benchmark).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "common/json.h"
#include "downloader/video_info.h"
#include "resumable/resumable.h"

namespace {

// "\"k0\": 0, \"k1\": 1, ..." for `keys` keys.
std::string members(std::int64_t keys, const char* value) {
  std::string out;
  for (std::int64_t i = 0; i < keys; ++i) out += fmt::format("{}\"k{}\": {}", i ? ", " : "", i, value);
  return out;
}

void BM_ObjectOfKeys(benchmark::State& state) {
  const std::string text = "{" + members(state.range(0), "0") + "}";
  for (auto _ : state) {
    auto parsed = kx::json::parse_strict(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ObjectOfKeys)->Arg(10'000)->Arg(40'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same object once more with every key given twice: each one is a duplicate with its position.
void BM_ObjectOfDuplicateKeys(benchmark::State& state) {
  const auto once = members(state.range(0), "0");
  const std::string text = "{" + once + ",\n" + once + "}";
  for (auto _ : state) {
    auto parsed = kx::json::parse_strict(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ObjectOfDuplicateKeys)->Arg(100'000)->Unit(benchmark::kMillisecond);

// resumable.json with one job that carries the keys beside its own fields (what list_resumable and
// download_video read).
void BM_ResumableRecordOfKeys(benchmark::State& state) {
  const std::string text =
      R"([{"id": "1", "url": "https://vimeo.com/1", "format_id": "best", "output_dir": "/tmp", "is_audio_only": false, )"
      R"("download_playlist": false, "subtitles_langs": "", "title": null, "last_destination": null, "destinations": [], )"
      R"("created_at": 1700000000, )" +
      members(state.range(0), "\"x\"") + "}]";
  for (auto _ : state) {
    auto jobs = kx::resumable::parse(text);
    if (!jobs) state.SkipWithError(jobs.error().c_str());
    benchmark::DoNotOptimize(jobs);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ResumableRecordOfKeys)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Arrays nested as deep as the text is long around one object with a duplicate key: the duplicate's
// place is told by the pointer of its object, made without writing out every ancestor's.
void BM_DeepNestingAroundADuplicate(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const std::string text = std::string(depth, '[') + R"({"a": 1, "a": 2})" + std::string(depth, ']');
  for (auto _ : state) {
    auto parsed = kx::json::parse_strict(text);
    if (!parsed || parsed->duplicates.size() != 1) state.SkipWithError("not read");
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DeepNestingAroundADuplicate)->Arg(40'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

// A yt-dlp answer whose "subtitles" names one track list per key, turned into a VideoInfo.
void BM_AnswerWithSubtitleTracks(benchmark::State& state) {
  const std::string text = R"({"title": "t", "duration": 5, "formats": [], "subtitles": {)" +
                           members(state.range(0), R"([{"ext": "vtt", "url": "https://example.com/s.vtt"}])") + "}}";
  for (auto _ : state) {
    auto info = kx::downloader::video_info_from_output(text);
    if (!info) state.SkipWithError(info.error().c_str());
    benchmark::DoNotOptimize(info);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_AnswerWithSubtitleTracks)->Arg(60'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
