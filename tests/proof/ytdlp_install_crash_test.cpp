// The private yt-dlp copy under kills: whenever the process dies during an update, the copy is
// either the old tool with the old version.txt, the new tool with the new one, or absent (no
// version.txt, so discovery passes over it) — never a tool with another tool's version.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/invoke.h"
#include "support/release_server.h"
#include "support/test_app.h"
#include "updater/ytdlp_release.h"

namespace kx {
namespace {

namespace stdfs = std::filesystem;

struct Release {
  std::string tag;
  std::string body;
};

TEST(YtDlpInstallCrashConsistency, KilledUpdatesNeverPairAToolWithAnotherVersion) {
  test::TempDir dir;
  const Release releases[2] = {{"2024.01.01", "#!/bin/sh\necho A\n" + std::string(200000, 'a')},
                               {"2024.02.02", "#!/bin/sh\necho B\n" + std::string(200000, 'b')}};
  auto tls = test::make_test_tls(dir.path());
  test::ReleaseServer server(dir / "server", tls);
  auto home = dir / "home";
  auto bin = home / "com.korvex.app" / "bin";
  const std::string asset(updater::kExeAsset);

  auto serve = [&](const Release& r) {
    auto file = test::write_file(dir / "asset", r.body);
    auto sum = updater::sha256_file(file);
    ASSERT_TRUE(sum.ok());
    json::Json latest{{"tag_name", r.tag},
                      {"assets", {{{"name", asset}, {"browser_download_url", server.url("/dl/" + asset)}},
                                  {{"name", "SHA2-256SUMS"}, {"browser_download_url", server.url("/dl/sums")}}}}};
    server.set("/repos/yt-dlp/yt-dlp/releases/latest", {.body = latest.dump()});
    // Written in pieces so kills land during the transfer as well as around the renames.
    server.set("/dl/" + asset, {.body = r.body, .chunk = 20000, .delay_ms = 1});
    server.set("/dl/sums", {.body = *sum + " *" + asset + "\n"});
  };
  std::vector<std::pair<std::string, std::string>> env{{"KX_GITHUB_API", server.url("")},
                                                       {"KX_CA_BUNDLE", tls.ca_cert.string()}};

  // One undisturbed update tells how long an update takes on this machine.
  serve(releases[0]);
  auto t0 = std::chrono::steady_clock::now();
  {
    test::InvokeSession s(home, false, env);
    ASSERT_EQ(s.call("update_yt_dlp")["ok"], releases[0].tag);
  }
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

  std::mt19937 rng(777);
  int installed = 0, absent = 0, kept = 0;
  int current = 0;
  for (int trial = 0; trial < 150; ++trial) {
    int next = 1 - current;
    serve(releases[next]);
    {
      test::InvokeSession s(home, false, env);
      s.send("update_yt_dlp");
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (full + full / 4 + 1)));
    }  // SIGKILL wherever the update is
    auto version_file = bin / "version.txt";
    if (!stdfs::exists(version_file)) {
      ++absent;
      // Discovery must then pass over the copy; put the old pair back for the next trial.
      test::write_file(bin / "yt-dlp", releases[current].body);
      test::write_file(version_file, releases[current].tag);
      continue;
    }
    auto version = test::read_file(version_file);
    auto tool = test::read_file(bin / "yt-dlp");
    int which = version == releases[0].tag ? 0 : version == releases[1].tag ? 1 : -1;
    ASSERT_NE(which, -1) << "trial " << trial << ": version.txt holds " << version;
    ASSERT_EQ(tool, releases[which].body) << "trial " << trial << ": the tool does not match version " << version;
    if (which == next) {
      ++installed;
      current = next;
    } else {
      ++kept;
    }
  }
  RecordProperty("installed", installed);
  RecordProperty("absent", absent);
  RecordProperty("kept", kept);
  // The kills must have landed both before and after the switch, or the test showed nothing.
  EXPECT_GT(installed, 0);
  EXPECT_GT(kept, 0);
}

}  // namespace
}  // namespace kx
