/*
 * Fetches a release manifest, decides whether it offers something newer, and downloads, verifies
 * and launches the installer. An Updater comes from build, which refuses settings without an https
 * endpoint or a readable key. check yields a Release, download turns that Release into a verified
 * body held in memory, and install writes the body to a new private folder and starts it. The
 * caller must keep that order, because install does no verification of its own. The updater's
 * settings and key stay unchanged throughout; each request builds its own client with its own
 * limits.
 */
#include "app_updater/updater.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "app_updater/semver.h"
#include "common/json.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kx::app_updater {
namespace {

namespace stdfs = std::filesystem;

// A missing member and a null one both give an empty optional; a repeated key or a value of
// another type is an error.
Result<std::optional<std::string>> optional_string_member(const json::Parsed& parsed, const json::Json& obj,
                                                          const char* key) {
  if (auto dup = json::duplicate_error(parsed, "", {key}); !dup.empty()) return Err(dup);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Err(json::invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// A file name for the installer from the last part of its address, safe in any folder.
std::string installer_file_name(std::string_view url) {
  auto end = url.find_first_of("?#");
  // When there is no query or fragment `end` is npos, and substr then keeps the whole text. For
  // example "/files/app%20setup.exe?v=2" ends up as "app_20setup.exe".
  url = url.substr(0, end);
  auto slash = url.rfind('/');
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  for (auto& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  // The name is empty when the address ends in a slash. A name made only of dots, such as "..",
  // would point to a folder and not to a file in it.
  if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "korvex-installer";
  return name;
}

// Makes a folder with a random name under the system's temporary folder. A name already taken
// leads to another try, eight in all; other errors end the search at once.
Result<stdfs::path> make_private_folder() {
  std::error_code ec;
  auto base = stdfs::temp_directory_path(ec);
  if (ec) return Err(fs::os_error(ec));
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char rnd[8];
    randombytes_buf(rnd, sizeof rnd);
    // Two hex digits for each of the 8 random bytes and the closing NUL: 17 characters.
    char hex[sizeof rnd * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, rnd, sizeof rnd);
    auto dir = base / (std::string("korvex-update-") + hex);
    // create_directory fails on anything already there, links included.
    if (stdfs::create_directory(dir, ec)) {
      // Access is narrowed to the owner while the folder is still empty, before the caller writes
      // the installer into it.
      stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
      if (ec) return Err(fs::os_error(ec));
      return dir;
    }
    // An existing folder makes create_directory return false without an error, while another kind
    // of entry gives file_exists; both mean that the name is taken. Anything else, such as a
    // missing permission, would most likely recur with the next name.
    if (ec && ec != std::errc::file_exists) return Err(fs::os_error(ec));
  }
  return Err("no free temporary folder name");
}

}  // namespace

// The general shape is checked before the versions are compared, so a manifest without `platforms`
// fails even when it offers nothing newer. The entry for `target` is read only for a newer
// release: a manifest that lacks this platform is no error for an application that is up to date.
Result<std::optional<Release>> parse_manifest(std::string_view text, std::string_view current, std::string_view target) {
  auto fail = [](const std::string& why) { return Err("invalid release manifest: " + why); };
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  const auto& root = parsed->value;
  if (!root.is_object()) return fail(json::invalid_type(root, "a manifest object"));
  auto version = json::required_string(*parsed, root, "", "version");
  if (!version) return fail(version.error());
  auto notes = optional_string_member(*parsed, root, "notes");
  if (!notes) return fail(notes.error());
  auto pub_date = optional_string_member(*parsed, root, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  if (auto dup = json::duplicate_error(*parsed, "", {"platforms"}); !dup.empty()) return fail(dup);
  auto platforms = root.find("platforms");
  if (platforms == root.end()) return fail("missing field `platforms`");
  if (!platforms->is_object()) return fail("`platforms`: " + json::invalid_type(*platforms, "a map"));
  if (auto dup = json::first_duplicate_error(*parsed, "/platforms"); !dup.empty()) return fail(dup);

  auto release_version = parse_semver(*version);
  if (!release_version) return fail(release_version.error());
  auto current_version = parse_semver(current);
  // Reported without the manifest prefix, since the text at fault is the application's own
  // version.
  if (!current_version) return Err("the current version is not a semantic version: " + current_version.error());
  // Equal counts as not newer, and an older release is never offered: with 1.3.0 running, both
  // 1.3.0+7 and 1.2.9 give none.
  if (compare_precedence(*release_version, *current_version) <= 0) return std::optional<Release>{};

  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end()) return Err(fmt::format("the release manifest has no entry for platform {}", target));
  if (!entry->is_object()) return fail(json::invalid_type(*entry, "a platform entry"));
  auto pointer = "/platforms/" + std::string(target);
  auto url = json::required_string(*parsed, *entry, pointer, "url");
  if (!url) return fail(url.error());
  auto signature = json::required_string(*parsed, *entry, pointer, "signature");
  if (!signature) return fail(signature.error());
  return std::optional<Release>(Release{*version, *notes, *pub_date, *url, *signature});
}

// The hooks for real use: `start` launches the installer as a detached process, and `exit` ends
// this one without returning.
InstallHooks system_install_hooks() {
  InstallHooks h;
  h.start = [](const stdfs::path& program, const std::vector<std::string>& args) {
    return platform::start_detached(program.string(), args);
  };
  h.exit = [](int code) {
    // At once: no destructors of other threads' state; the log writes each line through. Not
    // fflush(nullptr): it would wait for stdin's lock, which a blocked reader may hold.
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no exit handlers and need not flush open streams, so the two flushes have to come
    // before it.
    std::_Exit(code);
  };
  return h;
}

// The constructor is private, so settings pass these checks before an Updater is made from them.
// The key is decoded once here and kept for the later downloads.
Result<Updater> Updater::build(UpdaterSettings settings) {
  if (settings.endpoint.empty()) return Err("no release endpoint is configured");
  if (!settings.endpoint.starts_with("https://"))
    return Err(fmt::format("the release endpoint must use https: {}", settings.endpoint));
  auto key = decode_public_key(settings.pubkey);
  if (!key) return Err(key.error());
  return Updater(std::move(settings), *key);
}

Result<std::optional<Release>> Updater::check() const {
  auto client = net::Client::build(
      {std::string(kUpdaterUserAgent), settings_.manifest_limits, settings_.extra_ca_file});
  if (!client) return Err(client.error());
  std::string body;
  auto t = client->get_all(settings_.endpoint, {"Accept: application/json"}, body);
  // Without a head there was no answer at all. With one, a bad status is reported ahead of a
  // transfer error, and an error after a good head still rejects the body, so an incomplete
  // manifest is not parsed.
  if (!t.head) return Err(t.error.value_or("no response"));
  if (!t.head->success())
    return Err("Release manifest request failed with status: " + net::status_text(t.head->status));
  if (t.error) return Err(*t.error);
  return parse_manifest(body, settings_.current_version, settings_.target);
}

// Collects the body in memory and returns it only once its signature matches. `on_chunk` runs for
// each piece as it arrives, `on_done` once after a complete transfer; a failed transfer never
// reaches `on_done`.
Result<std::string> Updater::download(const Release& release, const OnChunk& on_chunk,
                                      const std::function<void()>& on_done) const {
  auto client = net::Client::build(
      {std::string(kUpdaterUserAgent), settings_.download_limits, settings_.extra_ca_file});
  if (!client) return Err(client.error());
  std::string body;
  // Filled in by the head callback and then passed along with each piece; it stays empty when the
  // server sends no Content-Length.
  std::optional<std::uint64_t> total;
  auto t = client->get(
      release.url, {"Accept: application/octet-stream"},
      [&](const net::Head& head) {
        if (!head.success()) return false;
        if (auto len = head.header("Content-Length")) total = net::parse_content_length(*len);
        return true;
      },
      [&](std::string_view piece) {
        // Passes the length of this piece alone; adding up is left to the caller.
        on_chunk(piece.size(), total);
        body.append(piece);
        return true;
      });
  if (!t.head) return Err(t.error.value_or("no response"));
  // Tested before `t.error` because the head callback has refused such an answer itself, and the
  // status says more than a broken-off transfer.
  if (!t.head->success()) return Err("Download request failed with status: " + net::status_text(t.head->status));
  if (t.error) return Err(*t.error);
  // Means that all bytes have arrived, not that they are accepted: the signature check comes next.
  on_done();
  if (auto ok = verify_minisign(body, release.signature, key_); !ok) return Err(ok.error());
  return body;
}

// `body` must be what download returned for this same release, since its signature is not checked
// again here.
Result<void> Updater::install(const Release& release, const std::string& body, const InstallHooks& hooks) const {
  auto dir = make_private_folder();
  if (!dir) return Err("failed to create a folder for the installer: " + dir.error());
  // A failure leaves no installer behind.
  auto fail = [&](const std::string& text) {
    std::error_code ignored;
    // The result of the clean-up is ignored so that the caller gets the first error, the one that
    // explains the failure.
    stdfs::remove_all(*dir, ignored);
    return Err(text);
  };
  auto installer = *dir / installer_file_name(release.url);
  if (auto w = fs::write_file(installer, body); !w) return fail("failed to write the installer: " + w.error());
  std::error_code ec;
  // Besides keeping others out, this sets the execute permission, which a newly written file
  // normally lacks on Linux and which starting it requires.
  stdfs::permissions(installer, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  if (ec) return fail("failed to write the installer: " + fs::os_error(ec));
  // After a successful start the folder stays, because the installer runs from it.
  if (auto started = hooks.start(installer, {std::string(kPassiveArg)}); !started)
    return fail("failed to start the installer: " + started.error());
  hooks.exit(0);
  // Reached only with a hook that returns; the system one has ended the process by now.
  return {};
}

}  // namespace kx::app_updater
