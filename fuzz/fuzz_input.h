#pragma once
// The first byte's low bit chooses whether the rest of the input is used raw or as its base64
// text, so the fuzzer reaches both the decoding and the parsing behind it.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline std::string raw_or_base64(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!(data[0] & 1)) return std::string(rest);
  std::string out(sodium_base64_ENCODED_LEN(rest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(rest.data()), rest.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
