#pragma once
// The output of a running yt-dlp read back: one parser for a line, one fold of the parsed line into
// the attempt's state, and the `download-progress` payload it produces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kx::downloader {

// The payload of `download-progress`. Keys in field order; an absent optional is left out.
struct DownloadProgress {
  std::optional<std::string> job_id;
  double percent = 0;
  std::string speed;
  std::string eta;
  std::string downloaded;
  std::string total;
  std::string status;
  std::optional<std::string> file_path;
  std::optional<std::uint32_t> playlist_index;
  std::optional<std::uint32_t> playlist_total;
  std::optional<std::uint32_t> file_count;

  json::Json to_json() const;
  bool operator==(const DownloadProgress&) const = default;
};

// The values of a "[PROGRESS]" object that the task uses. An integer field holds a value only when
// the JSON value is a non-negative integer; `speed` and `percent` hold any JSON number.
struct ProgressValues {
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> total_bytes_estimate;
  std::optional<std::uint64_t> eta;
  std::optional<double> speed;
  std::optional<double> percent;
  // yt-dlp's "filename" and "status" of the stream (see AttemptFold::on_stdout).
  std::optional<std::string> filename;
  std::optional<std::string> status;
};

// Reads a progress object: the text must be exactly one JSON value (an object, as it begins with
// "{"), else nullopt. Keys given twice: the last one counts.
std::optional<ProgressValues> parse_progress_object(std::string_view text);

// What one standard-output line of yt-dlp says; each part is found independently.
struct OutputLine {
  std::optional<std::string> destination;  // "[download] Destination: " / "[ExtractAudio] Destination: "
  std::optional<std::string> merged;       // "[Merger] Merging formats into \"...\""
  std::optional<std::string> final_path;   // kFinalPathMarker
  std::optional<std::string> work_path;    // kWorkPathMarker: the file the post-processors start on
  // "Downloading video|item N of M", or the item "N/M" of a line of ours
  std::optional<std::pair<std::uint32_t, std::uint32_t>> playlist;
  std::optional<std::uint32_t> streams;    // kFormatMarker after the item: the streams chosen
  std::optional<ProgressValues> progress;  // kProgressMarker{...} that parses
  bool merging = false;                    // "[Merger]" or "[ExtractAudio]" anywhere in yt-dlp's own line
};
// `run_marker` begins every line that the run's own templates print (see make_run_marker); only
// such a line is read for the markers below, and it is never taken for one of yt-dlp's own lines,
// whatever file names it carries.
OutputLine parse_output_line(std::string_view line, std::string_view run_marker);
// A marker that no title, file name or site can print: "[kx" and 16 random hex digits "]", made
// afresh for every run and put at the front of the download's --print and --progress-template.
std::string make_run_marker();
// After the run marker: the file its post-processors start on (printed before the first of them,
// the merger included, runs), and the file once it is in its place; each a JSON-quoted path.
inline constexpr std::string_view kWorkPathMarker = "[WORK_PATH]";
inline constexpr std::string_view kFinalPathMarker = "[FINAL_PATH]";
// After the run marker on every progress line and the line printed before each video's download:
// the video's place in a playlist as "N/M" (empty for a single video). Quiet mode hides yt-dlp's
// own line.
inline constexpr std::string_view kItemMarker = "[ITEM]";
// Follows the item on the line printed before each video's download: the format ids chosen,
// joined by "+" when several streams are downloaded and merged.
inline constexpr std::string_view kFormatMarker = "[FORMAT]";
// Follows the item on a progress line: yt-dlp's progress object, the rest of the line.
inline constexpr std::string_view kProgressMarker = "[PROGRESS]";
// "dir/name.ext" -> "dir/name.temp.ext", the name yt-dlp's post-processors write to first.
std::string with_temp_infix(std::string_view path);
// "dir/name.ext" -> "dir/name.<ext>".
std::string with_extension(std::string_view path, std::string_view ext);

// Helpers of the payload.
std::string trim_quotes(std::string_view text);
std::string_view trim_quotes_view(std::string_view text);
std::string eta_label(std::uint64_t seconds);
std::string speed_label(double bytes_per_second);  // empty unless finite and > 0
// Decodes a line's bytes (invalid UTF-8 -> U+FFFD) and drops every CR and LF at its end.
std::string decode_line(std::string_view bytes);

// Where the fold sends its effects.
class FoldSink {
 public:
  virtual ~FoldSink() = default;
  virtual void record_destination(const std::string& path) = 0;
  virtual void emit(const DownloadProgress& progress) = 0;
};

// The state of one attempt and the rules that fold each output line into it.
class AttemptFold {
 public:
  static constexpr std::size_t kTailLimit = 4096;

  AttemptFold(std::string job_id, bool audio_only, std::string_view format_id, std::string run_marker);

  void on_stdout(std::string_view line, FoldSink& sink);
  void on_stderr(std::string_view line);

  const std::string& job_id() const { return job_id_; }
  std::string status = "done";
  std::optional<std::string> file_path;
  std::vector<std::string> final_paths;
  std::string last_total;
  DownloadProgress last_progress;
  std::uint32_t expected_streams = 1;
  std::uint32_t initial_expected = 1;
  std::uint32_t completed_streams = 0;
  std::optional<std::string> current_destination;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> playlist;
  std::string error_tail;

  // The "downloading" event of a progress object; it becomes the last progress, which is returned.
  const DownloadProgress& downloading_event(const ProgressValues& v);
  // The "merging" event; it becomes the last progress, which is returned.
  const DownloadProgress& merging_event();

 private:
  void announce_destination(std::string_view path, FoldSink& sink);
  void count_stream_on_disk(std::string_view path);
  void complete_stream();
  std::string job_id_;
  std::string run_marker_;
  bool audio_only_ = false;
  std::vector<std::string> written_;  // files this attempt writes
  std::vector<std::string> on_disk_;  // streams of the current video found complete on disk
};

}  // namespace kx::downloader
