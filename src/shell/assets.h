#pragma once
// The page compiled into the program: a constant table of Brotli-packed files plus the policy
// hashes the build computed for them. Nothing is cached; every get() unpacks anew.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kx::shell {

struct AssetFile {
  std::string_view key;  // "/index.html", "/assets/index-XXXX.js"
  const unsigned char* data;  // Brotli stream as stored
  std::size_t size;
};

struct HtmlHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetFile> files;              // in stored order
  std::span<const std::string_view> global_hashes;  // hold for every HTML file
  std::span<const HtmlHashes> html_hashes;       // per HTML file
};

class Assets {
 public:
  explicit Assets(const AssetTable& table) : table_(&table) {}

  // Unpacked bytes, or none when the key is missing or its stored bytes do not unpack.
  std::optional<std::string> get(std::string_view key) const;
  std::span<const AssetFile> iterate() const { return table_->files; }
  // The global hashes, then those listed for this HTML file.
  std::vector<std::string> policy_hashes(std::string_view html_key) const;

 private:
  const AssetTable* table_;
};

// Unpacks a whole Brotli stream; none when it is corrupt or truncated.
std::optional<std::string> brotli_unpack(const unsigned char* data, std::size_t size);

// The page built into this executable.
const AssetTable& page_assets();

}  // namespace kx::shell
