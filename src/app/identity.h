#pragma once
// The application's identity, fixed at build time.
#include <string_view>

namespace kx::identity {

inline constexpr std::string_view kProductName = "Лумок - качает видео";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.korvex.app";
inline constexpr std::string_view kUserAgent = "korvex/0.1.0";
inline constexpr std::string_view kStartLine = "Korvex v0.1.0 запущен";

}  // namespace kx::identity
