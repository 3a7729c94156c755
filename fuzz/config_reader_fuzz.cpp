// config.json's reader: any bytes give a record or an error, never a crash; a record read back
// from its own file bytes is the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/runtime_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = kx::config::parse(text);
  if (c) {
    auto again = kx::config::parse(kx::config::serialize(*c));
    if (!again || !(*again == *c)) std::abort();
  }
  return 0;
}
