#include "common/text.h"

#include <charconv>
#include <cstdint>

namespace kx::text {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid. Writes the code point.
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) { out = c; return 1; }
  size_t len;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  if (i + len > s.size()) {
    // Truncated sequence: report only the valid prefix length as invalid.
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    uint8_t cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  out = cp;
  return len;
}

// Number of bytes of a maximal invalid prefix at s[i] (the WHATWG/Unicode "maximal subpart" rule).
size_t invalid_run(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  // The rows of the table of well-formed sequences, one branch each, as the standard lists them.
  // NOLINTBEGIN(bugprone-branch-clone)
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return 1;
  // NOLINTEND(bugprone-branch-clone)
  size_t n = 1;
  for (size_t k = 0; k < need && i + n < s.size(); ++k) {
    uint8_t cc = b(i + n);
    if (cc < lo || cc > hi) break;
    lo = 0x80; hi = 0xBF;
    ++n;
  }
  return n;
}

}  // namespace

std::string_view trim_view(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t len = decode_at(s, start, cp);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    size_t len = decode_at(s, k, cp);
    if (len == 0 || k + len != end || !is_white_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

bool is_blank(std::string_view s) { return trim_view(s).empty(); }

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = decode_at(s, i, cp);
    if (len == 0) len = 1;
    else if (is_white_space(cp)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      i += len;
      continue;
    }
    current.append(s.substr(i, len));
    i += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = decode_at(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;  // valid text is copied in runs, up to each invalid sequence
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    if (size_t len = decode_at(s, i, cp)) {
      i += len;
      continue;
    }
    out.append(s.substr(copied, i - copied));
    out += "\xEF\xBF\xBD";
    i += invalid_run(s, i);
    copied = i;
  }
  out.append(s.substr(copied));
  return out;
}

std::string cut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  constexpr std::string_view kEllipsis = "\u2026";
  if (max_bytes < kEllipsis.size()) return std::string();
  std::size_t end = max_bytes - kEllipsis.size();
  // Back to the start of the character the bound falls in.
  for (int k = 0; k < 3 && end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80; ++k) --end;
  std::string out(s.substr(0, end));
  out += kEllipsis;
  return out;
}

std::string format_bytes(std::uint64_t n) {
  auto fixed = [](double q, int decimals, const char* unit) {
    // to_chars is locale-independent and rounds the exact double, ties to even.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, q, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr) + unit;
  };
  if (n < 1024) return std::to_string(n) + " B";
  double d = static_cast<double>(n);
  if (n < (1ull << 20)) return fixed(d / 1024.0, 1, " KiB");
  if (n < (1ull << 30)) return fixed(d / 1048576.0, 1, " MiB");
  return fixed(d / 1073741824.0, 2, " GiB");
}

}  // namespace kx::text
