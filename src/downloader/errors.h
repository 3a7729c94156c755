#pragma once
// yt-dlp's English failures turned into Russian messages, and the two tests that decide whether a
// failed run is worth a second attempt with other YouTube player clients.
#include <optional>
#include <string>
#include <string_view>

namespace kx::downloader {

// The user's message for an error text: that this yt-dlp is too old when it refused one of our
// options, one of seven fixed messages, else "yt-dlp ошибка: " and the first "ERROR:" line (or the
// whole text), trimmed.
std::string classify_yt_dlp_error(std::string_view text);
// Whether a failure is worth one more run with alternative player clients.
bool is_retriable_error(std::string_view text);
// Whether the link names YouTube (main or short domain followed by "/", anywhere in it).
bool is_youtube_url(std::string_view link);
// The first line that starts, after leading white space, with "ERROR:"; returned unchanged.
std::optional<std::string> find_error_line(std::string_view text);

// Lower case for substring tests against ASCII patterns: ASCII letters are lowered, and so are the
// two non-ASCII characters whose Unicode lower case holds ASCII letters (U+212A KELVIN SIGN -> "k",
// U+0130 -> "i" + U+0307); every other character is kept, which cannot change an ASCII match.
std::string ascii_match_lower(std::string_view text);

}  // namespace kx::downloader
