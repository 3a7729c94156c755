/*
 * Creates Ed25519 key pairs and writes the public-key and signature texts that go with them. The
 * constructor draws the pair and a random key id; public_file publishes both, and the two minisig
 * methods go through sign, which differs between them only in the id it is told to claim. A
 * signature therefore verifies only against the public text of the same object.
 */
#include "support/minisign_keys.h"

#include <fmt/format.h>
#include <sodium.h>

#include <stdexcept>

namespace kx::test {

std::string base64(std::string_view bytes) {
  // The size includes the terminating zero that libsodium writes: 3 bytes need 5 places, of which
  // 4 are kept.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

SigningKey::SigningKey() {
  // A repeated call returns 1, which is fine; only a negative result means failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  crypto_sign_keypair(pk_.data(), sk_.data());
  randombytes_buf(id_.data(), id_.size());
}

std::string SigningKey::public_file() const {
  // The packed key is 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
  std::string id_text;
  // The id is shown as a little-endian number, last byte first: bytes 01 02 .. 08 read
  // 0807060504030201.
  for (std::size_t i = id_.size(); i-- > 0;) id_text += fmt::format("{:02X}", id_[i]);
  return "untrusted comment: minisign public key " + id_text + "\n" + base64(raw) + "\n";
}

std::string SigningKey::minisig(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  return sign(data, trusted_comment, legacy, id_);
}

// Still signs with this object's secret key, so only the id in the signature line is foreign.
std::string SigningKey::minisig_with_id(std::string_view data, const std::array<unsigned char, 8>& id) const {
  return sign(data, "timestamp:1700000000\tfile:setup", false, id);
}

std::string SigningKey::sign(std::string_view data, std::string_view trusted_comment, bool legacy,
                             const std::array<unsigned char, 8>& id) const {
  std::string signed_part;
  if (legacy) {
    signed_part = std::string(data);
  } else {
    // The modern form signs the 64-byte BLAKE2b hash of the data, without a key.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    signed_part.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                       sk_.data());
  // The case of the second letter tells a verifier which form it has: "Ed" for the data itself,
  // "ED" for its hash.
  std::string line = legacy ? "Ed" : "ED";
  line.append(reinterpret_cast<const char*>(id.data()), id.size());
  line.append(reinterpret_cast<const char*>(sig), sizeof sig);
  // The second signature covers the first one plus the trusted comment without its label, so
  // neither can be exchanged alone.
  std::string global_msg(reinterpret_cast<const char*>(sig), sizeof sig);
  global_msg += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       sk_.data());
  return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) +
         "\n";
}

}  // namespace kx::test
