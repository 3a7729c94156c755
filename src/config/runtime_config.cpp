/*
 * Turns the settings record into JSON and back, and keeps it in config.json in the app's data
 * folder. Loading goes from the file's bytes through a UTF-8 check, parse and from_json, and falls
 * back to a default record when a step fails. Saving serializes the record to a temporary file,
 * then puts that in place of config.json under a process-wide lock. No record is cached here, so
 * each load reads the file again. Tool paths are stored as given, and are trimmed and checked on
 * disk only when configured_yt_dlp or configured_ffmpeg asks for them.
 */
#include "config/runtime_config.h"

#include <fmt/format.h>

#include <mutex>

#include "app/logger.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/fs.h"

namespace kx::config {
namespace {

constexpr const char* kRecord = "struct RuntimeConfig";
// The order is part of the format: set_field picks the member by this index, and the array form in
// from_json uses the same positions. A new field needs matching changes in set_field, the loop
// bound and length check of from_json, the duplicate check in parse, serialize and to_json.
constexpr const char* kFields[] = {"custom_yt_dlp_path", "custom_ffmpeg_path", "disable_auto_update"};

// No conversion is tried: a number or null is an error, not an empty string.
Result<std::string> text_field(const nlohmann::ordered_json& v) {
  if (!v.is_string()) return Err(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}
Result<bool> bool_field(const nlohmann::ordered_json& v) {
  if (!v.is_boolean()) return Err(json::invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Sets field i of the record from a value.
Result<void> set_field(RuntimeConfig& c, std::size_t i, const nlohmann::ordered_json& v) {
  // Indexes 0 and 1 are the two string paths; the remaining one, 2, is the boolean.
  if (i < 2) {
    auto t = text_field(v);
    if (!t) return Err(t.error());
    (i == 0 ? c.custom_yt_dlp_path : c.custom_ffmpeg_path) = std::move(*t);
  } else {
    auto b = bool_field(v);
    if (!b) return Err(b.error());
    c.disable_auto_update = *b;
  }
  return {};
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) out += fmt::format("\\u{:04x}", ch);
        else out += static_cast<char>(ch);
    }
  }
  out += '"';
}

std::optional<std::filesystem::path> configured_tool(const std::string& raw, std::string_view field) {
  auto p = text::trim(raw);
  // A blank setting means no custom tool was chosen, so it gives nullopt without a warning.
  if (p.empty()) return std::nullopt;
  auto path = fs::path_from(p);
  if (fs::is_executable_file(path)) return path;
  // A file that cannot be started is no tool: it would only fail with "Permission denied".
  if (fs::is_regular_file(path)) log::warn(log::kConfig, "{} задан, но файл не исполняемый: {}", field, p);
  else log::warn(log::kConfig, "{} задан, но файла нет: {}", field, p);
  return std::nullopt;
}

// Saves within the process take turns: they share the one temporary name, and two overlapping
// saves must never rename each other's half-written file into place.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<RuntimeConfig> from_json(const nlohmann::ordered_json& v) {
  RuntimeConfig c;
  if (v.is_object()) {
    for (std::size_t i = 0; i < 3; ++i) {
      auto it = v.find(kFields[i]);
      // A missing key keeps its default, and keys outside kFields are never looked at, so they
      // cause no error.
      if (it == v.end()) continue;
      if (auto r = set_field(c, i, *it); !r) return Err(r.error());
    }
    return c;
  }
  if (v.is_array()) {
    // A shorter array fills the leading fields only: one element sets custom_yt_dlp_path and
    // leaves the other two at their defaults, while four elements are refused.
    if (v.size() > 3) return Err(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto r = set_field(c, i, v[i]); !r) return Err(r.error());
    return c;
  }
  return Err(json::invalid_type(v, kRecord));
}

Result<RuntimeConfig> parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return Err(parsed.error());
  // This needs the whole parse result, because from_json receives only the value and looks each
  // key up once.
  if (auto dup = json::duplicate_error(*parsed, "", {kFields[0], kFields[1], kFields[2]}); !dup.empty())
    return Err(dup);
  return from_json(parsed->value);
}

std::string serialize(const RuntimeConfig& c) {
  std::string out = "{\n  \"custom_yt_dlp_path\": ";
  append_string(out, c.custom_yt_dlp_path);
  out += ",\n  \"custom_ffmpeg_path\": ";
  append_string(out, c.custom_ffmpeg_path);
  out += ",\n  \"disable_auto_update\": ";
  out += c.disable_auto_update ? "true" : "false";
  out += "\n}";
  return out;
}

nlohmann::ordered_json to_json(const RuntimeConfig& c) {
  nlohmann::ordered_json j;
  j["custom_yt_dlp_path"] = c.custom_yt_dlp_path;
  j["custom_ffmpeg_path"] = c.custom_ffmpeg_path;
  j["disable_auto_update"] = c.disable_auto_update;
  return j;
}

Result<std::filesystem::path> config_path(const AppHandle& app) {
  auto dir = app.own_data_dir();
  if (!dir) return Err(dir.error());
  return *dir / "config.json";
}

RuntimeConfig load_runtime_config(const AppHandle& app) {
  auto path = config_path(app);
  if (!path) {
    log::warn(log::kConfig, "config load: {}", path.error());
    return {};
  }
  std::error_code ec;
  auto data = fs::read_own_file(*path, &ec);
  if (!data) {
    // A missing file is the normal state before the first save, so it gives the defaults silently.
    if (!fs::is_not_found(ec)) log::warn(log::kConfig, "config load read: {}", data.error());
    return {};
  }
  if (!text::is_valid_utf8(*data)) {
    log::warn(log::kConfig, "config load read: stream did not contain valid UTF-8");
    return {};
  }
  auto c = parse(*data);
  if (!c) {
    log::warn(log::kConfig, "config load parse: {} — использую default", c.error());
    return {};
  }
  return *c;
}

std::optional<std::filesystem::path> configured_yt_dlp(const RuntimeConfig& c) {
  return configured_tool(c.custom_yt_dlp_path, "custom_yt_dlp_path");
}
std::optional<std::filesystem::path> configured_ffmpeg(const RuntimeConfig& c) {
  return configured_tool(c.custom_ffmpeg_path, "custom_ffmpeg_path");
}

nlohmann::ordered_json get_runtime_config(const AppHandle& app) { return to_json(load_runtime_config(app)); }

Result<void> set_runtime_config(const AppHandle& app, const RuntimeConfig& c) {
  log::info(log::kConfig, "set_runtime_config: yt_dlp_custom={} ffmpeg_custom={} disable_auto_update={}",
            c.custom_yt_dlp_path.empty() ? "—" : "set", c.custom_ffmpeg_path.empty() ? "—" : "set",
            c.disable_auto_update);
  auto path = config_path(app);
  if (!path) return Err(path.error());
  auto tmp = *path;
  // Replaces ".json" as a whole, giving config.json.tmp in the same folder as the target.
  tmp.replace_extension("json.tmp");
  std::lock_guard lock(save_mutex());
  auto bytes = serialize(c);
  // A failed write returns before the replace step, so the existing config.json keeps its earlier
  // contents.
  if (auto w = fs::write_file(tmp, bytes); !w)
    return Err(fmt::format("Запись {}: {}", fs::path_text(tmp), w.error()));
  if (auto r = fs::replace_file(tmp, *path); !r)
    return Err(fmt::format("Переименование {}: {}", fs::path_text(*path), r.error()));
  return {};
}

}  // namespace kx::config
