#pragma once
// Strict JSON reading: the whole text is one value (nothing but white space around it, no
// byte-order mark), and every key that occurs twice in an object is reported with its position
// (the value read keeps the last one).
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace kx::json {

using Json = nlohmann::ordered_json;

struct DuplicateKey {
  std::size_t object = 0;  // the object holding the key: a place in Parsed::places
  std::string key;
  std::size_t line = 0;
  std::size_t column = 0;
};

// A value that holds a duplicate, or one of its ancestors: its parent's place and its reference
// token there (escaped). Only these values get a place, each once, so the places of a text with
// duplicates deep inside grow with the text, not with its depth times its duplicates.
struct Place {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t parent = kNone;  // kNone for the outermost value, which is place 0
  std::string token;
};

// Its implicit move cannot throw: clang-tidy sees a throw inside nlohmann's noexcept move, on a path
// that a moved value never takes.
struct Parsed {  // NOLINT(bugprone-exception-escape)
  Json value;
  std::vector<DuplicateKey> duplicates;
  std::vector<Place> places;
  // The place of each (parent, token); the places of duplicates' objects with their duplicates.
  std::map<std::pair<std::size_t, std::string>, std::size_t> children;
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_object;

  // The JSON pointer of a place ("" for the outermost value).
  std::string pointer(std::size_t place) const;
  // The place of the value at a JSON pointer, when it has one.
  std::optional<std::size_t> place_of(std::string_view pointer) const;
};

// Errors read "<what> at line L column C". `max_depth`, when not 0, bounds the nesting of arrays and
// objects (the outermost value counts 1). `stopped`, when given, is asked every thousand or so
// tokens; once it answers true the reading ends with the error "stopped".
Result<Parsed> parse_strict(std::string_view text, std::size_t max_depth = 0,
                            const std::function<bool()>& stopped = {});

// The first duplicate of one of `keys` directly in the object at `object`, as an error text
// "duplicate field `k` at line L column C"; empty when there is none.
std::string duplicate_error(const Parsed& parsed, const std::string& object, std::initializer_list<std::string_view> keys);
// The same for the first duplicate of any key in that object.
std::string first_duplicate_error(const Parsed& parsed, const std::string& object);

// A text member that must be present once in the object at `pointer`: "missing field `k`",
// "duplicate field `k` at ...", or "invalid type: ..., expected a string".
Result<std::string> required_string(const Parsed& parsed, const Json& obj, const std::string& pointer, const char* key);

// How a value is named in type errors: "integer `5`", "string \"x\"", "null", "map", ...
std::string describe(const Json& v);
// "invalid type: <describe(v)>, expected <expected>".
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);

}  // namespace kx::json
