#include "downloader/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "app/logger.h"
#include "common/text.h"
#include "downloader/errors.h"

namespace kx::downloader {
namespace {

constexpr double kMaxRunningPercent = 99.5;

// ---- A validating one-pass reader of the progress object --------------------------------------
// The object is read in full so that a text which is not JSON is refused, but only the few values
// the task uses are converted; everything else is checked and skipped. It accepts exactly the JSON
// grammar (RFC 8259) with a nesting limit of 128, like the reader the Part's program used.

enum class Field { None, Downloaded, Total, TotalEstimate, Eta, Speed, Percent, Filename, Status };

Field field_of(std::string_view key) {
  switch (key.size()) {
    case 3: return key == "eta" ? Field::Eta : Field::None;
    case 5: return key == "speed" ? Field::Speed : Field::None;
    case 6: return key == "status" ? Field::Status : Field::None;
    case 7: return key == "percent" ? Field::Percent : Field::None;
    case 8: return key == "filename" ? Field::Filename : Field::None;
    case 11: return key == "total_bytes" ? Field::Total : Field::None;
    case 16: return key == "downloaded_bytes" ? Field::Downloaded : Field::None;
    case 20: return key == "total_bytes_estimate" ? Field::TotalEstimate : Field::None;
    default: return Field::None;
  }
}

struct Number {
  bool is_unsigned = false;  // a non-negative integer that fits 64 bits
  std::uint64_t u = 0;
  double d = 0;
};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read_all(ProgressValues& out) {
    skip_ws();
    if (p_ == end_ || *p_ != '{') return false;
    if (!object(&out)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Skips plain string characters: everything but '"', '\\' and control characters, eight bytes
  // at a time while no such byte is among them.
  void skip_plain() {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      std::uint64_t special = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
      if (special & highs) break;
      p_ += 8;
    }
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
  }

  // At the opening quote. `raw` receives the span between the quotes when there is no escape;
  // `decoded` (when given) receives the decoded text. `escaped` tells which one is meaningful.
  bool string(std::string_view& raw, bool& escaped, std::string* decoded) {
    ++p_;  // "
    const char* start = p_;
    escaped = false;
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      char c = *p_;
      if (c == '"') break;
      if (c != '\\') return false;  // control character
      if (!escaped) {
        escaped = true;
        if (decoded) decoded->assign(start, p_);
      }
      ++p_;
      if (p_ == end_) return false;
      char e = *p_++;
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (decoded) append_utf8(*decoded, cp);
          break;
        }
        default: return false;
      }
      if (simple && decoded) *decoded += simple;
      // Copy the next plain run into the decoded text.
      const char* run = p_;
      skip_plain();
      if (decoded) decoded->append(run, p_);
    }
    if (!escaped) raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;  // closing "
    return true;
  }

  bool number(Number* out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    const char* int_end = p_;
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integral && !negative) {
      std::uint64_t v = 0;
      auto r = std::from_chars(start, int_end, v);
      if (r.ec == std::errc()) {
        if (out) {
          out->is_unsigned = true;
          out->u = v;
          out->d = static_cast<double>(v);
        }
        return true;
      }
      // Too large for 64 bits: a floating-point number, as the JSON reader would make it.
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is not a number the reader accepts; underflow reads as zero.
      std::string copy(start, p_);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return false;
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return false;
    }
    if (out) {
      out->is_unsigned = false;
      out->d = d;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Any value; when `field` is not None its value is stored into `out`.
  bool value(Field field, ProgressValues* out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(nullptr);
      case '[': return array();
      case '"': {
        std::string_view raw;
        bool escaped = false;
        std::string decoded;
        bool want = (field == Field::Filename || field == Field::Status) && out;
        if (!string(raw, escaped, want ? &decoded : nullptr)) return false;
        if (want) (field == Field::Filename ? out->filename : out->status) = escaped ? std::move(decoded) : std::string(raw);
        else if (out) clear(field, *out);
        return true;
      }
      case 't':
        if (out) clear(field, *out);
        return literal("true");
      case 'f':
        if (out) clear(field, *out);
        return literal("false");
      case 'n':
        if (out) clear(field, *out);
        return literal("null");
      default: {
        if (field == Field::None || !out) return number(nullptr);
        Number n;
        if (!number(&n)) return false;
        store(field, n, *out);
        return true;
      }
    }
  }

  static void clear(Field field, ProgressValues& out) {
    switch (field) {
      case Field::Downloaded: out.downloaded_bytes.reset(); break;
      case Field::Total: out.total_bytes.reset(); break;
      case Field::TotalEstimate: out.total_bytes_estimate.reset(); break;
      case Field::Eta: out.eta.reset(); break;
      case Field::Speed: out.speed.reset(); break;
      case Field::Percent: out.percent.reset(); break;
      case Field::Filename: out.filename.reset(); break;
      case Field::Status: out.status.reset(); break;
      case Field::None: break;
    }
  }

  static void store(Field field, const Number& n, ProgressValues& out) {
    auto as_u = [&]() -> std::optional<std::uint64_t> {
      return n.is_unsigned ? std::optional<std::uint64_t>(n.u) : std::nullopt;
    };
    switch (field) {
      case Field::Downloaded: out.downloaded_bytes = as_u(); break;
      case Field::Total: out.total_bytes = as_u(); break;
      case Field::TotalEstimate: out.total_bytes_estimate = as_u(); break;
      case Field::Eta: out.eta = as_u(); break;
      case Field::Speed: out.speed = n.d; break;
      case Field::Percent: out.percent = n.d; break;
      case Field::Filename: out.filename.reset(); break;
      case Field::Status: out.status.reset(); break;
      case Field::None: break;
    }
  }

  // At "{". Only the top-level object (out != nullptr) picks values.
  bool object(ProgressValues* out) {
    if (++depth_ > 128) return false;
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view raw;
      bool escaped = false;
      std::string decoded;
      if (!string(raw, escaped, out ? &decoded : nullptr)) return false;
      Field field = Field::None;
      if (out) field = field_of(escaped ? std::string_view(decoded) : raw);
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      if (!value(field, field == Field::None ? nullptr : out)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      return false;
    }
  }

  bool array() {
    if (++depth_ > 128) return false;
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (!value(Field::None, nullptr)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      return false;
    }
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
};

// ---- Small text helpers ------------------------------------------------------------------------

// A fast check of UTF-8 validity (the common case: valid text, mostly ASCII).
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return false;
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += len;
  }
  return true;
}

// Length of a white-space character (Unicode White_Space) starting at s[i], 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
  if (c == 0xE2 && b(i + 1) == 0x80) {
    unsigned d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
  return 0;
}

// Length of a white-space character ending at s[end-1], 0 when there is none.
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

std::vector<std::string_view> first_words(std::string_view s, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size() && words.size() < count) {
    while (i < s.size()) {
      auto n = space_at(s, i);
      if (!n) break;
      i += n;
    }
    std::size_t start = i;
    while (i < s.size() && !space_at(s, i)) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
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
  auto words = first_words(line.substr(at + skip), 3);
  if (words.size() < 3 || words[1] != "of") return std::nullopt;
  auto n = parse_u32(words[0]);
  auto m = parse_u32(words[2]);
  if (!n || !m || *m == 0) return std::nullopt;
  return std::pair{*n, *m};
}

std::optional<std::string> path_after(std::string_view line, std::string_view marker) {
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto path = trim_quotes(trim_view(line.substr(at + marker.size())));
  if (path.empty()) return std::nullopt;
  return path;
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
  j["status"] = status;
  if (file_path) j["file_path"] = *file_path;
  if (playlist_index) j["playlist_index"] = *playlist_index;
  if (playlist_total) j["playlist_total"] = *playlist_total;
  if (file_count) j["file_count"] = *file_count;
  return j;
}

std::optional<ProgressValues> parse_progress_object(std::string_view text) {
  ProgressValues v;
  Reader r(text);
  if (!r.read_all(v)) return std::nullopt;
  return v;
}

std::string_view trim_view(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto n = space_at(s, start);
    if (!n) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    auto n = space_before(s, end);
    if (!n || end - n < start) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::string_view trim_quotes_view(std::string_view t) {
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return t;
}

std::string trim_quotes(std::string_view t) { return std::string(trim_quotes_view(t)); }

namespace {
// The file name's extension with its dot ("" when none); a dot that starts the name is no extension.
std::size_t extension_at(std::string_view path) {
  auto name_at = path.find_last_of("/\\");
  name_at = name_at == std::string_view::npos ? 0 : name_at + 1;
  auto dot = path.rfind('.');
  return dot == std::string_view::npos || dot <= name_at ? path.size() : dot;
}
}  // namespace

std::string with_temp_infix(std::string_view path) {
  auto at = extension_at(path);
  return std::string(path.substr(0, at)) + ".temp" + std::string(path.substr(at));
}

std::string with_extension(std::string_view path, std::string_view ext) {
  return std::string(path.substr(0, extension_at(path))) + "." + std::string(ext);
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

std::string lossy_utf8(std::string_view bytes) {
  return valid_utf8(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);
}

std::string decode_line(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  return lossy_utf8(bytes);
}

OutputLine parse_output_line(std::string_view line) {
  OutputLine out;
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
    out.work_path = path_after(line, kWorkPathMarker);
    if (auto at = line.find("[FINAL_PATH]"); at != std::string_view::npos) {
      auto path = trim_quotes(trim_view(line.substr(at + 12)));
      if (!path.empty()) out.final_path = std::move(path);
    }
    if (auto at = line.find("[PROGRESS]"); at != std::string_view::npos) {
      auto rest = line.substr(at + 10);
      auto next = rest.find("[PROGRESS]");
      auto body = trim_view(next == std::string_view::npos ? rest : rest.substr(0, next));
      if (!body.empty() && body.front() == '{') out.progress = parse_progress_object(body);
    }
    out.merging = line.find("[Merger]") != std::string_view::npos || line.find("[ExtractAudio]") != std::string_view::npos;
  }
  if (line.find("Downloading ") != std::string_view::npos) out.playlist = playlist_position(line);
  return out;
}

// ---- The fold ----------------------------------------------------------------------------------

AttemptFold::AttemptFold(std::string job_id, bool audio_only, std::string_view format_id)
    : job_id_(std::move(job_id)), audio_only_(audio_only) {
  expected_streams = (!audio_only && format_id.find('+') != std::string_view::npos) ? 2 : 1;
  initial_expected = expected_streams;
  last_progress.job_id = job_id_;
  last_progress.status = "downloading";
}

void AttemptFold::announce_destination(std::string_view path, FoldSink& sink) {
  if (!current_destination || *current_destination != path) {
    if (current_destination) {
      ++completed_streams;
      if (completed_streams >= expected_streams) expected_streams = completed_streams + 1;
    }
    current_destination = std::string(path);
    sink.record_destination(*current_destination);
    written_.push_back(*current_destination);
  }
  if (!file_path || *file_path != path) file_path = std::string(path);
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
  OutputLine parsed = parse_output_line(line);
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
      expected_streams = initial_expected;
    }
    playlist = parsed.playlist;
  }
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
    if (parsed.progress->filename && parsed.progress->status == "downloading") {
      auto name = trim_quotes_view(trim_view(*parsed.progress->filename));
      if (!name.empty()) announce_destination(name, sink);
    }
    sink.emit(downloading_event(*parsed.progress));
    return;
  }
  // 6. Merging.
  if (parsed.merging) {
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
