#pragma once
// Our application updater: a signed release manifest fetched over HTTPS, the installer downloaded
// into memory and checked against its minisign signature, then started in passive mode.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_updater/minisign.h"
#include "common/result.h"
#include "net/http.h"

namespace kx::app_updater {

// The manifest's platforms key for this build.
#if defined(_WIN32)
inline constexpr std::string_view kTarget = "windows-x86_64";
#else
inline constexpr std::string_view kTarget = "linux-x86_64";
#endif
// The installer's argument for an unattended install that shows only its progress.
#if defined(_WIN32)
inline constexpr std::string_view kPassiveArg = "/passive";
#else
inline constexpr std::string_view kPassiveArg = "--passive";
#endif
// The updater names itself, not the application, in its requests.
inline constexpr std::string_view kUpdaterUserAgent = "kx-updater/1.0.0";

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string current_version;
  std::string extra_ca_file;
  std::string target = std::string(kTarget);
  net::Limits manifest_limits{
      .connect = std::chrono::seconds(15), .total = std::chrono::seconds(30), .read = {}, .max_body = net::kDocumentBodyLimit};
  // The installer is held in memory until its signature is checked: its size is bounded.
  net::Limits download_limits = net::kProgramDownloadLimits;
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of a .minisig file
};

// How the install leaves the process; tests replace both.
struct InstallHooks {
  std::function<Result<void>(const std::filesystem::path& program, const std::vector<std::string>& args)> start;
  std::function<void(int code)> exit;
};
InstallHooks system_install_hooks();

class Updater {
 public:
  static Result<Updater> build(UpdaterSettings settings);

  // The release the manifest offers when it is newer than the current version; none otherwise.
  Result<std::optional<Release>> check() const;

  // The installer body, verified. `on_chunk` gets each piece's length and the announced total.
  using OnChunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
  Result<std::string> download(const Release& release, const OnChunk& on_chunk, const std::function<void()>& on_done) const;

  // Writes the installer to a private folder, starts it and ends the process with code 0.
  // Returns only on failure (or when the hooks do not end the process).
  Result<void> install(const Release& release, const std::string& body, const InstallHooks& hooks) const;

 private:
  Updater(UpdaterSettings s, MinisignPublicKey k) : settings_(std::move(s)), key_(k) {}
  UpdaterSettings settings_;
  MinisignPublicKey key_;
};

// Parses a manifest; none when its version is not newer than `current`.
Result<std::optional<Release>> parse_manifest(std::string_view text, std::string_view current, std::string_view target);

}  // namespace kx::app_updater
