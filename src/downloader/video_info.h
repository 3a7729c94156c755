#pragma once
// Reading a link's metadata and quality options through yt-dlp.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace kx::downloader {

struct VideoInfoArgs {
  std::string url;
  std::optional<std::string> cookies_browser;
  std::optional<std::string> cookies_file;
  std::optional<std::string> proxy;
};

inline constexpr const char* kYoutubeExtractorArgs =
    "youtube:player_client=android_vr,web_embedded,tv_embedded,web_creator";

// A fetch's place in dispatch order, taken where the call is dispatched: of overlapping fetches
// the one with the higher number wins.
std::uint64_t take_fetch_number(const AppHandle& app);
// Replies the VideoInfo object. Without a number the call takes one when it begins. It answers
// "Запрос отменён" only when the application ended its yt-dlp (cancel_fetch_info, a newer fetch).
Result<json::Json> get_video_info(const AppHandle& app, const VideoInfoArgs& args,
                                  std::optional<std::uint64_t> number = std::nullopt);
// The number of the fetch dispatched last (0 before the first).
std::uint64_t last_fetch_number(const AppHandle& app);
// Kills the running metadata fetches, if any; replies null. It ends the fetches numbered up to
// `through`: the fetches dispatched before the cancel was, which it read at its own dispatch; a
// fetch dispatched after it runs on. Without a number: every fetch dispatched so far.
Result<void> cancel_fetch_info(const AppHandle& app, std::optional<std::uint64_t> through = std::nullopt);

// The pieces, exposed for tests and the benchmark.
// A quality preset for a maximum height: the selector, the label, ext "mp4", both flags, the height.
json::Json format_selector_for_height(std::uint32_t height, std::string_view label);
std::string video_selector(std::uint32_t height);
// One element of "formats", or nullopt when it has no text "format_id".
std::optional<json::Json> parse_raw_format(const json::Json& element);
json::Json collect_raw_formats(const json::Json& formats);
// The VideoInfo of a parsed yt-dlp object.
json::Json build_video_info(const json::Json& object);
// yt-dlp's answer (its standard output) as a VideoInfo, or the reader's error text. An answer of
// several documents, one a line (a link that holds several videos), gives the first one's.
// `stopped` is asked along the way; once it answers true the reading ends ("stopped").
Result<json::Json> video_info_from_output(std::string_view stdout_bytes, const std::function<bool()>& stopped = {});
// The cookies options both yt-dlp command lines share. The proxy is never on a command line: it
// goes to yt-dlp in an options file, and a cookies file as a copy (downloader/run_files.h).
void append_cookies(std::vector<std::string>& args, const std::optional<std::string>& cookies_file,
                    const std::optional<std::string>& cookies_browser);
// The metadata command line's options before the extractor arguments.
std::vector<std::string> metadata_base_args(const VideoInfoArgs& args);
// A whole attempt's command line: the base, the extractor arguments (attempt 2 and later, YouTube
// only), "--" so that a link beginning with "-" is never read as an option, and the link.
std::vector<std::string> metadata_args(const VideoInfoArgs& args, int attempt);

// Tests only: `hook` is called by get_video_info once its yt-dlp has answered, before the answer
// is read, so that a test can send a cancel in that phase. Empty in the product.
void set_answer_hook_for_tests(std::function<void()> hook);

}  // namespace kx::downloader
