#include "updater/ytdlp_update.h"

namespace kx::updater {

Result<json::Json> check_yt_dlp_update(const AppHandle&, const std::string&) { return Err("not implemented: check_yt_dlp_update"); }
Result<std::string> update_yt_dlp(const AppHandle&) { return Err("not implemented: update_yt_dlp"); }
void startup_ytdlp_auto_update(const AppHandle&) {}

}  // namespace kx::updater
