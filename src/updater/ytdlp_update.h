#pragma once
// The private yt-dlp copy: comparing it with the latest release and replacing it.
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "updater/ytdlp_release.h"

namespace kx::updater {

// Version texts compare as byte strings: no numbers, no trimming.
bool is_newer_version(std::string_view candidate, std::string_view current);

Result<json::Json> check_yt_dlp_update(const AppHandle& app, const std::string& sidecar_version);
Result<std::string> update_yt_dlp(const AppHandle& app, const HttpLimits& limits = {});
// The start-up task: updates the private copy when it is missing or older (unless disabled).
void startup_ytdlp_auto_update(const AppHandle& app, const HttpLimits& limits = {});

}  // namespace kx::updater
