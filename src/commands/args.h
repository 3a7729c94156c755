#pragma once
// Decoding a command's named arguments from the page's JSON object, with the texts the page sees:
// "invalid args `key` for command `name`: <reason>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace kx::commands {

class Args {
 public:
  Args(std::string_view command, const json::Json& payload) : command_(command), payload_(payload) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  // The raw value of a required key (records decoded by their own module).
  Result<json::Json> value(std::string_view key) const;

  std::string error(std::string_view key, std::string_view reason) const;

 private:
  const json::Json* find(std::string_view key) const;

  std::string command_;
  const json::Json& payload_;
};

}  // namespace kx::commands
