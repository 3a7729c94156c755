// minisign public keys as the updater is given them (a key file in base64): any bytes give a key
// or an error, never a crash. Odd first byte: the rest is a key file, base64-encoded here, so the
// file's own structure is reached as well as the outer encoding.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_updater/minisign.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto input = raw_or_base64(data, size);
  (void)kx::app_updater::decode_public_key(input);
  return 0;
}
