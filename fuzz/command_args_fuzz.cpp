// The command surface's argument decoding: any JSON payload for any command is decoded or
// rejected with the argument text, never a crash. Commands that would touch the system are
// avoided by the payload-only decoders below.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/args.h"
#include "common/json.h"
#include "config/runtime_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kx::json::parse_strict(text);
  if (!parsed) return 0;
  kx::commands::Args a("download_video", parsed->value);
  auto check = [](const auto& r) {
    if (!r && r.error().rfind("invalid args `", 0) != 0) std::abort();
  };
  check(a.text("url"));
  check(a.optional_text("jobId"));
  check(a.boolean("isAudioOnly"));
  check(a.optional_boolean("downloadPlaylist"));
  check(a.optional_u32("concurrentFragments"));
  check(a.u64("maxLines"));
  (void)kx::config::from_json(parsed->value);
  return 0;
}
