// SHA2-256SUMS: any text gives a sum or none, never a crash; a sum is always 64 lower-case digits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/ytdlp_release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sum = kx::updater::parse_sha256sums(text);
  if (!sum) return 0;
  if (sum->size() != 64) std::abort();
  for (char c : *sum)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  return 0;
}
