#include "downloader/proxy_file.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"

namespace kx::downloader {

std::string proxy_options_text(std::string_view proxy) {
  std::string out = "\xEF\xBB\xBF--proxy='";
  for (char c : proxy) {
    // Nothing is special inside single quotes but the quote itself: it ends them, an escaped one
    // stands for itself, and new ones begin.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'\n";
  return out;
}

namespace {

// The user name and password of a proxy address, as they stand in it; none without an "@" or a
// ":" in the part before it.
struct Credentials {
  std::string_view user, password;
};

// What the user typed between the scheme ("scheme://", "scheme:/" or none) and the last "@";
// none without an "@".
std::optional<std::string_view> userinfo_of(std::string_view proxy) {
  auto at = proxy.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto userinfo = proxy.substr(0, at);
  // A scheme counts only when slashes follow its ":"; "user:password@host" has none.
  auto colon = userinfo.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < userinfo.size() && userinfo[colon + 1] == '/') {
    auto scheme = userinfo.substr(0, colon);
    bool letters = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    if (letters) {
      userinfo.remove_prefix(colon + 1);
      while (!userinfo.empty() && userinfo.front() == '/') userinfo.remove_prefix(1);
    }
  }
  return userinfo;
}

std::optional<Credentials> credentials(std::string_view proxy) {
  auto userinfo = userinfo_of(proxy);
  if (!userinfo) return std::nullopt;
  auto colon = userinfo->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Credentials{userinfo->substr(0, colon), userinfo->substr(colon + 1)};
}

// "%XX" decoded, as a URL reader shows a part it took apart; with `plus`, "+" becomes a space too.
std::string percent_decoded(std::string_view s, bool plus) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += plus && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Every piece of the typed user name and password, as a URL reader may show it: the whole, the
// user name and the password, and the runs between the characters at which an address is taken
// apart (":", "/", "?", "#", "@", white space); each as typed, percent-decoded and as Python quotes
// it. Longest first, so that a piece inside a longer one is masked with it.
std::vector<std::string> typed_pieces(std::string_view userinfo) {
  std::vector<std::string> typed{std::string(userinfo)};
  if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
    typed.emplace_back(userinfo.substr(0, colon));
    typed.emplace_back(userinfo.substr(colon + 1));
  }
  constexpr std::string_view kApart = ":/?#@ \t\r\n";
  for (std::size_t from = 0; from <= userinfo.size();) {
    auto end = userinfo.find_first_of(kApart, from);
    if (end == std::string_view::npos) end = userinfo.size();
    typed.emplace_back(userinfo.substr(from, end - from));
    from = end + 1;
  }
  std::vector<std::string> pieces;
  for (auto& t : typed)
    for (auto form : {t, percent_decoded(t, false), percent_decoded(t, true)}) {
      pieces.push_back(python_quoted(form));
      pieces.push_back(std::move(form));
    }
  // White space alone ("+" decoded) hides nothing and would blank out every text.
  std::erase_if(pieces, [](const std::string& p) { return text::is_blank(p); });
  std::sort(pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

// A letter, a digit or a byte of a character beyond ASCII: what continues a word.
bool word_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// `text` with every piece written as "***" where it stands alone, and an end cut inside a piece too.
std::string mask_pieces(std::string_view text, const std::vector<std::string>& pieces) {
  std::string out(text);
  static constexpr std::string_view kMask = "***";
  for (const auto& piece : pieces) {
    for (auto at = out.find(piece); at != std::string::npos; at = out.find(piece, at)) {
      // A piece stands alone, not inside a longer word: a piece "x" leaves "proxy" as it is.
      bool alone = (at == 0 || !word_byte(out[at - 1]) || !word_byte(piece.front())) &&
                   (at + piece.size() == out.size() || !word_byte(out[at + piece.size()]) || !word_byte(piece.back()));
      if (!alone) {
        ++at;
        continue;
      }
      out.replace(at, piece.size(), kMask);
      at += kMask.size();
    }
  }
  // A text cut short (a tool's line at its bound) may end inside a piece: such an end goes too.
  for (const auto& piece : pieces) {
    for (std::size_t k = std::min(piece.size() - 1, out.size()); k > 0; --k) {
      std::size_t at = out.size() - k;
      if (out.compare(at, k, piece, 0, k) != 0) continue;
      if (at > 0 && word_byte(out[at - 1]) && word_byte(piece.front())) continue;
      out.replace(at, k, kMask);
      return out;
    }
  }
  return out;
}

// The pieces to mask of what the user typed as the proxy's credentials; none without any.
std::vector<std::string> pieces_of(std::string_view proxy) {
  auto userinfo = userinfo_of(proxy);
  if (!userinfo || userinfo->empty()) return {};
  return typed_pieces(*userinfo);
}

}  // namespace

std::string proxy_password(std::string_view proxy) {
  auto c = credentials(proxy);
  return c ? std::string(c->password) : std::string();
}

std::string mask_proxy_password(std::string_view text, std::string_view proxy) {
  return mask_pieces(text, pieces_of(proxy));
}

std::string python_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::unique_ptr<log::Secret> mask_in_log(const std::optional<std::string>& proxy) {
  if (!proxy || proxy_password(*proxy).empty()) return nullptr;
  // Every log line passes through it: the pieces are worked out once.
  return std::make_unique<log::Secret>(
      [pieces = pieces_of(*proxy)](std::string_view message) { return mask_pieces(message, pieces); });
}

}  // namespace kx::downloader
