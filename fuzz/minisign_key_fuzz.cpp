// minisign public keys as the updater is given them (a key file in base64): any bytes give a key
// or an error, never a crash. Odd first byte: the rest is a key file, base64-encoded here, so the
// file's own structure is reached as well as the outer encoding.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string input(rest);
  if (data[0] & 1) {
    input.assign(sodium_base64_ENCODED_LEN(rest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(input.data(), input.size(), reinterpret_cast<const unsigned char*>(rest.data()), rest.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    input.resize(input.size() - 1);
  }
  (void)kx::app_updater::decode_public_key(input);
  return 0;
}
