#include "downloader/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "app/logger.h"
#include "common/text.h"
#include "downloader/errors.h"
#include "platform/fs.h"

namespace kx::downloader {
namespace {

using text::trim_view;

constexpr double kMaxRunningPercent = 99.5;

// yt-dlp's objects are two levels deep; one nested deeper than this is refused, not read.
constexpr std::size_t kMaxDepth = 128;

// A JSON number as a non-negative integer that fits 64 bits, else none.
std::optional<std::uint64_t> count_of(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Any JSON number. "-0" reads as the signed integer 0; as a double it keeps its sign.
std::optional<double> number_of(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  if (it->type() == json::Json::value_t::number_integer && it->get<std::int64_t>() == 0) return -0.0;
  return it->get<double>();
}

std::optional<std::uint32_t> parse_u32(std::string_view w) {
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);
  if (w.empty() || w[0] < '0' || w[0] > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto r = std::from_chars(w.data(), w.data() + w.size(), v);
  if (r.ec != std::errc() || r.ptr != w.data() + w.size()) return std::nullopt;
  return v;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> playlist_position(std::string_view line) {
  std::size_t at = line.find("Downloading video ");
  std::size_t skip = 18;
  if (at == std::string_view::npos) {
    at = line.find("Downloading item ");
    skip = 17;
  }
  if (at == std::string_view::npos) return std::nullopt;
  auto words = text::split_white_space(line.substr(at + skip));
  if (words.size() < 3 || words[1] != "of") return std::nullopt;
  auto n = parse_u32(words[0]);
  auto m = parse_u32(words[2]);
  if (!n || !m || *m == 0) return std::nullopt;
  return std::pair{*n, *m};
}

// The item "N/M" up to the next marker, then the formats chosen or the progress object.
void read_item_line(std::string_view rest, OutputLine& out) {
  auto end = rest.find('[');
  auto item = rest.substr(0, end);
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    auto n = parse_u32(item.substr(0, slash));
    auto m = parse_u32(item.substr(slash + 1));
    if (n && m && *m != 0) out.playlist = std::pair{*n, *m};
  }
  if (end == std::string_view::npos) return;
  rest.remove_prefix(end);
  if (rest.starts_with(kFormatMarker)) {
    auto ids = trim_view(rest.substr(kFormatMarker.size()));
    if (!ids.empty()) out.streams = static_cast<std::uint32_t>(std::count(ids.begin(), ids.end(), '+') + 1);
  } else if (rest.starts_with(kProgressMarker)) {
    // The object runs to the end of the line: a file name in it may hold any marker.
    auto body = trim_view(rest.substr(kProgressMarker.size()));
    if (!body.empty() && body.front() == '{') out.progress = parse_progress_object(body);
  }
}

// The text trimmed of white space and of quotes at both ends, when something is left.
std::optional<std::string> bare_path(std::string_view rest) {
  auto path = trim_quotes(trim_view(rest));
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> path_after(std::string_view line, std::string_view marker) {
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return bare_path(line.substr(at + marker.size()));
}

// A path that the download's "--print" templates wrote: JSON-quoted, so that a line feed or a
// quote in it survives; a bare path is taken as it stands.
std::optional<std::string> printed_path(std::string_view rest) {
  rest = trim_view(rest);
  if (!rest.empty() && rest.front() == '"') {
    if (auto parsed = json::parse_strict(rest); parsed && parsed->value.is_string()) {
      auto path = parsed->value.get<std::string>();
      if (path.empty()) return std::nullopt;
      return path;
    }
  }
  return bare_path(rest);
}

// A line the run's own templates printed, after the run marker.
void read_own_line(std::string_view rest, OutputLine& out) {
  if (rest.starts_with(kItemMarker)) read_item_line(rest.substr(kItemMarker.size()), out);
  else if (rest.starts_with(kFinalPathMarker)) out.final_path = printed_path(rest.substr(kFinalPathMarker.size()));
  else if (rest.starts_with(kWorkPathMarker)) out.work_path = printed_path(rest.substr(kWorkPathMarker.size()));
}

// One of yt-dlp's own lines (a release that is not quiet with "--print" prints them).
void read_tool_line(std::string_view line, OutputLine& out) {
  if (line.find('[') != std::string_view::npos) {
    out.destination = path_after(line, "[download] Destination: ");
    if (!out.destination) out.destination = path_after(line, "[ExtractAudio] Destination: ");
    constexpr std::string_view kMerge = "[Merger] Merging formats into \"";
    if (auto at = line.find(kMerge); at != std::string_view::npos) {
      auto rest = line.substr(at + kMerge.size());
      // An empty name is no file (recording it would make the clean-up delete ".part" and ".ytdl"
      // in the working folder).
      if (auto q = rest.find('"'); q != std::string_view::npos && q > 0) out.merged = std::string(rest.substr(0, q));
    }
    out.merging = line.find("[Merger]") != std::string_view::npos || line.find("[ExtractAudio]") != std::string_view::npos;
  }
  if (line.find("Downloading ") != std::string_view::npos) out.playlist = playlist_position(line);
}

double playlist_percent(double percent, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& pos) {
  if (!pos) return percent;
  double before = pos->first > 0 ? static_cast<double>(pos->first - 1) : 0.0;
  return std::min((before * 100.0 + percent) / static_cast<double>(pos->second), kMaxRunningPercent);
}

}  // namespace

// ---- Public helpers ----------------------------------------------------------------------------

json::Json DownloadProgress::to_json() const {
  json::Json j = json::Json::object();
  j.get_ptr<json::Json::object_t*>()->reserve(11);
  if (job_id) j["job_id"] = *job_id;
  j["percent"] = percent;
  j["speed"] = speed;
  j["eta"] = eta;
  j["downloaded"] = downloaded;
  j["total"] = total;
  // An error status can carry what yt-dlp printed: the page gets it within a bound.
  j["status"] = text::cut(status, text::kMaxErrorText);
  if (file_path) j["file_path"] = *file_path;
  if (playlist_index) j["playlist_index"] = *playlist_index;
  if (playlist_total) j["playlist_total"] = *playlist_total;
  if (file_count) j["file_count"] = *file_count;
  return j;
}

std::optional<ProgressValues> parse_progress_object(std::string_view text) {
  auto parsed = json::parse_strict(text, kMaxDepth);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const json::Json& obj = parsed->value;
  ProgressValues v;
  v.downloaded_bytes = count_of(obj, "downloaded_bytes");
  v.total_bytes = count_of(obj, "total_bytes");
  v.total_bytes_estimate = count_of(obj, "total_bytes_estimate");
  v.eta = count_of(obj, "eta");
  v.speed = number_of(obj, "speed");
  v.percent = number_of(obj, "percent");
  if (auto it = obj.find("filename"); it != obj.end() && it->is_string()) v.filename = it->get<std::string>();
  if (auto it = obj.find("status"); it != obj.end() && it->is_string()) v.status = it->get<std::string>();
  return v;
}

std::string_view trim_quotes_view(std::string_view t) {
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return t;
}

std::string trim_quotes(std::string_view t) { return std::string(trim_quotes_view(t)); }

std::string with_temp_infix(std::string_view path) {
  auto p = fs::path_from(path);
  auto ext = p.extension();
  p.replace_extension(".temp");
  p += ext;
  return fs::path_text(p);
}

std::string with_extension(std::string_view path, std::string_view ext) {
  return fs::path_text(fs::path_from(path).replace_extension(fs::path_from(ext)));
}

std::string eta_label(std::uint64_t s) {
  if (s > 3599) return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

std::string speed_label(double v) {
  if (!std::isfinite(v) || v <= 0) return {};
  constexpr double kMax = 18446744073709551615.0;
  std::uint64_t n = v >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
  return text::format_bytes(n) + "/s";
}

std::string decode_line(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  return text::utf8_lossy(bytes);
}

OutputLine parse_output_line(std::string_view line, std::string_view run_marker) {
  OutputLine out;
  if (!run_marker.empty() && line.starts_with(run_marker)) read_own_line(line.substr(run_marker.size()), out);
  else read_tool_line(line, out);
  return out;
}

std::string make_run_marker() {
  std::random_device random;
  return fmt::format("[kx{:08x}{:08x}]", random(), random());
}

// ---- The fold ----------------------------------------------------------------------------------

AttemptFold::AttemptFold(std::string job_id, bool audio_only, std::string_view format_id, std::string run_marker)
    : job_id_(std::move(job_id)), run_marker_(std::move(run_marker)), audio_only_(audio_only) {
  expected_streams = (!audio_only && format_id.find('+') != std::string_view::npos) ? 2 : 1;
  initial_expected = expected_streams;
  last_progress.job_id = job_id_;
  last_progress.status = "downloading";
}

void AttemptFold::announce_destination(std::string_view path, FoldSink& sink) {
  if (!current_destination || *current_destination != path) {
    if (current_destination) complete_stream();
    current_destination = std::string(path);
    sink.record_destination(*current_destination);
    written_.push_back(*current_destination);
  }
  if (!file_path || *file_path != path) file_path = std::string(path);
}

// A stream reported finished that this run never downloaded was complete on disk already (a
// resumed merge): it counts as done, so the percentage goes on from where the paused run left it.
void AttemptFold::count_stream_on_disk(std::string_view path) {
  if (current_destination == path || std::find(on_disk_.begin(), on_disk_.end(), path) != on_disk_.end()) return;
  on_disk_.emplace_back(path);
  complete_stream();
}

// One more stream done; the stream under way is always one of those still expected, so a running
// percentage never reaches the end before the run does.
void AttemptFold::complete_stream() {
  ++completed_streams;
  if (completed_streams >= expected_streams) expected_streams = completed_streams + 1;
}

const DownloadProgress& AttemptFold::downloading_event(const ProgressValues& v) {
  std::optional<std::uint64_t> total = v.total_bytes ? v.total_bytes : v.total_bytes_estimate;
  double stream_percent = 0;
  if (v.downloaded_bytes && total && *total != 0)
    stream_percent = static_cast<double>(*v.downloaded_bytes) * 100.0 / static_cast<double>(*total);
  else if (v.percent)
    stream_percent = *v.percent;
  double expected = static_cast<double>(std::max<std::uint32_t>(expected_streams, 1));
  double overall = (stream_percent + static_cast<double>(completed_streams) * 100.0) / expected;
  overall = std::clamp(overall, 0.0, kMaxRunningPercent);
  // The event replaces the last progress field by field (no optional of the old one survives).
  DownloadProgress& e = last_progress;
  e.job_id = job_id_;
  e.percent = playlist_percent(overall, playlist);
  e.speed = v.speed ? speed_label(*v.speed) : std::string();
  e.eta = v.eta ? eta_label(*v.eta) : std::string();
  e.downloaded = v.downloaded_bytes ? text::format_bytes(*v.downloaded_bytes) : std::string();
  e.total = total ? text::format_bytes(*total) : std::string();
  if (!e.total.empty()) last_total = e.total;
  e.status = "downloading";
  e.file_path.reset();
  e.playlist_index.reset();
  e.playlist_total.reset();
  e.file_count.reset();
  if (playlist) {
    e.playlist_index = playlist->first;
    e.playlist_total = playlist->second;
  }
  return e;
}

const DownloadProgress& AttemptFold::merging_event() {
  DownloadProgress& e = last_progress;  // a copy of the last progress, changed in place
  e.status = "merging";
  e.job_id = job_id_;
  e.playlist_index.reset();
  e.playlist_total.reset();
  if (playlist) {
    e.playlist_index = playlist->first;
    e.playlist_total = playlist->second;
  }
  e.percent = playlist_percent(kMaxRunningPercent, playlist);
  return e;
}

void AttemptFold::on_stdout(std::string_view line, FoldSink& sink) {
  OutputLine parsed = parse_output_line(line, run_marker_);
  // 1. Destination.
  if (parsed.destination) announce_destination(*parsed.destination, sink);
  // 2. Merged file.
  if (parsed.merged) {
    sink.record_destination(*parsed.merged);
    written_.push_back(*parsed.merged);
    file_path = *parsed.merged;
  }
  // 3. Final file.
  if (parsed.final_path) {
    if (std::find(final_paths.begin(), final_paths.end(), *parsed.final_path) == final_paths.end())
      final_paths.push_back(*parsed.final_path);
    file_path = *parsed.final_path;
  }
  // 4. Playlist position.
  if (parsed.playlist) {
    if (!playlist || playlist->first != parsed.playlist->first) {
      log::info(log::kDownloader, "playlist: video {} of {}", parsed.playlist->first, parsed.playlist->second);
      completed_streams = 0;
      current_destination.reset();
      on_disk_.clear();
      expected_streams = initial_expected;
    }
    playlist = parsed.playlist;
  }
  // The streams yt-dlp chose for this video: a selector with "+" may still end in one file.
  if (parsed.streams) expected_streams = std::max(*parsed.streams, completed_streams + 1);
  // Work file of the post-processors: they write "<name>.temp.<ext>" beside it (the merger, the
  // embedders), and an audio extraction from a file this run wrote makes "<name>.mp3".
  if (parsed.work_path) {
    sink.record_destination(with_temp_infix(*parsed.work_path));
    if (audio_only_ && std::find(written_.begin(), written_.end(), *parsed.work_path) != written_.end()) {
      auto mp3 = with_extension(*parsed.work_path, "mp3");
      sink.record_destination(mp3);
      sink.record_destination(with_temp_infix(mp3));
    }
  }
  // 5. Progress. yt-dlp releases in which "--print" implies quiet mode (Debian's 2023.03.04) print
  // no "Destination" lines; the object's "filename" then announces the stream in their place. When
  // the lines are printed it names the file they named, so nothing changes. Only a stream being
  // downloaded is this run's own: a file already on disk is reported "finished" with no
  // "downloading" before it, and a cancel must never delete it.
  if (parsed.progress) {
    if (parsed.progress->filename) {
      auto name = trim_quotes_view(trim_view(*parsed.progress->filename));
      if (!name.empty() && parsed.progress->status == "downloading") announce_destination(name, sink);
      else if (!name.empty() && parsed.progress->status == "finished") count_stream_on_disk(name);
    }
    sink.emit(downloading_event(*parsed.progress));
    return;
  }
  // 6. Merging. Every stream is in once the post-processors start: from here to the end the work
  // is ffmpeg's (merging, converting, embedding), and quiet yt-dlp says nothing more about it.
  if (parsed.merging || parsed.work_path) {
    sink.emit(merging_event());
    return;
  }
  // 7. Anything else.
  log::debug(log::kDownloader, "yt-dlp stdout: {}", line);
}

void AttemptFold::on_stderr(std::string_view line) {
  error_tail.append(line);
  error_tail += '\n';
  if (error_tail.size() > kTailLimit) {
    std::size_t pos = error_tail.size() - kTailLimit;
    while (pos < error_tail.size() && (static_cast<unsigned char>(error_tail[pos]) & 0xC0) == 0x80) ++pos;
    auto nl = error_tail.find('\n', pos);
    error_tail.erase(0, nl == std::string::npos ? error_tail.size() : nl + 1);
  }
  if (line.rfind("ERROR:", 0) == 0) {
    log::error(log::kDownloader, "yt-dlp stderr: {}", line);
    status = "error: " + classify_yt_dlp_error(line);
  } else if (!line.empty()) {
    log::warn(log::kDownloader, "yt-dlp stderr: {}", line);
  }
}

}  // namespace kx::downloader
