/*
 * Finds the latest yt-dlp release on GitHub and installs it into the application's tool folder.
 * fetch_latest_ytdlp_release yields the tag and the addresses of the program and its checksum
 * list; install_ytdlp_release downloads the program under a temporary name, compares its SHA-256
 * with the listed one, and only then renames it into place and records the tag in version.txt.
 * Failures come back as Result errors, and a release without a usable checksum is refused. Calls
 * share no state in memory, only the files in that folder.
 */
#include "updater/ytdlp_release.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "app/identity.h"
#include "app/logger.h"
#include "common/json.h"
#include "common/text.h"
#include "downloader/tools.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kx::updater {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kHashBuffer = 65'536;
// Messages and the log show this many of a sum's 64 digits; the comparison itself uses them all.
constexpr std::size_t kShownDigits = 16;

// errno after a failed stream operation, as "<message> (os error N)".
std::string last_os_error() { return fs::os_error(errno != 0 ? errno : EIO); }

std::string lower_ascii(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F may be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text of a body by the charset its Content-Type names (UTF-8 when none), never failing.
std::string decode_body(const std::string& body, const std::optional<std::string>& content_type) {
  std::string charset;
  if (content_type) {
    auto ct = lower_ascii(*content_type);
    auto at = ct.find("charset=");
    if (at != std::string::npos) {
      // Takes what follows "charset=" (8 characters) up to the next ';', without quotes or outer
      // blanks: `text/plain; charset="UTF-8"; x=1` gives "utf-8".
      charset = ct.substr(at + 8);
      charset = charset.substr(0, charset.find(';'));
      std::erase(charset, '"');
      charset = text::trim(charset);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" || charset == "us-ascii") {
    std::string out;
    for (unsigned char c : body) {
      if (c < 0x80) out += static_cast<char>(c);
      else {
        // Each high byte is taken as the code point of the same number and written as two UTF-8
        // bytes: 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return text::utf8_lossy(body);
}

}  // namespace

// Strict about shape, lenient about content: a missing or mistyped field is an error, while a
// release that lacks either asset still parses and leaves that address empty for the caller to
// judge.
Result<ParsedRelease> parse_github_release(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return Err(parsed.error());
  const auto& root = parsed->value;
  if (!root.is_object()) return Err(json::invalid_type(root, "struct GithubRelease"));
  auto tag = json::required_string(*parsed, root, "", "tag_name");
  if (!tag) return Err(tag.error());
  if (auto dup = json::duplicate_error(*parsed, "", {"assets"}); !dup.empty()) return Err(dup);
  auto assets = root.find("assets");
  if (assets == root.end()) return Err("missing field `assets`");
  if (!assets->is_array()) return Err(json::invalid_type(*assets, "a sequence"));

  ParsedRelease out;
  out.tag = *tag;
  for (std::size_t i = 0; i < assets->size(); ++i) {
    const auto& a = (*assets)[i];
    if (!a.is_object()) return Err(json::invalid_type(a, "struct GithubAsset"));
    // The JSON pointer of this element, such as "/assets/0", tells the field lookup where in the
    // document it is. Both fields are required of every asset, including those not wanted here, so
    // one malformed entry fails the whole release.
    auto pointer = "/assets/" + std::to_string(i);
    auto name = json::required_string(*parsed, a, pointer, "name");
    if (!name) return Err(name.error());
    auto url = json::required_string(*parsed, a, pointer, "browser_download_url");
    if (!url) return Err(url.error());
    // Exact names; a later asset of the same name wins.
    if (*name == kExeAsset) out.exe_url = *url;
    if (*name == kSumsAsset) out.sums_url = *url;
  }
  return out;
}

namespace {

// Used on paths that already have an error to return. The error_code overload does not throw for a
// file that is missing or cannot be removed, so the first error is the one reported.
void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove(p, ec);
}

}  // namespace

// Carries the limits for short API answers. The program itself is fetched by install_ytdlp_release
// through a client of its own with the download limits.
Result<net::Client> build_updater_http_client(const AppHandle& app, const HttpLimits& limits) {
  auto client = net::Client::build({std::string(identity::kUserAgent), limits.api, app.services().ca_bundle});
  if (!client) return Err("Не удалось создать HTTP-клиент: " + client.error());
  return client;
}

Result<LatestYtDlpRelease> fetch_latest_ytdlp_release(const AppHandle& app, const HttpLimits& limits) {
  auto client = build_updater_http_client(app, limits);
  if (!client) return Err(client.error());
  auto url = app.services().github_api + "/repos/yt-dlp/yt-dlp/releases/latest";
  std::string body;
  auto t = client->get_all(url, {"Accept: application/vnd.github+json"}, body);
  // The order decides which message is given: no head means no answer arrived, then comes a bad
  // status, then a body over the limit, then a transfer that broke off. The size check precedes
  // the general one because an oversized body sets `error` as well.
  if (!t.head) return Err("Не удалось запросить GitHub: " + t.error.value_or(""));
  if (!t.head->success()) return Err("GitHub вернул статус " + net::status_text(t.head->status));
  if (t.too_large) return Err("Ответ GitHub слишком велик: " + *t.error);
  if (t.error) return Err("Ошибка разбора JSON GitHub: " + *t.error);
  auto release = parse_github_release(body);
  if (!release) return Err("Ошибка разбора JSON GitHub: " + net::describe_decode_error(release.error()));
  // The program's address is required here; a missing checksum address is passed on as none and
  // makes the install refuse later.
  if (!release->exe_url) return Err(fmt::format("В релизе нет ассета {}", kExeAsset));
  return LatestYtDlpRelease{release->tag, *release->exe_url, release->sums_url};
}

// Returns the sum in lower case for the first line that names the asset and holds 64 hex digits. A
// line such as "<sum>  *tool" matches "tool", since leading stars are dropped and case is ignored.
// A matching name with a malformed sum is skipped, so a later line may still answer.
std::optional<std::string> parse_sha256sums(std::string_view text, std::string_view asset) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Moved on before the line is examined, so each `continue` below goes to the next line. A last
    // line without a newline sets it to the end, which stops the loop.
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto tokens = text::split_white_space(line);
    // A blank or one-word line ends the list.
    if (tokens.size() < 2) return std::nullopt;
    std::string_view name = tokens[1];
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name.size() != asset.size() || lower_ascii(std::string(name)) != lower_ascii(std::string(asset))) continue;
    const auto& sum = tokens[0];
    if (sum.size() != 64 || !std::all_of(sum.begin(), sum.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    return lower_ascii(sum);
  }
  return std::nullopt;
}

// Keeps two cases apart: none when the release names no list, the server answers with a failing
// status or the list has no usable line; an error when the transfer itself fails. The install
// refuses both, with different messages.
Result<std::optional<std::string>> fetch_expected_sha256(const AppHandle& app, const std::optional<std::string>& sums_url,
                                                         const HttpLimits& limits) {
  if (!sums_url) return std::optional<std::string>{};
  auto client = build_updater_http_client(app, limits);
  if (!client) return Err(client.error());
  std::string body;
  auto t = client->get_all(*sums_url, {}, body);
  if (!t.head) return Err("Не удалось скачать SHA2-256SUMS: " + t.error.value_or(""));
  if (!t.head->success()) return std::optional<std::string>{};
  if (t.too_large) return Err("SHA2-256SUMS слишком велик: " + *t.error);
  if (t.error) return Err("Не удалось прочитать SHA2-256SUMS: " + *t.error);
  return parse_sha256sums(decode_body(body, t.head->header("Content-Type")));
}

Result<std::string> sha256_file(const stdfs::path& path) {
  // Cleared so that last_os_error cannot report a leftover from an earlier call; if the stream
  // sets nothing, it falls back to EIO.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("Не удалось открыть {}: {}", fs::path_text(path), last_os_error()));
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return Err("Ошибка чтения при подсчёте SHA-256: libsodium unavailable");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(kHashBuffer);
  for (;;) {
    errno = 0;
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = in.gcount();
    // A short final read sets the end and fail flags but not bad, so its bytes are still hashed;
    // the next read then yields 0 and ends the loop.
    if (in.bad()) return Err("Ошибка чтения при подсчёте SHA-256: " + last_os_error());
    if (got == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(got));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // 32 digest bytes make 64 digits plus the terminator, 65 in all. sodium_bin2hex writes lower
  // case, which is what parse_sha256sums returns, so the two can be compared as plain strings.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

// Takes no lock itself. The temporary names are fixed, so two installs running at once would write
// over each other; UpdateState's mutex exists to keep them apart.
Result<void> install_ytdlp_release(const AppHandle& app, const LatestYtDlpRelease& release, const HttpLimits& limits) {
  auto dir = downloader::bin_dir(app);
  if (!dir) return Err(dir.error());
  const auto exe_name = platform::tool_file_name("yt-dlp");
  const auto exe = *dir / exe_name;
  const auto tmp = *dir / (exe_name + ".tmp");
  const auto version_file = *dir / "version.txt";

  log::info(log::kUpdater, "Скачиваем yt-dlp {} из {}", release.tag, release.exe_url);
  auto client = net::Client::build({std::string(identity::kUserAgent), limits.download, app.services().ca_bundle});
  if (!client) return Err("Не удалось создать HTTP-клиент: " + client.error());

  // The file is created only once the status is known to be good, as a new file: a link planted at
  // its name is removed, never written through.
  struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, CloseFile> out;
  std::optional<std::string> file_error;
  // Returning false stops the transfer. A failing status leaves both `out` and `file_error` empty,
  // and the status check after the transfer reports it; a file that cannot be created is reported
  // through `file_error`.
  auto on_head = [&](const net::Head& head) {
    if (!head.success()) return false;
    std::error_code ec;
    out.reset(platform::create_new_stdio(tmp, ec));
    if (!out) {
      file_error = fmt::format("Не удалось создать файл {}: {}", fs::path_text(tmp), fs::os_error(ec));
      return false;
    }
    return true;
  };
  // Relies on on_head having opened `out`, so it must not run after on_head has returned false.
  auto on_data = [&](std::string_view piece) {
    errno = 0;
    if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) {
      file_error = "Ошибка записи на диск: " + last_os_error();
      return false;
    }
    return true;
  };
  auto t = client->get(release.exe_url, {}, on_head, on_data);
  if (t.too_large) {
    // Nothing of an oversized download stays on disk.
    out.reset();
    remove_quietly(tmp);
    return Err("Файл yt-dlp слишком велик: " + *t.error);
  }
  if (!t.head) return Err("Ошибка скачивания yt-dlp: " + t.error.value_or(""));
  if (!t.head->success()) return Err("Загрузка вернула статус " + net::status_text(t.head->status));
  // Checked before the transfer's own error, so that a disk failure which made a callback stop the
  // download is reported as such.
  if (file_error) return Err(*file_error);
  if (t.error) return Err("Ошибка сетевого потока: " + *t.error);
  errno = 0;
  // release() gives up ownership first, so the deleter does not close the file a second time.
  // Closing must come before hashing, because sha256_file opens the file anew and would miss bytes
  // still in the buffer.
  if (std::fclose(out.release()) != 0) return Err(last_os_error());  // flushes, and says if that failed

  // Nothing downloaded is kept, let alone run, without a sum that matches.
  auto expected = fetch_expected_sha256(app, release.sums_url, limits);
  if (!expected) {
    remove_quietly(tmp);
    return Err(fmt::format("Не удалось проверить SHA-256 yt-dlp: {}. Обновление не установлено.", expected.error()));
  }
  if (!*expected) {
    remove_quietly(tmp);
    return Err(fmt::format("В релизе yt-dlp не найден проверяемый SHA-256 для {}. Обновление не установлено.", kExeAsset));
  }
  // Hashes what is read back from the file rather than the pieces as they arrived, so damage done
  // while writing shows up too.
  auto actual = sha256_file(tmp);
  if (!actual) {
    remove_quietly(tmp);
    return Err(actual.error());
  }
  const auto& want = **expected;
  if (*actual != want) {
    remove_quietly(tmp);
    log::error(log::kUpdater, "SHA-256 несовпадение: ожидалось {} получено {}", want, *actual);
    return Err(fmt::format("Контрольная сумма yt-dlp не совпала с официальной ({}…). Загрузка отменена для "
                           "безопасности. Повторите попытку — возможно, файл повредился по пути.",
                           want.substr(0, kShownDigits)));
  }
  log::info(log::kUpdater, "SHA-256 {} OK ({}…)", kExeAsset, actual->substr(0, kShownDigits));

  // The verified file gets its run bit before it takes the tool's name.
  std::error_code ec;
  // The replace option sets exactly these bits, 0755, whatever mode the file was created with: the
  // owner may write, everyone may read and run.
  stdfs::permissions(tmp,
                     stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                         stdfs::perms::others_read | stdfs::perms::others_exec,
                     stdfs::perm_options::replace, ec);
  if (ec) return Err(fmt::format("Не удалось сделать {} исполняемым: {}", fs::path_text(tmp), fs::os_error(ec)));

  // The tool and its version.txt must never disagree, even if the process dies between the steps:
  // version.txt goes first (the copy then counts as absent), the rename replaces the old tool in one
  // step, and the new version.txt appears whole, by a rename of its own.
  stdfs::remove(version_file, ec);
  if (auto moved = fs::replace_file(tmp, exe); !moved)
    return Err(fmt::format("Не удалось переименовать {} в {}: {}", fs::path_text(tmp), fs::path_text(exe), moved.error()));
  auto version_tmp = *dir / "version.txt.tmp";
  // The tag is written to a side file first, so a half-written one never bears the final name. An
  // error from here on is returned although the new tool is already in place.
  if (auto written = fs::write_file(version_tmp, release.tag); !written)
    return Err("Не удалось записать version.txt: " + written.error());
  if (auto moved = fs::replace_file(version_tmp, version_file); !moved)
    return Err("Не удалось записать version.txt: " + moved.error());
  log::info(log::kUpdater, "yt-dlp обновлён до {} ({})", release.tag, fs::path_text(exe));
  return {};
}

}  // namespace kx::updater
