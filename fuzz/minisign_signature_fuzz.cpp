// minisign signatures (a .minisig file in base64) checked against a fixed key and file: any bytes
// give a verdict, never a crash. Odd first byte: the rest is a .minisig file,
// base64-encoded here.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_updater/minisign.h"

namespace {

// The key that signed fuzz/corpus/minisign_signature/*: minisign's own output for "installer\n".
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzk2REZDRTdGOTYzNzA3MgpSV1J5Y0dQNTUveHRlVHVh"
    "OWpCbWh6ZzlzS0djdktDK2l4cld6ZHBuQUNPSWFDV0F5UHRBZDB0ZAo=";
constexpr std::string_view kData = "installer\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = kx::app_updater::decode_public_key(kPublicKey);
  if (!key) std::abort();
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string input(rest);
  if (data[0] & 1) {
    input.assign(sodium_base64_ENCODED_LEN(rest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(input.data(), input.size(), reinterpret_cast<const unsigned char*>(rest.data()), rest.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    input.resize(input.size() - 1);
  }
  (void)kx::app_updater::verify_minisign(kData, input, *key);
  return 0;
}
