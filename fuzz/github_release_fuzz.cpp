// GitHub's latest-release JSON: any bytes give the release's tag and asset addresses or the
// reader's error, never a crash; an accepted release names the last asset of each wanted name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "updater/ytdlp_release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kx::updater::parse_github_release(text);
  if (!r) return 0;
  auto root = kx::json::Json::parse(text);
  if (root["tag_name"].get<std::string>() != r->tag) std::abort();
  std::optional<std::string> exe;
  for (const auto& a : root["assets"])
    if (a["name"] == kx::updater::kExeAsset) exe = a["browser_download_url"].get<std::string>();
  if (exe != r->exe_url) std::abort();
  return 0;
}
