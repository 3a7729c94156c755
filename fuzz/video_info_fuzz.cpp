// yt-dlp's metadata answer turned into a VideoInfo: any bytes give a reply or the reader's error,
// never a crash; a reply always carries the five presets and can be written back as JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloader/video_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = kx::downloader::video_info_from_output(text);
  if (!info) return 0;
  const auto& v = *info;
  if (!v.is_object() || v.size() != 8) std::abort();
  if (!v["formats"].is_array() || v["formats"].size() != 5) std::abort();
  if (!v["raw_formats"].is_array() || !v["title"].is_string()) std::abort();
  for (const auto& f : v["raw_formats"])
    if (!f["format_id"].is_string()) std::abort();
  (void)v.dump();  // throws on text that is not UTF-8
  return 0;
}
