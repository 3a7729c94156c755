#pragma once
// minisign signatures checked with libsodium: only the prehashed "ED" form (Ed25519 over the
// BLAKE2b-512 of the file), the key id must match, and the trusted comment must carry a valid
// global signature.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kx::app_updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id;
  std::array<unsigned char, 32> key;
};

// `encoded`: the text of a minisign public-key file, encoded once more as base64.
Result<MinisignPublicKey> decode_public_key(std::string_view encoded);
// `signature`: the text of a .minisig file, encoded once more as base64.
Result<void> verify_minisign(std::string_view data, std::string_view signature, const MinisignPublicKey& key);

// A key id as minisign prints it: the little-endian number in upper-case hexadecimal.
std::string key_id_text(const std::array<unsigned char, 8>& id);

}  // namespace kx::app_updater
