#include "downloader/video_info.h"

namespace kx::downloader {

Result<json::Json> get_video_info(const AppHandle&, const VideoInfoArgs&) { return Err("not implemented: get_video_info"); }
Result<void> cancel_fetch_info(const AppHandle&) { return Err("not implemented: cancel_fetch_info"); }

}  // namespace kx::downloader
