#include "downloader/download.h"

namespace kx::downloader {

Result<std::string> download_video(const AppHandle&, const DownloadArgs&) { return Err("not implemented: download_video"); }
void cancel_download(const AppHandle&) {}
void pause_download(const AppHandle&) {}

}  // namespace kx::downloader
