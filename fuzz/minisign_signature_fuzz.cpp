// minisign signatures (a .minisig file in base64) checked against a fixed key and file: any bytes
// give a verdict, never a crash. Odd first byte: the rest is a .minisig file,
// base64-encoded here.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_updater/minisign.h"
#include "fuzz_input.h"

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
  auto input = raw_or_base64(data, size);
  (void)kx::app_updater::verify_minisign(kData, input, *key);
  return 0;
}
