// The application's release manifest: any bytes give a release, none or an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app_updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = kx::app_updater::parse_manifest(text, "0.1.0", kx::app_updater::kTarget);
  if (r && *r && (*r)->version.empty()) std::abort();
  return 0;
}
