/*
 * Runs the yt-dlp updater against a local HTTPS server and checks what it returns, installs, logs
 * and sends to the page. The fixture ties together the server, an app whose settings point at it
 * and a log recorder. Its tests usually serve a consistent release and then replace single routes,
 * so the order of the set calls matters: the last one for a path wins. Refusals are tables of such
 * replacements, each run from a fresh old copy. The checksum list parser, file hashing and version
 * order are tested without a server, and the last test drives a separate process set up through
 * environment variables.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/json.h"
#include "downloader/tools.h"
#include "platform/process.h"
#include "support/invoke.h"
#include "support/release_server.h"
#include "support/test_app.h"
#include "updater/ytdlp_release.h"
#include "updater/ytdlp_update.h"

namespace kx::updater {
namespace {

namespace stdfs = std::filesystem;
using test::ReleaseServer;
using test::Route;

// Serves both as the route's key and as the path expected in the request log, because github_api
// is the server's bare root.
const std::string kLatest = "/repos/yt-dlp/yt-dlp/releases/latest";
// Some JSON and checksum cases below spell this name out as yt-dlp_linux, so they hold only while
// kExeAsset has that value.
const std::string kAsset(kExeAsset);
// A stand-in for the tool that can run once installed.
const std::string kExeBody = "#!/bin/sh\necho 2024.05.27\n" + std::string(3000, '#') + "\n";

std::string sha256_hex(std::string_view data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // 32 digest bytes give 64 lower-case digits, and sodium_bin2hex adds a terminating zero: 65
  // characters.
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// Keeps the assets in the order given, repeated names included. The url and id keys are ones the
// updater has no use for, so each release built here also passes unknown fields through its
// parser.
std::string release_json(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& assets) {
  json::Json j{{"url", "ignored"}, {"tag_name", tag}, {"assets", json::Json::array()}};
  for (auto& [name, url] : assets) j["assets"].push_back({{"name", name}, {"id", 1}, {"browser_download_url", url}});
  return j.dump();
}

// Declared ahead because a Refusal's setup takes the fixture by reference, while the fixture's
// expect_refusals takes Refusals.
struct YtDlpServer;

// One way of spoiling the good release, with the outcome it must have. The setup changes routes on
// the fixture's server and may call serve_release again with other contents.
struct Refusal {
  const char* name;
  std::function<void(YtDlpServer&)> setup;  // after the good release is served
  std::string expected;  // the whole text, or its beginning when it ends with "…"
  // Whether yt-dlp.tmp outlives the refused update. In the tables below only the transfer cut
  // short in mid-body sets it; checksum and size refusals must clean up.
  bool tmp_left;
};

// A GitHub-like HTTPS server, trusted through the test's CA file, with one release whose
// executable and sums are consistent.
struct YtDlpServer : ::testing::Test {
  // The order of these members is also their order of construction: the certificates go into
  // server_dir, the server needs both, the settings read the server's address and the CA path, and
  // the app takes the settings. Destruction runs backwards, so the app is gone before the server
  // it talks to.
  test::TempDir server_dir;
  test::TlsFiles tls = test::make_test_tls(server_dir.path());
  ReleaseServer server{server_dir.path(), tls};
  ServiceSettings services = [this] {
    ServiceSettings s;
    s.github_api = server.url("");
    s.ca_bundle = tls.ca_cert.string();
    return s;
  }();
  test::TestApp t{services};
  test::LogRecorder logs;
  stdfs::path bin = t.data_dir() / "bin";

  // Sets the three routes of an install anew, so it also undoes an earlier override or removal of
  // them. The default sums start with another file's line, so the lookup has to go by name, and
  // they are computed from the body passed in. An empty sums argument means this default; an empty
  // list needs its own server.set.
  void serve_release(const std::string& tag = "2024.05.27", const std::string& body = kExeBody,
                     const std::string& sums = "") {
    server.set(kLatest, {.body = release_json(tag, {{kAsset, server.url("/dl/" + kAsset)},
                                                    {"SHA2-256SUMS", server.url("/dl/SHA2-256SUMS")}})});
    server.set("/dl/" + kAsset, {.body = body});
    server.set("/dl/SHA2-256SUMS",
               {.body = sums.empty() ? sha256_hex("other") + "  yt-dlp.exe\n" + sha256_hex(body) + "  " + kAsset + "\n"
                                     : sums});
  }
  // Neither text matches what serve_release offers by default, so a file replaced by mistake shows
  // in expect_old_copy_kept.
  void put_old_copy() {
    test::write_file(bin / "yt-dlp", "OLD");
    test::write_file(bin / "version.txt", "2020.01.01");
  }
  void expect_old_copy_kept() {
    EXPECT_EQ(test::read_file(bin / "yt-dlp"), "OLD");
    EXPECT_EQ(test::read_file(bin / "version.txt"), "2020.01.01");
  }
  // Each case, from the old copy: the update is refused with the case's text, the old copy stays,
  // and yt-dlp.tmp is left only where the case says.
  void expect_refusals(const std::vector<Refusal>& cases, const HttpLimits& limits = {}) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Clears a yt-dlp.tmp left by the case before, which would otherwise spoil this case's
      // tmp_left check.
      stdfs::remove_all(bin);
      put_old_copy();
      // The server keeps the routes of the previous case, so the good release must be back in
      // place before the setup changes it.
      serve_release();
      c.setup(*this);
      auto r = update_yt_dlp(t.app, limits);
      // An unexpected success becomes a text too, so it fails the comparison with a readable
      // message.
      auto text = r ? "installed " + *r : r.error();
      // The ellipsis takes three bytes in UTF-8, so size() - 3 cuts off exactly that mark and
      // leaves the required beginning.
      if (c.expected.ends_with("…")) EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << text;
      else EXPECT_EQ(text, c.expected);
      expect_old_copy_kept();
      EXPECT_EQ(stdfs::exists(bin / "yt-dlp.tmp"), c.tmp_left);
    }
  }
};

// Follows one successful install from the first request to running the installed file, then checks
// the request order and the log.
TEST_F(YtDlpServer, UpdateInstallsVerifiedExecutableThatRuns) {
  serve_release();
  // GitHub answers asset downloads with a redirect; the body comes in pieces without a length.
  server.set("/dl/" + kAsset, {.status = 302, .headers = {{"Location", server.url("/cdn/" + kAsset)}}});
  // The 3027 bytes of kExeBody go out as three pieces of 1000 and one of 27, so the updater has to
  // assemble the file without knowing its size beforehand.
  server.set("/cdn/" + kAsset, {.body = kExeBody, .no_length = true, .chunk = 1000, .delay_ms = 5});
  put_old_copy();

  auto r = update_yt_dlp(t.app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "2024.05.27");
  EXPECT_EQ(test::read_file(bin / "yt-dlp"), kExeBody);
  EXPECT_EQ(test::read_file(bin / "version.txt"), "2024.05.27");
  EXPECT_FALSE(stdfs::exists(bin / "yt-dlp.tmp"));
  // The tools lookup must recognise what the updater has just written, including its version.
  auto d = downloader::downloaded_yt_dlp(t.app);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->version, "2024.05.27");

  // Installed with its run bit: it runs.
  platform::Command c;
  c.program = bin / "yt-dlp";
  c.pipe_stdout = true;
  auto ran = platform::run_captured(c);
  ASSERT_TRUE(ran) << ran.error();
  // After the echo line the body is one long shell comment, so nothing else is printed.
  EXPECT_EQ(ran->out, "2024.05.27\n");

  auto reqs = server.started();
  // The release JSON, the asset, its redirect target and the sums: a followed redirect counts as a
  // request of its own.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, kLatest);
  EXPECT_EQ(reqs[0].headers["accept"], "application/vnd.github+json");
  for (auto& q : reqs) EXPECT_EQ(q.headers["user-agent"], "korvex/0.1.0") << q.path;
  EXPECT_EQ(reqs[3].path, "/dl/SHA2-256SUMS");  // the sums only once the executable is on disk

  // The log names the address from the release, not the redirect's target under /cdn/.
  EXPECT_EQ(logs.matching("Скачиваем yt-dlp 2024.05.27 из " + server.url("/dl/" + kAsset)).size(), 1u);
  // Only the first 16 of the sum's 64 digits are logged on success.
  EXPECT_EQ(logs.matching("SHA-256 " + kAsset + " OK (" + sha256_hex(kExeBody).substr(0, 16) + "…)").size(), 1u);
  auto done = logs.matching("yt-dlp обновлён до 2024.05.27 (" + (bin / "yt-dlp").string() + ")");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "korvex_lib::updater");
}

#ifndef _WIN32
// The download's temporary file is created new: a link planted at its name is replaced, and the
// file it points to stays as it was.
TEST_F(YtDlpServer, APlantedLinkAtTheTemporaryNameIsNeverWrittenThrough) {
  serve_release();
  put_old_copy();
  auto victim = server_dir.path() / "victim";
  test::write_file(victim, "precious");
  // Opening this name for plain writing would follow the link and overwrite the victim file.
  stdfs::create_symlink(victim, bin / "yt-dlp.tmp");

  auto r = update_yt_dlp(t.app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(victim), "precious");
  EXPECT_EQ(test::read_file(bin / "yt-dlp"), kExeBody);
  // Reading the file follows links, so the content check above would not notice if the link itself
  // had been moved into place.
  EXPECT_FALSE(stdfs::is_symlink(bin / "yt-dlp"));
}
#endif

// Spoils one stage of the install per case: the sum, the list of sums, the executable's status or
// its transfer.
TEST_F(YtDlpServer, FailedChecksAndTransfersKeepThePreviousCopy) {
  // Three cases share this text: a release without a sums asset, a list answering 404 and a list
  // in which the parser finds no entry. A list that cannot be reached at all reports its
  // connection error instead.
  const std::string no_sum =
      "В релизе yt-dlp не найден проверяемый SHA-256 для " + kAsset + ". Обновление не установлено.";
  std::vector<Refusal> cases = {
      {"mismatch",
       [](YtDlpServer& f) { f.serve_release("2024.05.27", kExeBody, sha256_hex("tampered") + " *" + kAsset + "\n"); },
       "Контрольная сумма yt-dlp не совпала с официальной (" + sha256_hex("tampered").substr(0, 16) +
           "…). Загрузка отменена для безопасности. Повторите попытку — возможно, файл повредился по пути.",
       false},
      {"sums asset missing",
       [](YtDlpServer& f) {
         f.serve_release();
         // The list is still served at its path, but the release no longer names it, so the
         // updater has no address for it.
         f.server.set(kLatest, {.body = release_json("2024.05.27", {{kAsset, f.server.url("/dl/" + kAsset)}})});
       },
       no_sum, false},
      {"sums 404", [](YtDlpServer& f) { f.serve_release(); f.server.remove("/dl/SHA2-256SUMS"); }, no_sum, false},
      {"blank line before the entry",
       [](YtDlpServer& f) { f.serve_release("t", kExeBody, "\n" + sha256_hex(kExeBody) + "  " + kAsset + "\n"); }, no_sum,
       false},
      {"sums unreachable",
       [](YtDlpServer& f) {
         f.serve_release();
         // Nothing is expected to listen on port 1, so the request fails while connecting rather
         // than with an HTTP status.
         f.server.set(kLatest, {.body = release_json("t", {{kAsset, f.server.url("/dl/" + kAsset)},
                                                            {"SHA2-256SUMS", "https://127.0.0.1:1/SHA2-256SUMS"}})});
       },
       "Не удалось проверить SHA-256 yt-dlp: Не удалось скачать SHA2-256SUMS: error sending request for url "
       "(https://127.0.0.1:1/SHA2-256SUMS)…",
       false},
      {"executable 404", [](YtDlpServer& f) { f.serve_release(); f.server.remove("/dl/" + kAsset); },
       "Загрузка вернула статус 404 Not Found", false},
      {"transfer cut short",
       [](YtDlpServer& f) {
         f.serve_release();
         // The connection ends after 1000 of 3027 bytes; what has arrived stays behind as
         // yt-dlp.tmp.
         f.server.set("/dl/" + kAsset, {.body = kExeBody, .cut_after = 1000});
       },
       "Ошибка сетевого потока: request or response body error for url (…", true},
  };
  expect_refusals(cases);
  // The mismatch names both full sums in the log.
  auto lines = logs.matching("SHA-256 несовпадение: ожидалось " + sha256_hex("tampered") + " получено " + sha256_hex(kExeBody));
  // The recorder holds the lines of every case, but just one case serves the tampered sum, so one
  // match means it was logged once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
}

// What runs next comes over HTTPS only: a plain-HTTP server offering the very same files, reached
// directly or by a redirect from the HTTPS one, is never used, and the old copy stays.
TEST_F(YtDlpServer, PlainHttpIsRefusedRedirectsIncluded) {
  test::TempDir plain_dir;
  // Without TLS files the server speaks plain HTTP. It offers a complete release with a correct
  // sum, so a refusal cannot be put down to a missing or damaged file.
  ReleaseServer plain(plain_dir.path());
  plain.set(kLatest, {.body = release_json("2024.05.27", {{kAsset, plain.url("/dl/" + kAsset)},
                                                          {"SHA2-256SUMS", plain.url("/dl/SHA2-256SUMS")}})});
  plain.set("/dl/" + kAsset, {.body = kExeBody});
  plain.set("/dl/SHA2-256SUMS", {.body = sha256_hex(kExeBody) + "  " + kAsset + "\n"});
  const std::string only_https = "only https is allowed";
  // Always lists both assets, so a case differs from the good release in nothing but where they
  // are fetched from.
  auto exe_at = [](const std::string& exe, const std::string& sums) {
    return release_json("2024.05.27", {{kAsset, exe}, {"SHA2-256SUMS", sums}});
  };
  // For the direct cases the release JSON itself names the plain address. For the redirects the
  // JSON stays as it was and the HTTPS route answers with the plain address, so the error names
  // both the URL asked for and the target refused.
  std::vector<Refusal> cases = {
      {"executable over http",
       [&](YtDlpServer& f) { f.server.set(kLatest, {.body = exe_at(plain.url("/dl/" + kAsset), f.server.url("/dl/SHA2-256SUMS"))}); },
       "Ошибка скачивания yt-dlp: error sending request for url (" + plain.url("/dl/" + kAsset) + "): " + only_https,
       false},
      {"executable redirected to http",
       [&](YtDlpServer& f) { f.server.set("/dl/" + kAsset, {.status = 302, .headers = {{"Location", plain.url("/dl/" + kAsset)}}}); },
       "Ошибка скачивания yt-dlp: error following redirect for url (" + server.url("/dl/" + kAsset) + "): refused " +
           plain.url("/dl/" + kAsset) + ": " + only_https,
       false},
      {"sums over http",
       [&](YtDlpServer& f) { f.server.set(kLatest, {.body = exe_at(f.server.url("/dl/" + kAsset), plain.url("/dl/SHA2-256SUMS"))}); },
       "Не удалось проверить SHA-256 yt-dlp: Не удалось скачать SHA2-256SUMS: error sending request for url (" +
           plain.url("/dl/SHA2-256SUMS") + "): " + only_https + ". Обновление не установлено.",
       false},
      {"sums redirected to http",
       [&](YtDlpServer& f) { f.server.set("/dl/SHA2-256SUMS", {.status = 301, .headers = {{"Location", plain.url("/dl/SHA2-256SUMS")}}}); },
       "Не удалось проверить SHA-256 yt-dlp: Не удалось скачать SHA2-256SUMS: error following redirect for url (" +
           server.url("/dl/SHA2-256SUMS") + "): refused " + plain.url("/dl/SHA2-256SUMS") + ": " + only_https +
           ". Обновление не установлено.",
       false},
  };
  expect_refusals(cases);
  EXPECT_TRUE(plain.started("/dl/" + kAsset).empty());

  // The release API itself over plain HTTP.
  ServiceSettings s = services;
  // The copy keeps the CA file, so the API's address is the one setting that differs.
  s.github_api = plain.url("");
  test::TestApp over_http(s);
  auto r = update_yt_dlp(over_http.app);
  EXPECT_EQ(r ? "installed " + *r : r.error(), "Не удалось запросить GitHub: error sending request for url (" + plain.url(kLatest) + "): " + only_https);
  // This second app has a data folder of its own with no old copy in it, so an install would show
  // as a new file.
  EXPECT_FALSE(stdfs::exists(over_http.data_dir() / "bin" / "yt-dlp"));
  // Covers the four cases above as well as the direct call: the refusal comes before a request is
  // sent.
  EXPECT_TRUE(plain.requests().empty());
}

// Every body has a size limit: an endless or oversized answer ends with a clear error at the limit,
// and nothing of it is left on disk.
TEST_F(YtDlpServer, OversizedBodiesAreRefusedAndLeaveNothing) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The expected texts below spell out the default of 4 MiB, so a changed default should fail here
  // first.
  EXPECT_EQ(HttpLimits{}.api.max_body, 4 * kMiB);
  EXPECT_EQ(HttpLimits{}.download.max_body, 256 * kMiB);
  HttpLimits limits;  // the product's for the release JSON and the sums; the executable's made small
  // The sums list falls under the api limit, not this one, which is why its error speaks of 4 MiB
  // and the executable's of 1 MiB.
  limits.download.max_body = kMiB;
  const std::string json_too_large = "Ответ GitHub слишком велик: the response body for url (" + server.url(kLatest) +
                                     ") is larger than 4 MiB";
  const std::string exe_too_large = "Файл yt-dlp слишком велик: the response body for url (" +
                                    server.url("/dl/" + kAsset) + ") is larger than 1 MiB";
  // Without an announced length the excess shows only by counting bytes as they arrive; with one,
  // such as 2 MiB against a limit of 1 MiB, it is known from the headers. Both must end in the
  // same text.
  std::vector<Refusal> cases = {
      {"endless release JSON", [](YtDlpServer& f) { f.server.set(kLatest, {.filler = 64 * kMiB}); }, json_too_large, false},
      {"release JSON announced at 2 GiB",
       [](YtDlpServer& f) { f.server.set(kLatest, {.filler = 64 * kMiB, .length = 2048 * kMiB}); }, json_too_large, false},
      {"endless executable", [](YtDlpServer& f) { f.server.set("/dl/" + kAsset, {.filler = 64 * kMiB}); }, exe_too_large,
       false},
      {"executable announced larger than the limit",
       [](YtDlpServer& f) { f.server.set("/dl/" + kAsset, {.filler = 2 * kMiB, .length = 2 * kMiB}); }, exe_too_large, false},
      {"endless sums",
       [](YtDlpServer& f) { f.server.set("/dl/SHA2-256SUMS", {.filler = 64 * kMiB}); },
       "Не удалось проверить SHA-256 yt-dlp: SHA2-256SUMS слишком велик: the response body for url (" +
           server.url("/dl/SHA2-256SUMS") + ") is larger than 4 MiB. Обновление не установлено.",
       false},
  };
  expect_refusals(cases, limits);
  // An executable exactly at the limit is fine.
  std::string at_limit = kExeBody + std::string(kMiB - kExeBody.size(), '#');
  // The padding is 1048576 - 3027 = 1045549 characters, and serve_release computes the sum from
  // the padded body, so the checksum still matches.
  serve_release("2024.05.27", at_limit);
  auto r = update_yt_dlp(t.app, limits);
  ASSERT_TRUE(r) << r.error();
  // The limit is inclusive: a body is refused only when it is larger.
  EXPECT_EQ(test::read_file(bin / "yt-dlp").size(), kMiB);
}

// The server sends 100 bytes and then falls silent with the connection open. The read limit has to
// end the wait, and the error must say that it timed out.
TEST_F(YtDlpServer, StalledBodyEndsAtTheReadLimit) {
  serve_release();
  server.set("/dl/" + kAsset, {.body = kExeBody, .stall_after = 100});
  put_old_copy();
  HttpLimits limits;
  limits.download.read = std::chrono::milliseconds(300);
  // A steady clock is not moved by changes of the system time, so the difference is true elapsed
  // time.
  auto start = std::chrono::steady_clock::now();
  auto r = update_yt_dlp(t.app, limits);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Ошибка сетевого потока: request or response body error")) << r.error();
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_LT(took, std::chrono::seconds(40));  // the server would stay silent for a minute
  expect_old_copy_kept();
  EXPECT_EQ(test::read_file(bin / "yt-dlp.tmp").size(), 100u);  // left as far as it was written
}

// Tests fetching and parsing the release alone, without an install. Names must match exactly, in
// contrast to the sums list, where capitals are accepted: neither YT-DLP_LINUX nor a name with a
// trailing space is taken for the asset.
TEST_F(YtDlpServer, ReleaseJsonRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // exact, or a beginning ending in "…"
  };
  const std::string parse = "Ошибка разбора JSON GitHub: error decoding response body: ";
  // The release is parsed but its assets are not downloaded, so this address needs no route.
  const std::string url = server.url("/x");
  std::vector<Case> cases = {
      {"malformed", "{\"tag_name\": \"x\", \"assets\": [", parse + "…"},
      {"duplicate tag", R"({"tag_name":"a","tag_name":"b","assets":[]})", parse + "duplicate field `tag_name`…"},
      {"duplicate asset key", R"({"tag_name":"a","assets":[{"name":"x","name":"y","browser_download_url":"u"}]})",
       parse + "duplicate field `name`…"},
      {"null tag", R"({"tag_name":null,"assets":[]})", parse + "invalid type: null, expected a string"},
      {"missing tag", R"({"assets":[]})", parse + "missing field `tag_name`"},
      {"missing url", R"({"tag_name":"a","assets":[{"name":"x"}]})", parse + "missing field `browser_download_url`"},
      {"trailing content", R"({"tag_name":"a","assets":[]} x)", parse + "…"},
      {"empty assets", R"({"tag_name":"a","assets":[]})", "В релизе нет ассета " + kAsset},
      {"name in other case",
       release_json("a", {{"YT-DLP_LINUX", url}, {"yt-dlp.exe ", url}, {"SHA2-256SUMS", url}}),
       "В релизе нет ассета " + kAsset},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set(kLatest, {.body = c.body});
    auto r = fetch_latest_ytdlp_release(t.app);
    ASSERT_FALSE(r);
    if (c.expected.ends_with("…")) EXPECT_TRUE(r.error().starts_with(c.expected.substr(0, c.expected.size() - 3))) << r.error();
    else EXPECT_EQ(r.error(), c.expected);
  }

  // Unknown keys of any type are skipped; a duplicated unknown key is fine; the last asset of a name wins.
  server.set(kLatest, {.body = R"({"x":{"a":[1,{"b":null}]},"x":2,"tag_name":" v1 ","assets":[)"
                               R"({"name":"yt-dlp_linux","browser_download_url":"first"},)"
                               R"({"name":"SHA2-256SUMS","browser_download_url":"s","size":5},)"
                               R"({"name":"yt-dlp_linux","browser_download_url":"second"}]} )" "\n"});
  auto ok = fetch_latest_ytdlp_release(t.app);
  ASSERT_TRUE(ok) << ok.error();
  // The tag is kept as sent, spaces included.
  EXPECT_EQ(ok->tag, " v1 ");
  EXPECT_EQ(ok->exe_url, "second");
  // The address of the sums is optional at this stage; a release without it parses, and the
  // refusal comes later, in update_yt_dlp.
  EXPECT_EQ(ok->sums_url, std::optional<std::string>("s"));

  // The body {} would fail to parse for want of tag_name, so the error text shows that the status
  // is looked at first.
  server.set(kLatest, {.status = 404, .body = "{}"});
  auto missing = fetch_latest_ytdlp_release(t.app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "GitHub вернул статус 404 Not Found");
}

// Compares only the beginning, because the system's reason for the failed connection follows it.
TEST(YtDlpRelease, UnreachableApiIsARequestError) {
  ServiceSettings s;
  s.github_api = "https://127.0.0.1:1";
  test::TestApp t(s);
  auto r = fetch_latest_ytdlp_release(t.app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Не удалось запросить GitHub: error sending request for url "
                                    "(https://127.0.0.1:1/repos/yt-dlp/yt-dlp/releases/latest): "))
      << r.error();
}

// The first token of a line must be a sum of 64 hex digits and the second the file name, compared
// without regard to case and after dropping leading asterisks; further tokens are ignored. A line
// with a malformed sum is skipped, but a line with fewer than two tokens ends the search, even if
// a good entry follows. The sum comes back in lower case.
TEST(YtDlpRelease, Sha256SumsParsing) {
  const std::string lower = sha256_hex("x");
  std::string upper = lower;
  // Hex digits are ASCII, so a plain char stays within the range toupper accepts.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string other = sha256_hex("y");
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> sum;
  };
  // For the malformed sums, lower.substr(1) has 63 digits and lower with a 0 appended has 65,
  // while the one starting with g has the right length but a wrong letter. Each time the search
  // must go on to the line holding the other sum.
  std::vector<Case> cases = {
      {"plain", lower + "  yt-dlp_linux\n", lower},
      {"asterisks, capitals, upper-case sum, third token", upper + " **YT-DLP_LINUX extra\n", lower},
      {"CRLF and no final line feed", other + "  yt-dlp.exe\r\n" + lower + "\tyt-dlp_linux", lower},
      {"short and long sums skipped", lower.substr(1) + " yt-dlp_linux\n" + lower + "0 yt-dlp_linux\n" + other +
                                          " yt-dlp_linux\n", other},
      {"letter beyond f skipped", "g" + lower.substr(1) + " yt-dlp_linux\n" + other + " yt-dlp_linux\n", other},
      {"unicode white space separates", lower + "\u3000yt-dlp_linux\n", lower},
      {"single token line ends the search", other + " yt-dlp.exe\nlonely\n" + lower + " yt-dlp_linux\n", std::nullopt},
      {"white-space line ends the search", " \t\n" + lower + " yt-dlp_linux\n", std::nullopt},
      {"longer name", lower + " yt-dlp_linux.zip\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_sha256sums(c.text), c.sum) << c.name;
  // A name passed in replaces the default one.
  EXPECT_EQ(parse_sha256sums(lower + " yt-dlp.exe\n", "yt-dlp.exe"), lower);
}

TEST(YtDlpRelease, Sha256OfFiles) {
  test::TempDir dir;
  auto small = test::write_file(dir / "abc", "abc");
  // The published SHA-256 test value for abc, which checks the hashing independently of the helper
  // above.
  EXPECT_EQ(sha256_file(small).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big;
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 but byte
  // 256 is 1793 mod 256 = 1. A block read twice or out of order therefore changes the sum.
  for (int i = 0; i < 200'000; ++i) big += static_cast<char>(i * 7 + i / 251);
  auto large = test::write_file(dir / "big", big);  // more than three buffers' worth
  EXPECT_EQ(sha256_file(large).value(), sha256_hex(big));
  auto missing = sha256_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Не удалось открыть " + (dir / "none").string() + ": No such file or directory (os error 2)");
}

TEST_F(YtDlpServer, TwoInstallsAreSerialisedByTheLock) {
  serve_release();
  // Seven pieces 40 ms apart stretch the download to about a quarter of a second, long enough for
  // the two installs to overlap if nothing held one back.
  server.set("/dl/" + kAsset, {.body = kExeBody, .chunk = 500, .delay_ms = 40});
  // Both start as errors, so a thread that stored no result would fail the assertions. Each thread
  // writes its own variable, and they are read only after the joins.
  Result<std::string> a = Err(""), b = Err("");
  std::thread first([&] { a = update_yt_dlp(t.app); });
  std::thread second([&] { b = update_yt_dlp(t.app); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Each install's requests come one after the other, never interleaved with the other's.
  std::vector<std::string> order;
  for (auto& r : server.started()) order.push_back(r.path);
  // The second install makes the full set of requests although this version is already in place:
  // update_yt_dlp does not compare versions, unlike the startup pass.
  std::vector<std::string> one = {kLatest, "/dl/" + kAsset, "/dl/SHA2-256SUMS"};
  std::vector<std::string> expected = one;
  expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(order, expected);
  EXPECT_EQ(test::read_file(bin / "yt-dlp"), kExeBody);
}

// The steps share one data folder, log and event list and build on each other, so their order
// matters and the counts are running totals.
TEST_F(YtDlpServer, StartupPass) {
  // Switched off: no request, one info line.
  test::write_file(t.data_dir() / "config.json", R"({"disable_auto_update": true})");
  serve_release();
  startup_ytdlp_auto_update(t.app);
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, "Авто-обновление yt-dlp отключено в настройках");
  EXPECT_EQ(logs.lines()[0].target, "korvex_lib");

  // First start, no private copy: installs and tells the page.
  stdfs::remove(t.data_dir() / "config.json");
  startup_ytdlp_auto_update(t.app);
  EXPECT_EQ(logs.matching("yt-dlp авто-обновлён до 2024.05.27").size(), 1u);
  auto events = t.events->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "yt-dlp-updated");
  EXPECT_EQ(events[0].payload, json::Json("2024.05.27"));

  // Same version: nothing downloaded.
  auto before = server.started("/dl/" + kAsset).size();
  startup_ytdlp_auto_update(t.app);
  EXPECT_EQ(logs.matching("yt-dlp актуален, обновление не требуется").size(), 1u);
  EXPECT_EQ(server.started("/dl/" + kAsset).size(), before);

  // A failing check: a warning, no event, the copy stays.
  server.set(kLatest, {.status = 500});
  startup_ytdlp_auto_update(t.app);
  auto warn = logs.matching("Авто-проверка yt-dlp не удалась: GitHub вернул статус 500 Internal Server Error (используем bundled)");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  // Still the single event of the first install.
  EXPECT_EQ(t.events->events().size(), 1u);
  EXPECT_EQ(test::read_file(bin / "version.txt"), "2024.05.27");
}

TEST_F(YtDlpServer, CheckComparesWithTheDownloadedCopyOrThePageVersion) {
  serve_release("2024.05.27");
  // With no downloaded copy yet, the version given by the page is the current one.
  auto r = check_yt_dlp_update(t.app, "2023.03.04");
  ASSERT_TRUE(r) << r.error();
  // Compared as text, so the order of the keys is part of the check.
  EXPECT_EQ(r->dump(), R"({"current":"2023.03.04","latest":"2024.05.27","has_update":true})");
  EXPECT_EQ(logs.matching("Проверка обновлений yt-dlp: current=2023.03.04 latest=2024.05.27 has_update=true").size(), 1u);

  stdfs::permissions(test::write_file(bin / "yt-dlp", "x"), stdfs::perms::owner_all);
  // The white space around the version must be dropped before comparing; otherwise the equal
  // versions would count as different.
  test::write_file(bin / "version.txt", " 2024.05.27\r\n");
  r = check_yt_dlp_update(t.app, "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"current":"2024.05.27","latest":"2024.05.27","has_update":false})");

  server.set(kLatest, {.status = 403});
  r = check_yt_dlp_update(t.app, "2023.03.04");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GitHub вернул статус 403 Forbidden");
}

TEST(YtDlpUpdate, VersionOrderIsByteOrder) {
  EXPECT_TRUE(is_newer_version("2024.05.27", "2024.05.26"));
  EXPECT_TRUE(is_newer_version("2024.05.27.1", "2024.05.27"));
  EXPECT_FALSE(is_newer_version("2024.05.27", "2024.05.27"));
  // The strings first differ at the sixth character, where '1' sorts before '9', so October counts
  // as older than an unpadded September.
  EXPECT_FALSE(is_newer_version("2024.10.01", "2024.9.01"));  // digits are not numbers
  EXPECT_TRUE(is_newer_version("x", ""));
  // 0xC3 is 195 and 'z' is 122; as signed characters 0xC3 would be -61 and the order would turn
  // round.
  EXPECT_TRUE(is_newer_version("\xC3\xA9", "z"));  // bytes compare unsigned
}

// Repeats the startup install in a separate process, where the settings can only arrive through
// the environment.
TEST(YtDlpUpdate, StartupTaskThroughTheCommandProcess) {
  test::TempDir dir;
  auto tls = test::make_test_tls(dir.path());
  ReleaseServer server(dir.path(), tls);
  // The addresses end in /a and /s, so the assets must be found by their name in the JSON, not by
  // the file name in the URL.
  server.set(kLatest, {.body = release_json("2024.05.27", {{kAsset, server.url("/a")}, {"SHA2-256SUMS", server.url("/s")}})});
  server.set("/a", {.body = kExeBody});
  server.set("/s", {.body = sha256_hex(kExeBody) + "  " + kAsset + "\n"});
  test::InvokeSession s(dir / "home", true,
                        {{"KX_GITHUB_API", server.url("")}, {"KX_CA_BUNDLE", tls.ca_cert.string()}});
  // The event follows the finished install, so waiting for it ensures that the check below finds
  // the new copy.
  auto e = s.wait_event("yt-dlp-updated", [](const json::Json&) { return true; });
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, json::Json("2024.05.27"));
  // The downloaded copy takes precedence over the version the page passes: current is 2024.05.27,
  // not 2023.03.04.
  auto check = s.call("check_yt_dlp_update", {{"sidecarVersion", "2023.03.04"}});
  EXPECT_EQ(check["ok"].dump(), R"({"current":"2024.05.27","latest":"2024.05.27","has_update":false})");
  auto updated = s.call("update_yt_dlp");
  EXPECT_EQ(updated["ok"], "2024.05.27");
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace kx::updater
