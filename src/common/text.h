#pragma once
// Text rules shared by every subsystem: Unicode white-space trimming, lossy UTF-8 decoding and
// byte-size labels.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::text {

// Removes characters of the Unicode White_Space set from both ends of UTF-8 text.
std::string trim(std::string_view s);
std::string_view trim_view(std::string_view s);
// The runs of characters between runs of Unicode white space (an invalid byte counts as text).
std::vector<std::string> split_white_space(std::string_view s);
// True when the text is empty after trimming.
bool is_blank(std::string_view s);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view s);
// Decodes bytes as UTF-8, every invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// At most `max_bytes` bytes of the text: a longer one is cut at a character boundary and ends with
// "…" (within the bound). What a tool or the network brings is shown or logged only this way.
std::string cut(std::string_view s, std::size_t max_bytes);
// The most an error text in a reply, an event or a notification holds: far above any real one.
inline constexpr std::size_t kMaxErrorText = 8192;
// "0 B", "1.2 KiB", "117.7 MiB", "1.00 GiB": steps of 1024, ties to the even digit, no carry.
std::string format_bytes(std::uint64_t n);

}  // namespace kx::text
