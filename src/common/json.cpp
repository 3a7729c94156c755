#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>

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

// Line and column of offsets asked for in increasing order, each character counted once.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  void at(std::size_t offset, std::size_t& line, std::size_t& column) {
    for (std::size_t end = std::min(offset, text_.size()); pos_ < end; ++pos_)
      if (text_[pos_] == '\n') {
        ++line_;
        last_nl_ = pos_;
      }
    line = line_;
    column = last_nl_ == std::string_view::npos ? offset : offset - last_nl_ - 1;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t last_nl_ = std::string_view::npos;
};

// An object with more keys than this gets a hash index of them; a smaller one is searched in order.
constexpr std::size_t kIndexedKeys = 16;

// How many tokens go by between two looks at the stop test.
constexpr unsigned kStopEvery = 1024;

// Builds the value like nlohmann's own DOM parser, and notes keys seen twice in one object. Each
// key is looked up once, in a hash index for a large object, so the work grows with the size of
// the text.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Builder(std::string_view text, std::size_t* offset, std::size_t max_depth, const std::function<bool()>& stopped)
      : cursor_(text), offset_(offset), max_depth_(max_depth), stopped_(stopped) {}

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
    if (!go_on()) return false;
    auto& frame = stack_.back();
    frame.pending_index = find_key(frame, k);
    if (frame.pending_index != kNew) {
      DuplicateKey d;
      d.object = place_of(stack_.size() - 1);
      d.key = k;
      cursor_.at(*offset_, d.line, d.column);
      duplicates.push_back(std::move(d));
    }
    frame.pending_key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

  Json root;
  std::vector<DuplicateKey> duplicates;
  std::vector<Place> places;
  std::map<std::pair<std::size_t, std::string>, std::size_t> children;
  std::string error;

 private:
  static constexpr std::size_t kNew = static_cast<std::size_t>(-1);

  struct Frame {  // NOLINT(bugprone-exception-escape): as Parsed in json.h
    Json value;
    std::string token;  // this value's reference token in its parent, escaped
    std::size_t place = kNew;  // given when first asked for
    std::string pending_key;
    std::size_t pending_index = kNew;  // the place of an earlier equal key
    std::unordered_map<std::string, std::size_t> index;  // filled once the object is large
  };

  // The object's members as the vector they are stored in.
  using Members = Json::object_t::Container;
  static Members& members(Frame& f) { return static_cast<Members&>(f.value.get_ref<Json::object_t&>()); }

  std::size_t find_key(Frame& f, const std::string& k) {
    auto& m = members(f);
    if (m.size() <= kIndexedKeys) {
      for (std::size_t i = 0; i < m.size(); ++i)
        if (m[i].first == k) return i;
      return kNew;
    }
    if (f.index.empty())
      for (std::size_t i = 0; i < m.size(); ++i) f.index.emplace(m[i].first, i);
    auto it = f.index.find(k);
    return it == f.index.end() ? kNew : it->second;
  }

  // The place of the value at `depth` of the stack. Values at the same pointer share one (an object
  // given twice under one key); each value on the stack asks for its place at most once, so all
  // the places of a text take work that grows with its size.
  std::size_t place_of(std::size_t depth) {
    std::size_t known = depth;
    while (known > 0 && stack_[known].place == kNew) --known;
    if (stack_[known].place == kNew) {  // the outermost value
      if (places.empty()) places.push_back(Place{});
      stack_[known].place = 0;
    }
    for (std::size_t d = known + 1; d <= depth; ++d) {
      auto parent = stack_[d - 1].place;
      auto [it, added] = children.try_emplace({parent, stack_[d].token}, places.size());
      if (added) places.push_back(Place{parent, stack_[d].token});
      stack_[d].place = it->second;
    }
    return stack_[depth].place;
  }

  std::string child_token() const {
    auto& f = stack_.back();
    std::string token = f.value.is_object() ? f.pending_key : std::to_string(f.value.size());
    std::string escaped;
    escaped.reserve(token.size());
    for (char c : token) {
      if (c == '~') escaped += "~0";
      else if (c == '/') escaped += "~1";
      else escaped += c;
    }
    return escaped;
  }

  // False once the caller's stop test says so; it is asked every kStopEvery tokens.
  bool go_on() {
    if (!stopped_ || ++tokens_ % kStopEvery != 0) return true;
    if (!stopped_()) return true;
    error = "stopped";
    return false;
  }

  bool put(Json v) {
    if (!go_on()) return false;
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    auto& f = stack_.back();
    if (!f.value.is_object()) {
      f.value.push_back(std::move(v));
      return true;
    }
    auto& m = members(f);
    if (f.pending_index != kNew) {
      m[f.pending_index].second = std::move(v);  // the last of equal keys wins, in the first one's place
      return true;
    }
    // A new key: appended without the map's own search, which would look at every earlier key.
    m.emplace_back(std::move(f.pending_key), std::move(v));
    if (!f.index.empty()) f.index.emplace(m.back().first, m.size() - 1);
    return true;
  }
  bool open(Json v) {
    if (max_depth_ != 0 && stack_.size() >= max_depth_) {
      std::size_t line, column;
      cursor_.at(*offset_, line, column);
      error = fmt::format("recursion limit exceeded at line {} column {}", line, column);
      return false;
    }
    Frame f;
    if (!stack_.empty()) f.token = child_token();
    f.value = std::move(v);
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  LineCursor cursor_;
  std::size_t* offset_;
  std::size_t max_depth_;
  const std::function<bool()>& stopped_;
  unsigned tokens_ = 0;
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

Result<Parsed> parse_strict(std::string_view text, std::size_t max_depth, const std::function<bool()>& stopped) {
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
  Builder builder(text, &offset, max_depth, stopped);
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
  Parsed parsed;
  parsed.value = std::move(builder.root);
  parsed.duplicates = std::move(builder.duplicates);
  parsed.places = std::move(builder.places);
  parsed.children = std::move(builder.children);
  for (std::size_t i = 0; i < parsed.duplicates.size(); ++i) parsed.by_object[parsed.duplicates[i].object].push_back(i);
  return parsed;
}

std::string Parsed::pointer(std::size_t place) const {
  std::vector<const std::string*> tokens;
  for (; place != Place::kNone && place < places.size() && places[place].parent != Place::kNone;
       place = places[place].parent)
    tokens.push_back(&places[place].token);
  std::string out;
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) out += "/" + **it;
  return out;
}

std::optional<std::size_t> Parsed::place_of(std::string_view pointer) const {
  if (places.empty()) return std::nullopt;
  std::size_t place = 0;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return std::nullopt;
    pointer.remove_prefix(1);
    auto end = pointer.find('/');
    auto it = children.find({place, std::string(pointer.substr(0, end))});
    if (it == children.end()) return std::nullopt;
    place = it->second;
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  return place;
}

namespace {

// The duplicates of the object at `object`, in the order they were met.
const std::vector<std::size_t>* duplicates_in(const Parsed& parsed, const std::string& object) {
  auto place = parsed.place_of(object);
  if (!place) return nullptr;
  auto in_object = parsed.by_object.find(*place);
  return in_object == parsed.by_object.end() ? nullptr : &in_object->second;
}

std::string duplicate_text(const DuplicateKey& d) {
  return fmt::format("duplicate field `{}` at line {} column {}", d.key, d.line, d.column);
}

}  // namespace

std::string duplicate_error(const Parsed& parsed, const std::string& object, std::initializer_list<std::string_view> keys) {
  auto found = duplicates_in(parsed, object);
  if (!found) return {};
  for (auto i : *found) {
    auto& d = parsed.duplicates[i];
    for (auto k : keys)
      if (d.key == k) return duplicate_text(d);
  }
  return {};
}

std::string first_duplicate_error(const Parsed& parsed, const std::string& object) {
  auto found = duplicates_in(parsed, object);
  return found && !found->empty() ? duplicate_text(parsed.duplicates[found->front()]) : std::string();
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
