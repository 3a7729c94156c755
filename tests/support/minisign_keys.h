#pragma once
// minisign key pairs and signatures made with libsodium, for the updater's tests, in the file
// formats of the minisign tool.
#include <array>
#include <string>
#include <string_view>

namespace kx::test {

std::string base64(std::string_view bytes);

class SigningKey {
 public:
  SigningKey();  // a fresh random pair
  // The text of the public-key file, and that text in base64 (the form the updater is given).
  std::string public_file() const;
  std::string public_setting() const { return base64(public_file()); }
  // The text of a .minisig file for `data`; `legacy` signs the data itself ("Ed").
  std::string minisig(std::string_view data, std::string_view trusted_comment = "timestamp:1700000000\tfile:setup",
                      bool legacy = false) const;
  // The same, claiming another key's id.
  std::string minisig_with_id(std::string_view data, const std::array<unsigned char, 8>& id) const;
  const std::array<unsigned char, 8>& id() const { return id_; }

 private:
  std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy,
                   const std::array<unsigned char, 8>& id) const;
  std::array<unsigned char, 8> id_;
  std::array<unsigned char, 32> pk_;
  std::array<unsigned char, 64> sk_;
};

}  // namespace kx::test
