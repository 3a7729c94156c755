// yt-dlp error classification.
#include "downloader/errors.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace kx::downloader {
namespace {

// Pins how raw yt-dlp error text becomes the Russian message that classify_yt_dlp_error returns.
// Known phrases are tried in a fixed order and the first match decides; text that matches none
// falls back to its "ERROR:" line, or to the whole text, behind a common prefix. The retry check
// is tested on raw phrases and on already classified messages, since wording that survives
// classification still counts there. Line search, the YouTube address test and lower-casing are
// pinned separately.
const std::string kBot =
    "YouTube требует подтверждения, что вы не бот. Выберите cookies браузера (Chrome/Firefox/Edge) в шапке "
    "приложения и попробуйте снова.";
const std::string kUnavailable = "Видео недоступно (удалено, скрыто автором или заблокировано).";
const std::string kPremiere = "Это ещё не вышедшая премьера/live-стрим — попробуйте после старта.";

// Several inputs fit more than one phrase, so the table also fixes precedence: the "Private video.
// Sign in if..." text must give the private-video message, not the sign-in one.
TEST(ClassifyYtDlpError, EveryRuleInOrder) {
  struct Case {
    std::string text;
    std::string starts;
  } cases[] = {
      {"ERROR: [youtube] x: This video is DRM protected", "Это видео защищено DRM (Widevine)"},
      {"ERROR: [youtube] x: Sign in to confirm you're not a bot. Use --cookies", kBot},
      {"ERROR: [youtube] x: Sign in to confirm your age. This video may be inappropriate", kBot},
      {"ERROR: [youtube] x: Private video. Sign in if you've been granted access to this video", "Это приватное видео."},
      {"ERROR: Sign in if you've been granted access", "Это приватное видео."},
      {"ERROR: [youtube] x: Video unavailable", kUnavailable},
      {"ERROR: This video is not available", kUnavailable},
      {"ERROR: Join this channel to get access to members-only content", "Это видео для участников канала"},
      {"ERROR: members-only", "Это видео для участников канала"},
      {"ERROR: The uploader has not made this video available in your country... not available in your country",
       "Видео ограничено в вашем регионе."},
      {"ERROR: geo restricted", "Видео ограничено в вашем регионе."},
      {"ERROR: This live event will begin in 3 hours", kPremiere},
      {"ERROR: PREMIERES in 2 days", kPremiere},
  };
  // rfind with position 0 can match only at the start, so 0 means "begins with" and a mismatch
  // gives npos. Only the opening of each message is checked here.
  for (auto& c : cases) EXPECT_EQ(classify_yt_dlp_error(c.text).rfind(c.starts, 0), 0u) << c.text;
  // The table compares just the opening of the DRM message, so its full wording is pinned here.
  EXPECT_EQ(classify_yt_dlp_error("ERROR: This video is DRM protected"),
            "Это видео защищено DRM (Widevine) — обычно это платный или премиум-контент YouTube, бывшие live-стримы "
            "платных каналов и т.п. Скачать такие потоки невозможно. Если у вас есть подписка/доступ — попробуйте "
            "выбрать cookies браузера, в котором вы вошли в YouTube.");
  // Rule 4 comes before rule 6, whatever the letter case.
  EXPECT_EQ(classify_yt_dlp_error("THIS VIDEO IS NOT AVAILABLE; Geo Restrict"), kUnavailable);
}

TEST(ClassifyYtDlpError, OtherTextsKeepTheirErrorLineOrTheWholeText) {
  // The line is picked from between two others and trimmed on both sides before the prefix is
  // added.
  EXPECT_EQ(classify_yt_dlp_error("first line\n   ERROR: [generic] Unsupported URL: x   \nlast\n"),
            "yt-dlp ошибка: ERROR: [generic] Unsupported URL: x");
  // No line starts with upper-case "ERROR:", so the whole text is kept: its outer white space
  // goes, the inner line break stays.
  EXPECT_EQ(classify_yt_dlp_error("  something odd\nerror: lower case does not count\n"),
            "yt-dlp ошибка: something odd\nerror: lower case does not count");
  EXPECT_EQ(classify_yt_dlp_error(""), "yt-dlp ошибка: ");
  EXPECT_EQ(classify_yt_dlp_error(" \n\t "), "yt-dlp ошибка: ");
  // "is not available" alone must not trigger the unavailable-video rule, which needs the words
  // about the video too.
  EXPECT_EQ(classify_yt_dlp_error("ERROR: Requested format is not available"),
            "yt-dlp ошибка: ERROR: Requested format is not available");
  // Unicode white space counts for the trim.
  EXPECT_EQ(classify_yt_dlp_error("\u3000ERROR: x\u00A0"), "yt-dlp ошибка: ERROR: x");
}

// A browser chosen for cookies that is not installed: yt-dlp ends with a Python traceback.
std::string traceback(std::string_view last) {
  // The quoted raise line holds "could not find {browser_name} cookies database" ahead of the real
  // exception line, so a search that settles for the first "could not find" would meet the
  // placeholder, not the browser.
  return "[Cookies] Extracting cookies from chrome\nTraceback (most recent call last):\n"
         "  File \"/usr/bin/yt-dlp\", line 8, in <module>\n    sys.exit(main())\n"
         "    raise FileNotFoundError(f'could not find {browser_name} cookies database in \"{search_root}\"')\n" +
         std::string(last) + "\n";
}

TEST(ClassifyYtDlpError, AMissingCookieBrowserIsNamed) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {traceback("FileNotFoundError: could not find chrome cookies database in \"/home/u/.config/google-chrome\""),
       "Не найдены cookies браузера Chrome: похоже, он не установлен. Выберите другой браузер или «Без cookies»."},
      {traceback("FileNotFoundError: could not find firefox cookies database in /home/u/.mozilla/firefox"),
       "Не найдены cookies браузера Firefox: похоже, он не установлен. Выберите другой браузер или «Без cookies»."},
      {"ERROR: could not find edge cookies database in \"/x\"",
       "Не найдены cookies браузера Edge: похоже, он не установлен. Выберите другой браузер или «Без cookies»."},
      // The source line quoted above names no browser; any other traceback keeps the whole-text form.
      {traceback("ValueError: unsupported platform: linux"),
       "yt-dlp ошибка: " + text::trim(traceback("ValueError: unsupported platform: linux"))},
  };
  // Whole messages are compared, so the capitalised browser name (chrome becomes Chrome) is
  // checked as well.
  for (auto& c : cases) EXPECT_EQ(classify_yt_dlp_error(c.text), c.want) << c.text;
}

TEST(FindErrorLine, FirstErrorLineUnchanged) {
  // Leading spaces do not stop a match, and the result keeps them; only the line ending, "\r"
  // included, is removed. Trimming is left to the caller.
  EXPECT_EQ(find_error_line("a\r\n  ERROR: b  \r\nERROR: c"), "  ERROR: b  ");
  EXPECT_EQ(find_error_line("x ERROR: not at the start\nerror: lower"), std::nullopt);
  EXPECT_EQ(find_error_line("ERROR:"), "ERROR:");
  EXPECT_EQ(find_error_line(""), std::nullopt);
}

TEST(IsRetriableError, SixPhrasesAnyCase) {
  for (auto t : {"This video is DRM Protected", "Sign in to confirm", "please CONFIRM YOU'RE NOT A BOT",
                 "confirm your age", "Age-restricted? no: age restrict", "Requested format is NOT available"})
    EXPECT_TRUE(is_retriable_error(t)) << t;
  EXPECT_FALSE(is_retriable_error("Video unavailable"));
  EXPECT_FALSE(is_retriable_error(""));
  // The classified DRM message holds none of the phrases (the task retries on the status, not on the text).
  EXPECT_FALSE(is_retriable_error(classify_yt_dlp_error("ERROR: DRM protected")));
  // The fallback message embeds the original line, so the retry phrase is still found after
  // classification.
  EXPECT_TRUE(is_retriable_error(classify_yt_dlp_error("ERROR: Requested format is not available")));
}

TEST(IsYoutubeUrl, PlainSubstringTest) {
  EXPECT_TRUE(is_youtube_url("https://www.youtube.com/watch?v=x"));
  EXPECT_TRUE(is_youtube_url("https://m.youtube.com/watch?v=x"));
  EXPECT_TRUE(is_youtube_url("https://music.youtube.com/watch?v=x"));
  EXPECT_TRUE(is_youtube_url("HTTPS://YOUTU.BE/x"));
  // The match is not tied to the host: an address in the query string is enough.
  EXPECT_TRUE(is_youtube_url("https://vimeo.com/1?ref=youtube.com/x"));
  // The slash after the domain is part of what is searched for, so a bare host does not count.
  EXPECT_FALSE(is_youtube_url("https://youtube.com"));
  EXPECT_FALSE(is_youtube_url("https://vimeo.com/123"));
  EXPECT_FALSE(is_youtube_url("https://rutube.ru/video/x/"));
}

TEST(AsciiMatchLower, CharactersWhoseLowerCaseIsAscii) {
  // The Kelvin sign (U+212A) becomes "k" and U+0130 becomes "i" plus a combining dot, while the
  // Cyrillic capital stays. Byte lengths change (3 to 1, 2 to 3), so an offset found in the result
  // does not fit the original text.
  EXPECT_EQ(ascii_match_lower("ABC Кот \xE2\x84\xAA \xC4\xB0"), "abc Кот k i\xCC\x87");
}

}  // namespace
}  // namespace kx::downloader
