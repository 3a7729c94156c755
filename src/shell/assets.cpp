/*
 * Finds a packed page file by key in a constant table and decompresses it into a string, and
 * gathers an HTML file's policy hashes from the same table.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace kx::shell {

std::optional<std::string> brotli_unpack(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* in = data;
  std::size_t avail_in = size;
  char buf[64 * 1024];
  for (;;) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    std::size_t avail_out = sizeof buf;
    auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &in, &avail_out, &next_out, nullptr);
    // avail_out is now the unused room: if the decoder wrote 1000 bytes, 64536 remain and 1000 are
    // appended.
    out.append(buf, sizeof buf - avail_out);
    // Bytes left over after the stream's end fail the unpack too, so size must match the stream
    // exactly.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the stream ended early
  }
}

std::optional<std::string> Assets::get(std::string_view key) const {
  for (const auto& f : table_->files)
    if (f.key == key) return brotli_unpack(f.data, f.size);
  return std::nullopt;
}

std::vector<std::string> Assets::policy_hashes(std::string_view html_key) const {
  std::vector<std::string> out(table_->global_hashes.begin(), table_->global_hashes.end());
  // A key with no entry here adds nothing, leaving the global hashes alone.
  for (const auto& h : table_->html_hashes)
    if (h.key == html_key) out.insert(out.end(), h.hashes.begin(), h.hashes.end());
  return out;
}

}  // namespace kx::shell
