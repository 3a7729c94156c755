#pragma once
// The latest yt-dlp release on GitHub, and its download, SHA-256 check and installation into the
// folder bin of the data folder.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"
#include "net/http.h"

namespace kx::updater {

// The release asset built for this system, and the name it is installed under in bin.
#ifdef _WIN32
inline constexpr std::string_view kExeAsset = "yt-dlp.exe";
#else
inline constexpr std::string_view kExeAsset = "yt-dlp_linux";
#endif
inline constexpr std::string_view kSumsAsset = "SHA2-256SUMS";

struct LatestYtDlpRelease {
  std::string tag;
  std::string exe_url;
  std::optional<std::string> sums_url;
};

// Time and size limits of the two clients; tests shorten them.
struct HttpLimits {
  // Release JSON and SHA2-256SUMS: a few kilobytes in practice.
  net::Limits api{.connect = {}, .total = std::chrono::seconds(30), .read = {}, .max_body = net::kDocumentBodyLimit};
  // The executable.
  net::Limits download = net::kProgramDownloadLimits;
};

// What the latest-release JSON says about this system's two assets (a later asset of the same
// name wins), or the reader's description of the fault.
struct ParsedRelease {
  std::string tag;
  std::optional<std::string> exe_url;
  std::optional<std::string> sums_url;
};
Result<ParsedRelease> parse_github_release(std::string_view body);

Result<net::Client> build_updater_http_client(const AppHandle& app, const HttpLimits& limits = {});
Result<LatestYtDlpRelease> fetch_latest_ytdlp_release(const AppHandle& app, const HttpLimits& limits = {});
// Downloads, verifies and puts the release in place; the old copy stays unless the check passed.
Result<void> install_ytdlp_release(const AppHandle& app, const LatestYtDlpRelease& release,
                                   const HttpLimits& limits = {});

// The expected sum of the executable asset; none when the release publishes no usable one.
Result<std::optional<std::string>> fetch_expected_sha256(const AppHandle& app, const std::optional<std::string>& sums_url,
                                                         const HttpLimits& limits = {});
Result<std::string> sha256_file(const std::filesystem::path& path);
// The sum on the line naming `asset` (default: this system's executable asset), lower-cased.
std::optional<std::string> parse_sha256sums(std::string_view text, std::string_view asset = kExeAsset);

}  // namespace kx::updater
