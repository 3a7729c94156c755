/*
 * Reads typed values out of a command's JSON payload and words each failure for the page. The
 * public readers look the key up with find and pass the result to one of two templates, required
 * or optional, which differ in how they treat a missing key or a null. Both leave the type check
 * to decode and wrap its reason with the key and the command name. Args refers to the payload
 * without copying it, so the payload must outlive it.
 */
#include "commands/args.h"

#include <fmt/format.h>

namespace kx::commands {
namespace {

// Reads one present value; `expected` names the type in the reader's words.
template <class T>
Result<T> decode(const json::Json& v);

template <>
Result<std::string> decode<std::string>(const json::Json& v) {
  if (!v.is_string()) return Err(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}
template <>
Result<bool> decode<bool>(const json::Json& v) {
  if (!v.is_boolean()) return Err(json::invalid_type(v, "a boolean"));
  return v.get<bool>();
}
// Takes integers only: for u32, 4294967295 passes, while 4294967296 and -1 are invalid values and
// 3.0 is an invalid type.
template <class U>
Result<U> decode_unsigned(const json::Json& v, std::string_view name) {
  // The unsigned case comes first because is_number_integer is true for unsigned values as well,
  // and reading a very large one as int64 would change it.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) return Err(json::invalid_value(v, name));
    return static_cast<U>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return Err(json::invalid_value(v, name));
    // The value is known not to be negative here, so the cast to unsigned keeps it and the
    // comparison is between unsigned numbers.
    if (static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max()) return Err(json::invalid_value(v, name));
    return static_cast<U>(n);
  }
  return Err(json::invalid_type(v, name));
}
template <>
Result<std::uint32_t> decode<std::uint32_t>(const json::Json& v) {
  return decode_unsigned<std::uint32_t>(v, "u32");
}
template <>
Result<std::uint64_t> decode<std::uint64_t>(const json::Json& v) {
  return decode_unsigned<std::uint64_t>(v, "u64");
}

}  // namespace

// A payload that is not an object counts as having no keys, so a required reader reports its key
// as missing. The pointer leads into the payload and is valid only while that is alive and
// unchanged.
const json::Json* Args::find(std::string_view key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(std::string(key));
  return it == payload_.end() ? nullptr : &*it;
}

std::string Args::error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Only an absent key is missing here. A null is present, goes on to decode and fails there as a
// wrong type.
template <class T>
static Result<T> required(const Args& a, const json::Json* v, std::string_view key, std::string_view command) {
  if (!v) return Err(a.error(key, fmt::format("command {} missing required key {}", command, key)));
  auto r = decode<T>(*v);
  if (!r) return Err(a.error(key, r.error()));
  return r;
}

// An absent key and a null both give an empty optional, but a value of the wrong type is still an
// error and is not treated as absent.
template <class T>
static Result<std::optional<T>> optional(const Args& a, const json::Json* v, std::string_view key) {
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = decode<T>(*v);
  if (!r) return Err(a.error(key, r.error()));
  return std::optional<T>(std::move(*r));
}

Result<std::string> Args::text(std::string_view key) const { return required<std::string>(*this, find(key), key, command_); }
Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  return optional<std::string>(*this, find(key), key);
}
Result<bool> Args::boolean(std::string_view key) const { return required<bool>(*this, find(key), key, command_); }
Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const { return optional<bool>(*this, find(key), key); }
Result<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
  return optional<std::uint32_t>(*this, find(key), key);
}
Result<std::uint64_t> Args::u64(std::string_view key) const { return required<std::uint64_t>(*this, find(key), key, command_); }

// Returns a copy, with no check of its type; a null that is present is handed over as it stands.
Result<json::Json> Args::value(std::string_view key) const {
  auto* v = find(key);
  if (!v) return Err(error(key, fmt::format("command {} missing required key {}", command_, key)));
  return *v;
}

}  // namespace kx::commands
