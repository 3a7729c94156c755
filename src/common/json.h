#pragma once
// Strict JSON reading: the whole text is one value (nothing but white space around it, no
// byte-order mark), and every key that occurs twice in an object is reported with its position
// (the value read keeps the last one).
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace kx::json {

using Json = nlohmann::ordered_json;

struct DuplicateKey {
  std::string object;  // JSON pointer of the object holding the key ("" for the top level)
  std::string key;
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Parsed {
  Json value;
  std::vector<DuplicateKey> duplicates;
  // The places in `duplicates` of each object's duplicates, by the object's pointer.
  std::unordered_map<std::string, std::vector<std::size_t>> by_object;
};

// Errors read "<what> at line L column C". `max_depth`, when not 0, bounds the nesting of arrays and
// objects (the outermost value counts 1). `stopped`, when given, is asked every thousand or so
// tokens; once it answers true the reading ends with the error "stopped".
Result<Parsed> parse_strict(std::string_view text, std::size_t max_depth = 0,
                            const std::function<bool()>& stopped = {});

// The first duplicate of one of `keys` directly in the object at `object`, as an error text
// "duplicate field `k` at line L column C"; empty when there is none.
std::string duplicate_error(const Parsed& parsed, const std::string& object, std::initializer_list<std::string_view> keys);

// A text member that must be present once in the object at `pointer`: "missing field `k`",
// "duplicate field `k` at ...", or "invalid type: ..., expected a string".
Result<std::string> required_string(const Parsed& parsed, const Json& obj, const std::string& pointer, const char* key);

// How a value is named in type errors: "integer `5`", "string \"x\"", "null", "map", ...
std::string describe(const Json& v);
// "invalid type: <describe(v)>, expected <expected>".
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);

}  // namespace kx::json
