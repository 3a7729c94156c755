// VideoInfo building from a large yt-dlp answer: a generated 2 MB JSON object with a
// thousand formats, shaped like yt-dlp's --dump-json output for a long YouTube video.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "common/json.h"
#include "downloader/video_info.h"

namespace {

// Measures the road from yt-dlp's JSON text to the VideoInfo object, as a whole and in stages.
// make_answer writes the text by hand, one format entry after another, and answer() keeps a single
// copy that the benchmarks share. One benchmark runs both stages, one the strict reader, one the
// plain nlohmann parser on the same text as a yardstick, and one the building from a value parsed
// beforehand. Generation happens on the first call to answer(), which each benchmark makes before
// its timed loop.
std::string make_answer(int formats) {
  std::string out = R"({"id": "dQw4w9WgXcQ", "title": "Очень длинное видео \u2014 часть 1", "thumbnail": "https://i.ytimg.com/vi/dQw4w9WgXcQ/maxresdefault.jpg", "description": ")";
  out += std::string(4000, 'd');
  out += R"(", "uploader": "Канал", "uploader_id": "@channel", "duration": 3725, "view_count": 123456789, "upload_date": "20240506", "like_count": 42, "tags": ["a", "b", "c"], "formats": [)";
  for (int i = 0; i < formats; ++i) {
    if (i) out += ", ";
    // Cycles through eight heights, 144 for i = 0 up to 1152 for i = 7. All are multiples of 9, so
    // the 16:9 width below is exact: 144 gives 256 and 1152 gives 2048.
    int height = (i % 8 + 1) * 144;
    // Every fifth entry is audio only, with zero width and height and no video codec: 200 of 1000.
    bool audio = i % 5 == 0;
    // Doubled braces come out as single JSON braces, and single ones name an argument. The sample
    // rate and channel count are passed as text so that they can print as a number or as a bare
    // null.
    out += fmt::format(
        fmt::runtime(R"x({{"format_id": "{id}", "format_note": "{h}p", "ext": "{ext}", "protocol": "https", "acodec": "{ac}", "vcodec": "{vc}", )x"
        R"x("url": "https://rr1---sn-abc.googlevideo.com/videoplayback?expire=1700000000&ei=xyz&ip=1.2.3.4&id=o-{id}&itag={id}&source=youtube&requiressl=yes&mh=aa&mm=31&mn=sn-abc&ms=au&mv=m&mvi=1&pl=24&initcwndbps=1000000&vprv=1&mime=video%2Fmp4&gir=yes&clen={size}&dur=3725.000&lmt=1700000000000000&mt=1700000000&fvip=1&keepalive=yes&fexp=24007246&c=ANDROID&txp=5535434&sparams=expire%2Cei%2Cip%2Cid%2Citag%2Csource%2Crequiressl%2Cvprv%2Cmime%2Cgir%2Cclen%2Cdur%2Clmt&sig=AOq0QJ8wRQIhAP{pad}", )x"
        R"x("width": {w}, "height": {h}, "fps": 30, "tbr": {tbr}, "filesize": {size}, "filesize_approx": null, "asr": {asr}, "audio_channels": {ch}, "quality": {q}, "has_drm": false, )x"
        R"x("http_headers": {{"User-Agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36", "Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", "Accept-Language": "en-us,en;q=0.5", "Sec-Fetch-Mode": "navigate"}}, )x"
        R"x("downloader_options": {{"http_chunk_size": 10485760}}, "container": "{ext}_dash", "dynamic_range": "SDR", "resolution": "{w}x{h}", "aspect_ratio": 1.78, "video_ext": "{ext}", "audio_ext": "none", "vbr": {tbr}, "abr": 0, "format": "{id} - {w}x{h} ({h}p)"}})x"),
        fmt::arg("id", 100 + i), fmt::arg("h", audio ? 0 : height), fmt::arg("w", audio ? 0 : height * 16 / 9),
        fmt::arg("ext", audio ? "m4a" : "mp4"), fmt::arg("ac", audio ? "mp4a.40.2" : "none"),
        fmt::arg("vc", audio ? "none" : "avc1.640028"), fmt::arg("size", 1000000 + i * 7919),
        fmt::arg("tbr", 100.5 + i), fmt::arg("asr", audio ? "44100" : "null"), fmt::arg("ch", audio ? "2" : "null"),
        fmt::arg("q", i % 10), fmt::arg("pad", std::string(700, 'x')));
  }
  out += R"(], "requested_formats": null, "_type": "video"})";
  out += "\n";
  return out;
}

// The static is filled once, so all benchmarks read the same bytes and their times can be
// compared.
const std::string& answer() {
  static const std::string a = make_answer(1000);
  return a;
}

// The whole path of get_video_info after yt-dlp's exit: lossy UTF-8 decoding, the strict reader,
// and the VideoInfo object.
void BM_VideoInfoFromAnswer(benchmark::State& state) {
  const auto& a = answer();
  for (auto _ : state) {
    auto info = kx::downloader::video_info_from_output(a);
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
  state.counters["answer_bytes"] = static_cast<double>(a.size());
  // Builds the result once more after the timed loop, just to count its formats, so it adds
  // nothing to the measured time.
  state.counters["raw_formats"] = static_cast<double>((*kx::downloader::video_info_from_output(a))["raw_formats"].size());
}
BENCHMARK(BM_VideoInfoFromAnswer)->Unit(benchmark::kMillisecond);

// The reader alone, and the building alone from an already parsed object.
void BM_StrictReaderOnly(benchmark::State& state) {
  const auto& a = answer();
  for (auto _ : state) {
    auto parsed = kx::json::parse_strict(a);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
}
BENCHMARK(BM_StrictReaderOnly)->Unit(benchmark::kMillisecond);

// Reads into the same ordered JSON type without the strict reader's extra work; the gap to
// BM_StrictReaderOnly is the price of that work.
void BM_NlohmannOrderedParseOnly(benchmark::State& state) {
  const auto& a = answer();
  for (auto _ : state) {
    auto parsed = nlohmann::ordered_json::parse(a);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
}
BENCHMARK(BM_NlohmannOrderedParseOnly)->Unit(benchmark::kMillisecond);

void BM_BuildOnly(benchmark::State& state) {
  // Parsed once outside the loop, so the time below is the building alone. The same value is used
  // again in each iteration.
  auto parsed = kx::json::parse_strict(answer());
  for (auto _ : state) {
    auto info = kx::downloader::build_video_info(parsed->value);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_BuildOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
