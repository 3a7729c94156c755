/*
 * Decodes minisign public keys and checks minisign signatures over data held in memory. Both kinds
 * of input are whole minisign text files wrapped in one more base64 layer, so decoding happens
 * twice: first the file, then its single lines. Verification moves from form to cryptography:
 * layout, algorithm and key id first, then the signature over the data's digest, and last the one
 * over the trusted comment. Nothing but libsodium's own initialisation is kept between calls, and
 * both entry points see to that themselves.
 */
#include "app_updater/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace kx::app_updater {
namespace {

constexpr std::size_t kKeyIdBytes = 8;

// Decoded base64 is never longer than its text, so a buffer of the text's size is enough. Blanks
// and line ends are skipped. The decoder may stop early at a foreign character and still report
// success; comparing `end` with the end of the text turns that into a failure.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The views point into `text`, which must outlive them. Both LF and CRLF endings are removed, and
// a final line end adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

// sodium_init returns 0 the first time, 1 when it has already run and -1 on failure, so calling
// this before each operation is fine.
bool init_sodium() { return sodium_init() >= 0; }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// As minisign prints a key id: the little-endian number in upper-case hex, without leading zeros.
std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::uint64_t n = 0;
  // Goes from the last byte down, which leaves id[0] in the lowest place: bytes 01 02 followed by
  // six zeros give 0x201, printed as "201".
  for (std::size_t i = id.size(); i-- > 0;) n = (n << 8) | id[i];
  return fmt::format("{:X}", n);
}

Result<MinisignPublicKey> decode_public_key(std::string_view encoded) {
  if (!init_sodium()) return Err("libsodium could not be initialised");
  auto file = base64_decode(encoded);
  if (!file) return Err("invalid public key: not base64");
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return Err("invalid public key: not a minisign public key file");
  auto raw = base64_decode(lines[1]);
  // The key line holds 42 bytes: the two letters "Ed", 8 of key id and 32 of key. The exact size
  // test is what allows the fixed-offset copies below.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
    return Err("invalid public key: unreadable key line");
  MinisignPublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(k.key.data(), raw->data() + 2 + kKeyIdBytes, k.key.size());
  return k;
}

Result<void> verify_minisign(std::string_view data, std::string_view signature, const MinisignPublicKey& key) {
  if (!init_sodium()) return Err("libsodium could not be initialised");
  auto file = base64_decode(signature);
  if (!file) return Err("failed to decode the signature: not base64");
  auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return Err("failed to decode the signature: not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  // 74 bytes here: two letters for the algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return Err("failed to decode the signature: unreadable signature line");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return Err("failed to decode the signature: unreadable trusted comment signature");

  auto algorithm = sig->substr(0, 2);
  // The legacy form signs the file itself; only the prehashed form is accepted.
  if (algorithm == "Ed") return Err("legacy minisign signatures (not prehashed) are not accepted");
  if (algorithm != "ED") return Err("unsupported signature algorithm");
  std::array<unsigned char, kKeyIdBytes> id;
  std::memcpy(id.data(), sig->data() + 2, kKeyIdBytes);
  // Compared before any cryptography, so that a signature from another key is reported with both
  // ids and not as a damaged file.
  if (id != key.key_id)
    return Err(fmt::format("the signature was made with another key (key id {}, expected {})", key_id_text(id),
                           key_id_text(key.key_id)));
  std::string_view sig_bytes = std::string_view(*sig).substr(2 + kKeyIdBytes);

  unsigned char digest[crypto_generichash_BYTES_MAX];
  // The signed message is this 64-byte unkeyed digest, not the data; its length must stay at the
  // maximum, since another output length gives a different hash.
  crypto_generichash(digest, sizeof digest, bytes(data), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(bytes(sig_bytes), digest, sizeof digest, key.key.data()) != 0)
    return Err("invalid signature: the file does not match it");

  // The trusted comment is signed together with the signature itself.
  std::string signed_comment(sig_bytes);
  // The signed bytes are the 64 signature bytes followed by the comment without its "trusted
  // comment: " prefix. The line end is not part of them; lines_of has already removed it.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()) != 0)
    return Err("invalid signature: the trusted comment does not match it");
  return {};
}

}  // namespace kx::app_updater
