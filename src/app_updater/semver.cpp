/*
 * Parses semantic versions and orders them by precedence. Parsing takes the text apart from its
 * end: build metadata is checked and dropped, the pre-release is cut off, and what remains must be
 * exactly three numbers. The comparison relies on the parser having refused leading zeros in
 * numeric identifiers, so a SemVer filled in by other means must keep to that too.
 */
#include "app_updater/semver.h"

#include <fmt/format.h>

#include <algorithm>

namespace kx::app_updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Refuses an empty text, a leading zero (though "0" itself passes) and a number beyond 64 bits.
// `out` may hold a partial value after a failure.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could otherwise wrap. With 1844674407370955161 read
    // so far, a further 5 just fits and a further 6 is refused.
    if (out > (UINT64_MAX - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

// Empty pieces are kept: "1..2" gives three pieces and an empty text gives one. The callers'
// checks on each piece then reject them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return Err(fmt::format("invalid semantic version `{}`", text)); };
  std::string_view rest = text;
  // The plus is handled first because build metadata may itself hold a dash: "1.0.0+a-b" has no
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return bad();
    rest = rest.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    has_pre = true;
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  SemVer v;
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return bad();
  if (has_pre) {
    for (auto id : split(pre, '.')) {
      if (!identifier_chars(id)) return bad();
      std::uint64_t n;
      // The number is parsed only as a check, which also refuses one too large for 64 bits; the
      // identifier is stored as text.
      if (all_digits(id) && !parse_number(id, n)) return bad();  // leading zero
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // No leading zeros: the longer number is the larger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace kx::app_updater
