/*
 * Exercises the application updater, from reading the release manifest to starting the installer,
 * against a local HTTPS server. The fixture provides that server, a signed shell script as the
 * installer, and hooks that record the start and the exit code, so the test process survives an
 * install. Most fixture tests publish a valid release with serve(), spoil one part of it, and
 * compare the reply, the log lines or the progress events. One test drives a separate command
 * process instead, and the last ones need no server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app_updater/app_update.h"
#include "app_updater/minisign.h"
#include "app_updater/semver.h"
#include "app_updater/updater.h"
#include "platform/process.h"
#include "support/invoke.h"
#include "support/minisign_keys.h"
#include "support/release_server.h"
#include "support/test_app.h"

namespace kx::app_updater {
namespace {

namespace stdfs = std::filesystem;
using test::ReleaseServer;
using test::Route;
using test::SigningKey;

const std::string kManifest = "/releases/latest.json";
// The escaped space and the query are there on purpose: the name on disk is derived from this URL
// and must come out as korvex_20setup.run, with the percent sign replaced and the query dropped.
const std::string kInstallerPath = "/dl/korvex%20setup.run?token=1";

// Waits for a file that another process writes whole under a temporary name, then renames.
bool wait_for_file(const stdfs::path& p) {
  return test::wait_until([&] { return stdfs::exists(p); });
}

// An HTTPS release server with a certificate trusted only through the test's CA file, a manifest
// and a signed installer script that leaves a marker with its arguments.
struct AppUpdateServer : ::testing::Test {
  // Members are initialised in the order of declaration, and later ones read earlier ones: server
  // needs dir and tls, installer needs marker, services needs server, key and tls, and t needs
  // services. Keep that order when adding or moving a member.
  test::TempDir dir;
  test::TlsFiles tls = test::make_test_tls(dir.path());
  ReleaseServer server{dir.path(), tls};
  SigningKey key;
  stdfs::path marker = dir / "installer-ran";
  // It removes its own folder, as nobody else will. The marker appears whole, under its name at the end.
  std::string installer = "#!/bin/sh\necho \"$@\" > '" + marker.string() + ".part' && mv '" + marker.string() +
                          ".part' '" + marker.string() + "'\nrm -rf \"$(dirname \"$0\")\"\n" +
                          std::string(5000, '#') + "\n";
  // These settings point the updater at the local server, its CA file and the fixture's own key.
  // Tests that need a spoiled setting change a copy and build another TestApp from it.
  ServiceSettings services = [this] {
    ServiceSettings s;
    s.release_endpoint = server.url(kManifest);
    s.updater_pubkey = key.public_setting();
    s.ca_bundle = tls.ca_cert.string();
    return s;
  }();
  test::TestApp t{services};
  test::LogRecorder logs;

  // Records what the install would do to the process instead of doing it.
  std::vector<std::string> started;
  // Permissions of the folder holding each started program, in step with the entries of started.
  std::vector<stdfs::perms> folder_perms;
  std::vector<int> exits;
  AppUpdateOptions options = [this] {
    AppUpdateOptions o;
    // The default hook has to be copied before it is replaced, since the replacement calls it: the
    // installer script really runs, and only the exit is held back.
    auto real_start = o.hooks.start;
    o.hooks.start = [this, real_start](const stdfs::path& program, const std::vector<std::string>& args) {
      started.push_back(program.string());
      // Read before the real start, because the script deletes its own folder and could be done
      // before a later look at it.
      folder_perms.push_back(stdfs::status(program.parent_path()).permissions() & stdfs::perms::all);
      return real_start(program, args);
    };
    // With the exit only recorded, install_app_update returns to the test, which can then inspect
    // the result.
    o.hooks.exit = [this](int code) { exits.push_back(code); };
    return o;
  }();

  // Takes the signature as plain text and encodes it in base64 itself, so a caller must not encode
  // it first. Null notes leave the field out altogether. The entry for the other system comes
  // along so that a reader which ignores the platform would pick the wrong address.
  std::string manifest(const std::string& version, const std::string& signature, const char* notes = "Исправления") {
    json::Json m{{"version", version}, {"pub_date", "2025-01-01T00:00:00Z"}};
    if (notes) m["notes"] = notes;
    m["platforms"] = {{"windows-x86_64", {{"url", "https://example.invalid/x.exe"}, {"signature", "x"}}},
                      {std::string(kTarget), {{"url", server.url(kInstallerPath)}, {"signature", test::base64(signature)}}}};
    return m.dump();
  }
  // Publishes a consistent release and undoes what an earlier case did to the two routes. The
  // signature is made over installer even when the route brings a body of its own; a route without
  // a body gets the installer, so callers can set just the delivery, such as chunk size or delay.
  void serve(const std::string& version = "0.2.0", Route installer_route = {}) {
    server.set(kManifest, {.body = manifest(version, key.minisig(installer))});
    if (installer_route.body.empty()) installer_route.body = installer;
    server.set("/dl/korvex%20setup.run?token=1", installer_route);
  }
  // Returns the payloads of all progress events recorded by t so far, not just those of the last
  // call. Tests with several installs therefore compare sizes before and after.
  std::vector<json::Json> progress() {
    std::vector<json::Json> out;
    for (auto& e : t.events->events())
      if (e.name == "app-update-progress") out.push_back(e.payload);
    return out;
  }
};

TEST_F(AppUpdateServer, CheckReportsANewerRelease) {
  serve("0.2.0");
  auto r = check_app_update(t.app, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"available":true,"current_version":"0.1.0","new_version":"0.2.0","body":"Исправления"})");
  auto reqs = server.started(kManifest);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["user-agent"], std::string(kUpdaterUserAgent));
  // A successful check leaves no log line, even when it finds an update.
  EXPECT_TRUE(logs.lines().empty());

  struct Case {
    std::string version;
    const char* notes;
    std::string reply;
  };
  // The running version is 0.1.0. An equal version, one that differs only in build metadata and an
  // older one are no update. 0.1.1-rc.1 is one: it ranks below 0.1.1 but above 0.1.0. Missing
  // notes become a null body.
  for (auto& c : std::vector<Case>{
           {"0.1.0", "n", R"({"available":false,"current_version":"0.1.0","new_version":null,"body":null})"},
           {"0.1.0+build.7", "n", R"({"available":false,"current_version":"0.1.0","new_version":null,"body":null})"},
           {"0.0.9", "n", R"({"available":false,"current_version":"0.1.0","new_version":null,"body":null})"},
           {"0.1.1-rc.1", nullptr, R"({"available":true,"current_version":"0.1.0","new_version":"0.1.1-rc.1","body":null})"},
       }) {
    // The text "sig" is no minisign signature, yet the check succeeds: signatures matter only once
    // an install has downloaded the file.
    server.set(kManifest, {.body = manifest(c.version, "sig", c.notes)});
    auto got = check_app_update(t.app, options);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), c.reply) << c.version;
  }
}

TEST_F(AppUpdateServer, CheckFailures) {
  struct Case {
    const char* name;
    // Receives the fixture, to change what the server answers, and a copy of the settings, to
    // change what the updater is told.
    std::function<void(AppUpdateServer&, ServiceSettings&)> setup;
    std::string expected;  // exact, or a beginning ending in "…"
    const char* log_prefix;
  };
  // Two families of errors: settings that cannot work give "updater unavailable" before any
  // request is made, while everything that goes wrong with the request or the manifest gives
  // "update check failed". Each family has its own log prefix.
  std::vector<Case> cases = {
      {"plain http endpoint", [](auto&, auto& s) { s.release_endpoint = "http://127.0.0.1:1/latest.json"; },
       "updater unavailable: the release endpoint must use https: http://127.0.0.1:1/latest.json",
       "Updater is unavailable: "},
      {"no key", [](auto&, auto& s) { s.updater_pubkey = "not a key"; }, "updater unavailable: invalid public key…",
       "Updater is unavailable: "},
      {"certificate not trusted", [](auto&, auto& s) { s.ca_bundle.clear(); },
       "update check failed: error sending request for url (…", "Application update check failed: "},
      {"404", [](auto& f, auto&) { f.server.remove(kManifest); },
       "update check failed: Release manifest request failed with status: 404 Not Found",
       "Application update check failed: "},
      {"malformed", [](auto& f, auto&) { f.server.set(kManifest, {.body = "{\"version\": \"0.2.0\","}); },
       "update check failed: invalid release manifest: …", "Application update check failed: "},
      {"duplicate key",
       [](auto& f, auto&) {
         // Taking either value silently would decide the outcome: 0.2.0 is an update, 0.0.1 is
         // not. The manifest is refused instead, and the same holds for a platform listed twice.
         f.server.set(kManifest, {.body = R"({"version":"0.2.0","version":"0.0.1","platforms":{}})"});
       },
       "update check failed: invalid release manifest: duplicate field `version`…", "Application update check failed: "},
      {"duplicate platform",
       [](auto& f, auto&) {
         f.server.set(kManifest, {.body = R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"a","signature":"b"},)"
                                          R"("linux-x86_64":{"url":"c","signature":"d"}}})"});
       },
       "update check failed: invalid release manifest: duplicate field `linux-x86_64`…",
       "Application update check failed: "},
      {"not a version", [](auto& f, auto&) { f.server.set(kManifest, {.body = f.manifest("v0.2", "s")}); },
       "update check failed: invalid release manifest: invalid semantic version `v0.2`",
       "Application update check failed: "},
      {"no entry for this system",
       [](auto& f, auto&) {
         // A well-formed manifest with a newer version is still an error when it offers nothing
         // for this system; it is not reported as "no update".
         f.server.set(kManifest, {.body = R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"a","signature":"b"}}})"});
       },
       "update check failed: the release manifest has no entry for platform " + std::string(kTarget),
       "Application update check failed: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the valid release first, as earlier cases removed or replaced the manifest.
    serve();
    ServiceSettings s = services;
    c.setup(*this, s);
    // The changed settings need an app of their own, since they are handed over on construction.
    test::TestApp app(s);
    auto before = logs.lines().size();
    auto r = check_app_update(app.app, options);
    ASSERT_FALSE(r);
    // The mark "…" takes three bytes in UTF-8, so cutting three bytes leaves the beginning to
    // compare.
    if (c.expected.ends_with("…")) EXPECT_TRUE(r.error().starts_with(c.expected.substr(0, c.expected.size() - 3))) << r.error();
    else EXPECT_EQ(r.error(), c.expected);
    auto lines = logs.lines();
    // Each failure is logged exactly once, as a warning. The recorder belongs to the fixture and
    // keeps the lines of earlier cases, hence the count taken before the call.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().message.starts_with(c.log_prefix)) << lines.back().message;
    EXPECT_EQ(lines.back().level, log::Level::Warn);
    EXPECT_EQ(lines.back().target, "korvex_lib::app_updater");
  }
}

TEST_F(AppUpdateServer, InstallVerifiesStartsTheInstallerAndEndsTheProcess) {
  // The script is padded with 5000 characters, so pieces of 2000 bytes make at least three of
  // them, and the pause between them lets the progress arrive in steps.
  serve("0.2.0", {.chunk = 2000, .delay_ms = 5});
  auto r = install_app_update(t.app, options);
  ASSERT_TRUE(r) << r.error();
  // One exit with code 0, requested after the installer was started.
  EXPECT_EQ(exits, std::vector<int>{0});
  ASSERT_EQ(started.size(), 1u);
  // A private folder, a file name that cannot leave it.
  stdfs::path program = started[0];
  EXPECT_EQ(program.filename(), "korvex_20setup.run");
  EXPECT_EQ(folder_perms.at(0), stdfs::perms::owner_all);
  // The installer runs as a process of its own, so the marker may appear after install_app_update
  // has returned.
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(test::read_file(marker), std::string(kPassiveArg) + "\n");
  EXPECT_EQ(server.started("/dl/korvex%20setup.run?token=1")[0].headers["accept"], "application/octet-stream");
  EXPECT_EQ(logs.matching("Installing application update 0.1.0 -> 0.2.0").size(), 1u);

  const auto n = installer.size();
  auto events = progress();
  // One opening event, at least three for the pieces of the body, and three closing ones:
  // verifying, verified and installing.
  ASSERT_GE(events.size(), 5u + 2u);  // several chunks
  // The opening event precedes the response, so the total is not known yet.
  EXPECT_EQ(events.front().dump(), R"({"stage":"downloading","downloaded":0,"total":null})");
  std::uint64_t last = 0;
  // Visits only the events between the opening one and the last three: with seven events, indexes
  // 1 to 3. The byte count must grow strictly from one to the next, and the last must equal the
  // full size.
  for (std::size_t i = 1; i + 3 < events.size(); ++i) {
    EXPECT_EQ(events[i]["stage"], "downloading");
    EXPECT_GT(events[i]["downloaded"].get<std::uint64_t>(), last);
    last = events[i]["downloaded"];
    EXPECT_EQ(events[i]["total"], n);
  }
  EXPECT_EQ(last, n);
  // Counts from the end, so 1 is the last event. The number of events before these varies with how
  // the body arrives.
  auto tail = [&](std::size_t from_end) { return events[events.size() - from_end].dump(); };
  // The total is null again while verifying, although the length was announced; it returns with
  // "verified".
  EXPECT_EQ(tail(3), fmt::format(R"({{"stage":"verifying","downloaded":{},"total":null}})", n));
  EXPECT_EQ(tail(2), fmt::format(R"({{"stage":"verified","downloaded":{},"total":{}}})", n, n));
  EXPECT_EQ(tail(1), fmt::format(R"({{"stage":"installing","downloaded":{},"total":{}}})", n, n));
}

TEST_F(AppUpdateServer, WithoutContentLengthTheTotalIsNull) {
  serve("0.2.0", {.no_length = true, .chunk = 3000, .delay_ms = 5});
  ASSERT_TRUE(install_app_update(t.app, options));
  const auto n = installer.size();
  auto events = progress();
  // Leaves out the last two events. Those carry a total even here, because by then the size is
  // known from the bytes received.
  for (std::size_t i = 0; i + 2 < events.size(); ++i) EXPECT_TRUE(events[i]["total"].is_null()) << events[i].dump();
  EXPECT_EQ(events[events.size() - 2].dump(), fmt::format(R"({{"stage":"verified","downloaded":{},"total":{}}})", n, n));
  ASSERT_TRUE(wait_for_file(marker));
}

TEST_F(AppUpdateServer, SignatureTamperingIsRefusedBeforeAnythingIsWritten) {
  SigningKey other;
  auto good = key.minisig(installer);
  auto edited_comment = good;
  // Both texts are 20 characters long, so just the digit changes. The signature over the file
  // stays valid; what breaks is the second signature, which covers the trusted comment.
  edited_comment.replace(edited_comment.find("timestamp:1700000000"), 20, "timestamp:1800000000");
  struct Case {
    const char* name;
    std::string signature;  // base64 of the .minisig text, as the manifest carries it
    std::string body;
    std::string cause;
  };
  std::string flipped = installer;
  // Flips one bit and keeps the length, so no size check can catch it and the signature has to.
  flipped[40] ^= 0x01;
  // The cases fail at successive stages: decoding, signature kind, key id, file signature and
  // trusted comment. A foreign signature that carries our key id passes the id comparison, so it
  // must fail on the file itself; the id is a hint for a better message and no proof.
  std::vector<Case> cases = {
      {"flipped body byte", test::base64(good), flipped, "invalid signature: the file does not match it"},
      {"edited trusted comment", test::base64(edited_comment), installer,
       "invalid signature: the trusted comment does not match it"},
      {"another key id", test::base64(other.minisig(installer)), installer,
       "the signature was made with another key (key id …"},
      {"another key claiming our id", test::base64(other.minisig_with_id(installer, key.id())), installer,
       "invalid signature: the file does not match it"},
      {"legacy signature", test::base64(key.minisig(installer, "timestamp:1", true)), installer,
       "legacy minisign signatures (not prehashed) are not accepted"},
      {"undecodable", "%%% not base64 %%%", installer, "failed to decode the signature: not base64"},
      {"not a signature file", test::base64("hello\nworld\n"), installer,
       "failed to decode the signature: not a minisign signature file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = json::Json::parse(manifest("0.2.0", ""));
    // Written in afterwards because manifest() would encode it once more, and the case with
    // undecodable text has to reach the updater as it stands.
    m["platforms"][std::string(kTarget)]["signature"] = c.signature;
    server.set(kManifest, {.body = m.dump()});
    server.set("/dl/korvex%20setup.run?token=1", {.body = c.body});
    auto before = progress().size();
    auto r = install_app_update(t.app, options);
    ASSERT_FALSE(r);
    auto prefix = "update download or verification failed: " + c.cause;
    if (prefix.ends_with("…")) EXPECT_TRUE(r.error().starts_with(prefix.substr(0, prefix.size() - 3))) << r.error();
    else EXPECT_EQ(r.error(), prefix);
    auto events = progress();
    // The run stops in this stage: neither "verified" nor "installing" follows a refused
    // signature.
    EXPECT_EQ(events.back()["stage"], "verifying");
    EXPECT_GT(events.size(), before);
  }
  // Checked once after the loop, since the records pile up over the cases: none of them started
  // the installer or asked for an exit.
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(exits.empty());
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_EQ(logs.matching("Update download or signature verification failed: ").size(), cases.size());
}

TEST_F(AppUpdateServer, InstallFailuresAndTheReleaseThatDisappeared) {
  // Not found at the download address.
  serve();
  // The manifest stays valid, so the install gets past its own check and fails at the download.
  server.remove("/dl/korvex%20setup.run?token=1");
  auto r = install_app_update(t.app, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update download or verification failed: Download request failed with status: 404 Not Found");
  EXPECT_EQ(progress().size(), 1u);  // only the first "downloading"

  // Gone between the page's check and the install: nothing downloaded, nothing logged.
  serve("0.2.0");
  // Proves that the release was on offer before the manifest is changed underneath.
  ASSERT_TRUE(check_app_update(t.app, options).value()["available"]);
  // The running version is no update, so the check repeated inside the install finds nothing,
  // although the signature is valid. An install never relies on the result of an earlier check.
  server.set(kManifest, {.body = manifest("0.1.0", key.minisig(installer))});
  auto lines = logs.lines().size();
  auto events = progress().size();
  r = install_app_update(t.app, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update is no longer available");
  EXPECT_EQ(logs.lines().size(), lines);
  EXPECT_EQ(progress().size(), events);

  // Manifest unreachable at the re-check.
  server.set(kManifest, {.status = 503});
  r = install_app_update(t.app, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update re-check failed: Release manifest request failed with status: 503 Service Unavailable");
  // A failed check inside an install is logged as an error, while the same failure of a plain
  // check is a warning.
  EXPECT_EQ(logs.lines().back().level, log::Level::Error);

  // The installer cannot be started.
  serve("0.3.0");
  // Replaces the recording hook for the rest of this test. It still notes the program's path,
  // which is needed below to look for the folder; the exit hook stays in place and must not be
  // called.
  options.hooks.start = [this](const stdfs::path& program, const std::vector<std::string>&) -> Result<void> {
    started.push_back(program.string());
    return Err("Permission denied (os error 13)");
  };
  r = install_app_update(t.app, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update installation failed: failed to start the installer: Permission denied (os error 13)");
  EXPECT_FALSE(stdfs::exists(stdfs::path(started.back()).parent_path()));  // nothing left behind
  EXPECT_EQ(logs.matching("Installing application update 0.1.0 -> 0.3.0").size(), 1u);  // the release found now
  EXPECT_EQ(logs.matching("Update installer launch failed: ").size(), 1u);
  // The program must keep running when the installer did not start.
  EXPECT_TRUE(exits.empty());
}

// The manifest and the installer come over HTTPS only, redirects included, and within their size
// limits; a refusal starts nothing and writes nothing.
TEST_F(AppUpdateServer, PlainHttpAndOversizedBodiesAreRefused) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The defaults are checked here because the cases below run with a smaller download limit.
  EXPECT_EQ(UpdaterSettings{}.manifest_limits.max_body, 4 * kMiB);
  EXPECT_EQ(UpdaterSettings{}.download_limits.max_body, 256 * kMiB);
  // One MiB leaves ample room for the script of a little over 5000 bytes, while the oversized
  // bodies pass it soon.
  options.download_limits.max_body = kMiB;
  test::TempDir plain_dir;
  // Made without the TLS files, so its addresses are plain http.
  ReleaseServer plain(plain_dir.path());
  // Serves the same release with a valid signature: if the updater followed an http address, the
  // install would go through, and only the rule about the scheme can refuse it.
  plain.set(kManifest, {.body = manifest("0.2.0", key.minisig(installer))});
  plain.set(kInstallerPath, {.body = installer});
  // Changes nothing but the address, so version and signature remain valid.
  auto installer_at = [&](const std::string& url) {
    auto m = json::Json::parse(manifest("0.2.0", key.minisig(installer)));
    m["platforms"][std::string(kTarget)]["url"] = url;
    server.set(kManifest, {.body = m.dump()});
  };
  const std::string only_https = "only https is allowed";
  const std::string failed = "update download or verification failed: ";
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool install;  // else a check
    std::string expected;
  };
  // The scheme is checked both for an address in the manifest and for the target of a redirect,
  // and the message names the refused address. The manifest cases keep the default limit of 4 MiB;
  // the installer cases hit the lowered one of 1 MiB.
  std::vector<Case> cases = {
      {"manifest redirected to http",
       [&] { server.set(kManifest, {.status = 302, .headers = {{"Location", plain.url(kManifest)}}}); }, false,
       "update check failed: error following redirect for url (" + server.url(kManifest) + "): refused " +
           plain.url(kManifest) + ": " + only_https},
      {"installer over http", [&] { installer_at(plain.url(kInstallerPath)); }, true,
       failed + "error sending request for url (" + plain.url(kInstallerPath) + "): " + only_https},
      {"installer redirected to http",
       [&] { server.set(kInstallerPath, {.status = 307, .headers = {{"Location", plain.url(kInstallerPath)}}}); }, true,
       failed + "error following redirect for url (" + server.url(kInstallerPath) + "): refused " +
           plain.url(kInstallerPath) + ": " + only_https},
      {"endless manifest", [&] { server.set(kManifest, {.filler = 64 * kMiB}); }, false,
       "update check failed: the response body for url (" + server.url(kManifest) + ") is larger than 4 MiB"},
      {"endless installer", [&] { server.set(kInstallerPath, {.filler = 64 * kMiB}); }, true,
       failed + "the response body for url (" + server.url(kInstallerPath) + ") is larger than 1 MiB"},
      {"installer announced larger than the limit",
       [&] { server.set(kInstallerPath, {.filler = 2 * kMiB, .length = 2 * kMiB}); }, true,
       failed + "the response body for url (" + server.url(kInstallerPath) + ") is larger than 1 MiB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves a redirect, an oversized body or another address behind, so both routes are
    // set anew before its setup runs.
    serve();
    c.setup();
    // An unexpected success then shows up as this text in the comparison.
    std::string error = "no error";
    if (c.install) {
      if (auto r = install_app_update(t.app, options); !r) error = r.error();
    } else if (auto r = check_app_update(t.app, options); !r) {
      error = r.error();
    }
    EXPECT_EQ(error, c.expected);
  }
  // The http server was not contacted at all: refusal comes before a request is sent, not after
  // its answer.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(exits.empty());
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(AppUpdateServer, ChecksWaitForEachOther) {
  serve();
  // The delay keeps the first answer open long enough for the second thread to arrive. Without
  // mutual exclusion its request would begin meanwhile, and the order would be start, start, end,
  // end.
  server.set(kManifest, {.body = manifest("0.2.0", "s"), .head_delay_ms = 300});
  std::thread a([&] { EXPECT_TRUE(check_app_update(t.app, options)); });
  std::thread b([&] { EXPECT_TRUE(check_app_update(t.app, options)); });
  a.join();
  b.join();
  std::vector<std::string> order;
  for (auto& r : server.requests()) order.push_back(r.event);
  EXPECT_EQ(order, (std::vector<std::string>{"start", "end", "start", "end"}));
}

TEST_F(AppUpdateServer, InstallThroughTheCommandProcessEndsItWithCodeZero) {
  serve();
  // The command process gets the server, key and CA file through its environment, as the fixture's
  // settings do not reach another process.
  test::InvokeSession s(dir / "home", false,
                        {{"KX_RELEASE_ENDPOINT", services.release_endpoint},
                         {"KX_UPDATER_PUBKEY", services.updater_pubkey},
                         {"KX_CA_BUNDLE", services.ca_bundle}});
  auto check = s.call("check_app_update");
  EXPECT_EQ(check["ok"]["new_version"], "0.2.0");
  // Sent without waiting for a reply, because the process ends itself during this command.
  int id = s.send("install_app_update");
  auto code = s.wait_exit(std::chrono::seconds(120));
  ASSERT_TRUE(code);  // ended by itself, its input still open
  EXPECT_EQ(*code, 0);
  // The installer outlives the program that started it, so the marker can come after the exit.
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(test::read_file(marker), std::string(kPassiveArg) + "\n");
  bool replied = false, installing = false;
  for (auto& e : s.events()) installing = installing || e["payload"]["stage"] == "installing";
  try {
    // With no waiting time, only a reply that has already come counts; the exception means there
    // is none. The last sign of the install is its "installing" event.
    s.reply(id, std::chrono::milliseconds(0));
    replied = true;
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(replied);
  EXPECT_TRUE(installing);
}

TEST(AppUpdater, SemanticVersionPrecedence) {
  // Each is lower than the next (the list from the standard, and more).
  std::vector<std::string> ordered = {"0.1.0",       "0.1.1-0",     "0.1.1-alpha", "0.1.1-alpha.1", "0.1.1-alpha.beta",
                                      "0.1.1-beta",  "0.1.1-beta.2", "0.1.1-beta.11", "0.1.1-rc.1", "0.1.1",
                                      "0.2.0",       "0.10.0",      "1.0.0",       "18446744073709551615.0.0"};
  // Compares neighbours in both directions. The list covers numeric identifiers ranking below
  // words (alpha.1 before alpha.beta), numbers compared as numbers (beta.2 before beta.11, 0.2.0
  // before 0.10.0) and a pre-release before its release.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare_precedence(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_precedence(*b, *a), 0);
  }
  // Build metadata has no part in precedence, so the two are equal.
  EXPECT_EQ(compare_precedence(parse_semver("1.0.0+a").value(), parse_semver("1.0.0+b").value()), 0);
  // Refused are missing parts, leading zeros, empty identifiers and a prefix. The long number is
  // 2^64, one more than the largest in the list above, and must be refused rather than wrap around
  // to 0.
  for (auto bad : {"1.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "v1.0.0", "1.0.0-a..b", "18446744073709551616.0.0", ""})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Checks the verifier against signatures from the real tool, not just those of the test's own
// SigningKey. The minisign program must be found on the search path.
TEST(AppUpdater, SignaturesOfTheMinisignTool) {
  test::TempDir dir;
  auto run = [](std::vector<std::string> args) {
    platform::Command c;
    c.program = "minisign";
    c.search_path = true;
    c.args = std::move(args);
    c.pipe_stdout = c.pipe_stderr = true;
    auto r = platform::run_captured(c);
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
  };
  auto pub = dir / "k.pub", sec = dir / "k.key", file = test::write_file(dir / "setup.run", "installer bytes\n");
  // -W makes a key without a password, so nothing waits for input.
  run({"-G", "-W", "-p", pub.string(), "-s", sec.string()});
  run({"-S", "-s", sec.string(), "-m", file.string(), "-x", (dir / "new.minisig").string(), "-t", "trusted text"});
  // -l asks for the legacy format, which signs the file itself instead of its hash.
  run({"-S", "-l", "-s", sec.string(), "-m", file.string(), "-x", (dir / "legacy.minisig").string()});
  // The key setting is the base64 form of the whole public key file, comment line included;
  // signatures are wrapped the same way.
  auto key = decode_public_key(test::base64(test::read_file(pub)));
  ASSERT_TRUE(key) << key.error();
  auto sig = test::base64(test::read_file(dir / "new.minisig"));
  EXPECT_TRUE(verify_minisign("installer bytes\n", sig, *key));
  // One added character is enough to make the same signature fail.
  EXPECT_FALSE(verify_minisign("installer bytes!\n", sig, *key));
  auto legacy = verify_minisign("installer bytes\n", test::base64(test::read_file(dir / "legacy.minisig")), *key);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), "legacy minisign signatures (not prehashed) are not accepted");
  // The key id in the error reads as minisign prints it.
  SigningKey other;
  auto foreign = verify_minisign("x", test::base64(other.minisig("x")), *key);
  ASSERT_FALSE(foreign);
  auto pub_text = test::read_file(pub);
  // Skips the 11 characters of "public key " in the file's comment line; the id runs from there to
  // the end of that line.
  auto id_at = pub_text.find("public key ") + 11;
  auto printed_id = pub_text.substr(id_at, pub_text.find('\n', id_at) - id_at);
  EXPECT_NE(foreign.error().find("expected " + printed_id + ")"), std::string::npos) << foreign.error();
}

TEST(AppUpdater, TheBuiltInPublicKeyIsUsable) {
  std::string built_in = KX_UPDATER_PUBKEY;
  // Guards against a key that was cut short or replaced in the build settings; the next check
  // shows that it also decodes.
  EXPECT_EQ(built_in.size(), 152u);
  EXPECT_TRUE(decode_public_key(built_in)) << built_in;
}

}  // namespace
}  // namespace kx::app_updater
