#include "downloader/errors.h"

#include <array>

#include "common/text.h"

namespace kx::downloader {
namespace {

struct Rule {
  std::array<std::string_view, 2> needles;
  std::string_view message;
};

constexpr Rule kRules[] = {
    {{"drm protected", ""},
     "Это видео защищено DRM (Widevine) — обычно это платный или премиум-контент YouTube, бывшие live-стримы "
     "платных каналов и т.п. Скачать такие потоки невозможно. Если у вас есть подписка/доступ — попробуйте "
     "выбрать cookies браузера, в котором вы вошли в YouTube."},
    {{"sign in to confirm you're not a bot", "sign in to confirm your age"},
     "YouTube требует подтверждения, что вы не бот. Выберите cookies браузера (Chrome/Firefox/Edge) в шапке "
     "приложения и попробуйте снова."},
    {{"private video", "sign in if you've been granted access"},
     "Это приватное видео. Скачать можно только если у вас есть доступ — выберите cookies браузера, в котором "
     "вы вошли в YouTube."},
    {{"video unavailable", "this video is not available"},
     "Видео недоступно (удалено, скрыто автором или заблокировано)."},
    {{"members-only", "join this channel"},
     "Это видео для участников канала (Members-only). Нужны cookies браузера с активным членством."},
    {{"not available in your country", "geo restrict"}, "Видео ограничено в вашем регионе. Поможет VPN или другой прокси."},
    {{"live event will begin", "premiere"}, "Это ещё не вышедшая премьера/live-стрим — попробуйте после старта."},
};

constexpr std::string_view kRetriable[] = {
    "drm protected",    "sign in to confirm", "confirm you're not a bot",
    "confirm your age", "age restrict",       "requested format is not available",
};

bool contains(std::string_view hay, std::string_view needle) {
  return !needle.empty() && hay.find(needle) != std::string_view::npos;
}

}  // namespace

std::string ascii_match_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xE2 && text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (c == 0xC4 && text.substr(i, 2) == "\xC4\xB0") {  // U+0130 -> i + U+0307
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> find_error_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t line_end = end;
    if (nl != std::string_view::npos && line_end > start && text[line_end - 1] == '\r') --line_end;
    auto line = text.substr(start, line_end - start);
    // Leading white space (Unicode) is skipped for the test only; "ERROR:" holds none, so
    // trimming both ends decides the same.
    if (text::trim(line).rfind("ERROR:", 0) == 0) return std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

namespace {

// When yt-dlp refused one of our options as unknown ("no such option: --x", exit code 2), the
// message that this yt-dlp is too old and how to update it; otherwise nothing.
std::optional<std::string> too_old_option_message(std::string_view text) {
  constexpr std::string_view kRefused = "error: no such option: ";
  auto at = text.find(kRefused);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + kRefused.size());
  auto option = text::trim(rest.substr(0, rest.find('\n')));
  return "Установленная версия yt-dlp слишком старая: она не знает параметр " + option +
         ". Обновите yt-dlp кнопкой «Обновить yt-dlp» в шапке приложения.";
}

// A browser chosen for cookies that has no cookie store here (not installed, no profile): yt-dlp
// fails with a Python traceback ending in "could not find <browser> cookies database in …".
std::optional<std::string> missing_browser_message(std::string_view text) {
  constexpr std::string_view kLead = "could not find ";
  constexpr std::string_view kTail = " cookies database";
  // The last mention: the traceback quotes the raising source line before the message itself.
  auto at = text.rfind(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  auto name = text.substr(at + kLead.size());
  auto end = name.find(kTail);
  if (end == std::string_view::npos || end == 0 || end > 40) return std::nullopt;
  std::string browser(name.substr(0, end));
  for (char c : browser)
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' && c != '_')
      return std::nullopt;
  if (browser[0] >= 'a' && browser[0] <= 'z') browser[0] = static_cast<char>(browser[0] - 'a' + 'A');
  return "Не найдены cookies браузера " + browser +
         ": похоже, он не установлен. Выберите другой браузер или «Без cookies».";
}

}  // namespace

std::string classify_yt_dlp_error(std::string_view text) {
  if (auto old = too_old_option_message(text)) return *old;
  auto lower = ascii_match_lower(text);
  for (const auto& rule : kRules)
    for (auto needle : rule.needles)
      if (contains(lower, needle)) return std::string(rule.message);
  if (auto browser = missing_browser_message(text)) return *browser;
  auto line = find_error_line(text);
  return "yt-dlp ошибка: " + text::trim(line ? std::string_view(*line) : text);
}

bool is_retriable_error(std::string_view text) {
  auto lower = ascii_match_lower(text);
  for (auto needle : kRetriable)
    if (contains(lower, needle)) return true;
  return false;
}

bool is_youtube_url(std::string_view link) {
  auto lower = ascii_match_lower(link);
  return contains(lower, "youtube.com/") || contains(lower, "youtu.be/");
}

}  // namespace kx::downloader
