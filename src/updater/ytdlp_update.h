#pragma once
// The private yt-dlp copy: comparing it with the latest release and replacing it.
#include <string>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace kx::updater {

Result<json::Json> check_yt_dlp_update(const AppHandle& app, const std::string& sidecar_version);
Result<std::string> update_yt_dlp(const AppHandle& app);
// The start-up task: updates the private copy when it is missing or older (unless disabled).
void startup_ytdlp_auto_update(const AppHandle& app);

}  // namespace kx::updater
