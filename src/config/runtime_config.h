#pragma once
// The backend settings record and its file config.json in the data folder.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "common/result.h"

namespace kx::config {

struct RuntimeConfig {
  std::string custom_yt_dlp_path;
  std::string custom_ffmpeg_path;
  bool disable_auto_update = false;
  bool operator==(const RuntimeConfig&) const = default;
};

// Decodes a parsed value (object or array form). Errors name "struct RuntimeConfig".
Result<RuntimeConfig> from_json(const nlohmann::ordered_json& v);
// Decodes config.json's text: strict JSON, a known key given twice is an error.
Result<RuntimeConfig> parse(std::string_view text);
// The file's exact bytes: two-space indent, keys in field order, no final line feed.
std::string serialize(const RuntimeConfig& c);
// The compact reply object.
nlohmann::ordered_json to_json(const RuntimeConfig& c);

Result<std::filesystem::path> config_path(const AppHandle& app);
// Reads config.json anew; every failure gives the default record (logged unless the file is missing).
RuntimeConfig load_runtime_config(const AppHandle& app);
// The trimmed user-chosen tool path when it names a regular file.
std::optional<std::filesystem::path> configured_yt_dlp(const RuntimeConfig& c);
std::optional<std::filesystem::path> configured_ffmpeg(const RuntimeConfig& c);

// Commands.
nlohmann::ordered_json get_runtime_config(const AppHandle& app);
Result<void> set_runtime_config(const AppHandle& app, const RuntimeConfig& c);

}  // namespace kx::config
