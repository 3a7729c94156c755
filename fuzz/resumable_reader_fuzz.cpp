// resumable.json's reader: any bytes give the jobs or an error, never a crash; jobs written back
// to the file's form read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resumable/resumable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto jobs = kx::resumable::parse(text);
  if (!jobs) return 0;
  auto again = kx::resumable::parse(kx::resumable::serialize(*jobs));
  if (!again || *again != *jobs) std::abort();
  return 0;
}
