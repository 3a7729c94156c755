#include "common/json.h"

#include <fmt/format.h>

#include <iterator>

namespace kx::json {
namespace {

// A character iterator that tells the parser's handler how far the lexer has read.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  std::size_t* offset;
  const char& operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*offset;
    return *this;
  }
  CountingIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

void line_column(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  line = 1;
  std::size_t last_nl = std::string_view::npos;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == '\n') {
      ++line;
      last_nl = i;
    }
  column = last_nl == std::string_view::npos ? offset : offset - last_nl - 1;
}

// Builds the value like nlohmann's own DOM parser, and notes keys seen twice in one object.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Builder(std::string_view text, std::size_t* offset, std::size_t max_depth)
      : text_(text), offset_(offset), max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  // The parser clears its buffer before the next token, so the text can be taken over.
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(v)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    auto& frame = stack_.back();
    if (frame.value.contains(k)) {
      DuplicateKey d;
      d.object = frame.pointer;
      d.key = k;
      line_column(text_, *offset_, d.line, d.column);
      duplicates.push_back(std::move(d));
    }
    frame.pending_key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

  Json root;
  std::vector<DuplicateKey> duplicates;
  std::string error;

 private:
  struct Frame {
    Json value;
    std::string pointer;
    std::string pending_key;
  };

  std::string child_pointer() const {
    if (stack_.empty()) return "";
    auto& f = stack_.back();
    std::string token = f.value.is_object() ? f.pending_key : std::to_string(f.value.size());
    std::string escaped;
    for (char c : token) escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return f.pointer + "/" + escaped;
  }

  bool put(Json v) {
    if (stack_.empty()) root = std::move(v);
    else if (stack_.back().value.is_object()) stack_.back().value[stack_.back().pending_key] = std::move(v);
    else stack_.back().value.push_back(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (max_depth_ != 0 && stack_.size() >= max_depth_) {
      std::size_t line, column;
      line_column(text_, *offset_, line, column);
      error = fmt::format("recursion limit exceeded at line {} column {}", line, column);
      return false;
    }
    Frame f;
    f.pointer = child_pointer();
    f.value = std::move(v);
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::string_view text_;
  std::size_t* offset_;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
};

std::string strip_exception_prefix(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> "parse error at ..."
  if (!what.empty() && what[0] == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

}  // namespace

Result<Parsed> parse_strict(std::string_view text, std::size_t max_depth) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return Err("expected value (byte-order mark) at line 1 column 1");
  // The parser takes a raw NUL byte for the end of the input; JSON never allows one unescaped, so
  // refuse it here rather than accept whatever stands before it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    std::size_t line, column;
    line_column(text, nul, line, column);
    return Err("control character (NUL) outside a string at line " + std::to_string(line) + " column " +
               std::to_string(column + 1));
  }
  std::size_t offset = 0;
  Builder builder(text, &offset, max_depth);
  CountingIterator first{text.data(), &offset}, last{text.data() + text.size(), &offset};
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    builder.error = e.what();
  }
  if (!ok) {
    if (builder.error.empty()) builder.error = "invalid JSON";
    return Err(strip_exception_prefix(builder.error));
  }
  return Parsed{std::move(builder.root), std::move(builder.duplicates)};
}

std::string duplicate_error(const Parsed& parsed, const std::string& object, std::initializer_list<std::string_view> keys) {
  for (auto& d : parsed.duplicates) {
    if (d.object != object) continue;
    for (auto k : keys)
      if (d.key == k) return fmt::format("duplicate field `{}` at line {} column {}", d.key, d.line, d.column);
  }
  return {};
}

Result<std::string> required_string(const Parsed& parsed, const Json& obj, const std::string& pointer, const char* key) {
  if (auto dup = duplicate_error(parsed, pointer, {key}); !dup.empty()) return Err(dup);
  auto it = obj.find(key);
  if (it == obj.end()) return Err(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return Err(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      if (s.find_first_of(".eEna") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

}  // namespace kx::json
