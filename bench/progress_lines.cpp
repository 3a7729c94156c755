// Progress-line parsing and event building, Google Benchmark: lines per second on
// lines that Debian's yt-dlp 2023.03.04 printed for an HLS download and a direct download, mixed
// with the marker lines that current releases print.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "downloader/progress.h"

namespace {

using namespace kx::downloader;

// The run's marker, which begins every line the application's own templates print.
const std::string kMark = "[kx0123456789abcdef]";

// Built once, on the first call, and shared by reference afterwards. The first call comes from a
// running benchmark, after kMark has been initialised.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> raw = {
      R"j([PROGRESS]{"status": "downloading", "downloaded_bytes": 1024, "fragment_index": 0, "fragment_count": 2, "filename": "/home/u/Видео/master.f600.mp4", "tmpfilename": "/home/u/Видео/master.f600.mp4.part", "max_progress": null, "progress_idx": null, "elapsed": 0.005881547927856445, "total_bytes_estimate": 112800.0, "eta": 0, "speed": 174103.8265028984, "_eta_str": "00:00", "_speed_str": " 170.02KiB/s", "_percent_str": "  0.9%", "_total_bytes_str": "       N/A", "_total_bytes_estimate_str": " 110.16KiB", "_downloaded_bytes_str": "   1.00KiB", "_elapsed_str": "00:00:00", "_default_template": "  0.9% of ~ 110.16KiB at  170.02KiB/s ETA 00:00 (frag 0/2)"})j",
      R"j([PROGRESS]{"status": "downloading", "downloaded_bytes": 57424, "fragment_index": 1, "fragment_count": 2, "filename": "/home/u/Видео/master.f600.mp4", "tmpfilename": "/home/u/Видео/master.f600.mp4.part", "max_progress": null, "progress_idx": null, "elapsed": 0.023052215576171875, "total_bytes_estimate": 115056.0, "eta": 0, "speed": 132515.72910431644, "_eta_str": "00:00", "_speed_str": " 129.41KiB/s", "_percent_str": " 49.9%", "_total_bytes_str": "       N/A", "_total_bytes_estimate_str": " 112.36KiB", "_downloaded_bytes_str": "  56.08KiB", "_elapsed_str": "00:00:00", "_default_template": " 49.9% of ~ 112.36KiB at  129.41KiB/s ETA 00:00 (frag 1/2)"})j",
      R"j([PROGRESS]{"status": "downloading", "downloaded_bytes": 262144, "total_bytes": 635627, "tmpfilename": "/home/u/Видео/big.mp4.part", "filename": "/home/u/Видео/big.mp4", "eta": 0, "speed": 69212377.43174924, "elapsed": 0.005934953689575195, "ctx_id": null, "_eta_str": "00:00", "_speed_str": "  66.01MiB/s", "_percent_str": " 41.2%", "_total_bytes_str": " 620.73KiB", "_total_bytes_estimate_str": "       N/A", "_downloaded_bytes_str": " 256.00KiB", "_elapsed_str": "00:00:00", "_default_template": " 41.2% of  620.73KiB at   66.01MiB/s ETA 00:00"})j",
      R"j([PROGRESS]{"downloaded_bytes": 115056, "total_bytes": 115056, "filename": "/home/u/Видео/master.f600.mp4", "status": "finished", "elapsed": 0.03895735740661621, "ctx_id": null, "max_progress": null, "progress_idx": null, "speed": 2953383.0747066997, "_speed_str": "2.82MiB/s", "_total_bytes_str": " 112.36KiB", "_elapsed_str": "00:00:00", "_percent_str": "100.0%", "_default_template": "100% of  112.36KiB in 00:00:00 at 2.82MiB/s"})j",
      R"j([PROGRESS]{"status": "downloading", "downloaded_bytes": 1024, "fragment_index": 0, "fragment_count": 3, "filename": "/home/u/Видео/master.faud-English.mp4", "tmpfilename": "/home/u/Видео/master.faud-English.mp4.part", "max_progress": null, "progress_idx": null, "elapsed": 0.004972934722900391, "total_bytes_estimate": 55272.0, "eta": 0, "speed": 205914.6272892895, "_eta_str": "00:00", "_speed_str": " 201.09KiB/s", "_percent_str": "  1.9%", "_total_bytes_str": "       N/A", "_total_bytes_estimate_str": "  53.98KiB", "_downloaded_bytes_str": "   1.00KiB", "_elapsed_str": "00:00:00", "_default_template": "  1.9% of ~  53.98KiB at  201.09KiB/s ETA 00:00 (frag 0/3)"})j",
      "[download] Destination: /home/u/Видео/master.f600.mp4",
      "[download] Downloading item 2 of 12",
      "[Merger] Merging formats into \"/home/u/Видео/master.mp4\"",
      "[FINAL_PATH]\"/home/u/Видео/master.mp4\"",
    };
    // Puts the templates' prefixes in front: "[PROGRESS]{...}" becomes
    // "[kx0123456789abcdef][ITEM]/[PROGRESS]{...}", while the final path gets the marker alone.
    // The "[download]" and "[Merger]" lines stay bare, since yt-dlp prints those itself.
    for (auto& l : raw) {
      if (l.rfind("[PROGRESS]", 0) == 0) l = kMark + "[ITEM]/" + l;
      else if (l.rfind("[FINAL_PATH]", 0) == 0) l = kMark + l;
    }
    return raw;
  }();
  return lines;
}

// Only the progress lines, the bulk of what yt-dlp prints during a download.
std::vector<std::string> progress_only() {
  // Both tests are needed: the final path line also begins with the marker but holds no progress
  // object. Five of the nine corpus lines pass.
  std::vector<std::string> out;
  for (auto& l : corpus())
    if (l.rfind(kMark, 0) == 0 && l.find("[PROGRESS]") != std::string::npos) out.push_back(l);
  return out;
}

// The floor for the three sinks: it receives the folded event and builds nothing from it.
// DoNotOptimize keeps the compiler from dropping the work that produced the argument. Time above
// this in the JSON and text variants is the cost of serialising.
class NullSink final : public FoldSink {
 public:
  void record_destination(const std::string& p) override { benchmark::DoNotOptimize(p.data()); }
  void emit(const DownloadProgress& p) override { benchmark::DoNotOptimize(&p); }
};

// The payload object as AppHandle::emit receives it.
class JsonSink final : public FoldSink {
 public:
  void record_destination(const std::string& p) override { benchmark::DoNotOptimize(p.data()); }
  void emit(const DownloadProgress& p) override {
    // Builds the object and stops there, so the gap between this sink and TextSink is the cost of
    // dump().
    auto j = p.to_json();
    benchmark::DoNotOptimize(j);
  }
};

// The payload as text, as the shell hands it to the page.
class TextSink final : public FoldSink {
 public:
  void record_destination(const std::string& p) override { benchmark::DoNotOptimize(p.data()); }
  void emit(const DownloadProgress& p) override {
    // Includes building the object as well as writing it out, so this result contains JsonSink's
    // work.
    auto s = p.to_json().dump();
    benchmark::DoNotOptimize(s);
  }
};

// Parsing alone: no byte decoding, no fold and no sink. The gap to BM_ParseFoldEvent shows what
// those add.
void BM_ParseLine(benchmark::State& state) {
  auto lines = progress_only();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& l = lines[i++ % lines.size()];
    // Summed as the loop runs because the lines differ in length, so iterations times one size
    // would give a wrong byte rate.
    bytes += l.size();
    auto parsed = parse_output_line(l, kMark);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseLine);

// Sink must be default-constructible and derive from FoldSink. The benchmarks below differ only in
// the sink and the line list they pass.
template <class Sink>
void fold_lines(benchmark::State& state, const std::vector<std::string>& lines) {
  Sink sink;
  // One fold serves all iterations, so its state carries over from line to line as within a single
  // download, and its construction is not timed. Its marker must equal the one put on the corpus,
  // or the prefixed lines would not be taken as the run's own.
  AttemptFold fold("1700000000123456789", false, "bestvideo[height<=1080]+bestaudio", kMark);
  std::size_t i = 0;
  for (auto _ : state) {
    // Decoding the raw bytes is part of the work on every line.
    auto line = decode_line(lines[i++ % lines.size()]);
    fold.on_stdout(line, sink);
  }
  // One item is one line, so the reported rate is lines per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The temporary list lives until fold_lines returns, so the reference it takes stays valid through
// the loop.
void BM_ParseFoldEvent(benchmark::State& state) { fold_lines<NullSink>(state, progress_only()); }
BENCHMARK(BM_ParseFoldEvent);

void BM_ParseFoldEventJson(benchmark::State& state) { fold_lines<JsonSink>(state, progress_only()); }
BENCHMARK(BM_ParseFoldEventJson);

void BM_ParseFoldEventText(benchmark::State& state) { fold_lines<TextSink>(state, progress_only()); }
BENCHMARK(BM_ParseFoldEventText);

// Four of the nine lines here are not progress lines, so the time per item averages over unlike
// kinds of line and is no direct match for BM_ParseFoldEventJson.
void BM_MixedLinesJson(benchmark::State& state) { fold_lines<JsonSink>(state, corpus()); }
BENCHMARK(BM_MixedLinesJson);

}  // namespace

BENCHMARK_MAIN();
