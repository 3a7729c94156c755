// A run's own files: yt-dlp gets its proxy and a copy of the user's cookies file in a folder of the
// run's, which goes with the run's tree; the user's cookies file is only ever read; a start removes
// what runs of a killed application left once their locks are free.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "app/runtime.h"
#include "downloader/download.h"
#include "downloader/process_helpers.h"
#include "downloader/proxy_file.h"
#include "downloader/run_files.h"
#include "downloader/video_info.h"
#include "resumable/job_lock.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The folders of runs in the tools' working folder.
std::vector<stdfs::path> run_folders(const test::TestApp& t) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(t.data_dir() / kToolWorkdir, ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec))
    if (it->is_directory()) out.push_back(it->path());
  return out;
}

// A cookies file as a browser exporter writes it: a comment of the user's, a cookie long expired and
// one marked HTTP-only. yt-dlp, given such a file, writes it back its own way.
const std::string kCookies =
    "# Netscape HTTP Cookie File\n"
    "# exported for the downloader, keep this line\n"
    "127.0.0.1\tFALSE\t/\tFALSE\t2147483647\tsession\tlive\n"
    "127.0.0.1\tFALSE\t/\tFALSE\t1000000000\told\texpired\n"
    "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t2147483647\thidden\thttp-only\n";

TEST(RunFiles, ACopyOfTheCookiesAndTheProxyInAFolderOfTheRunsAlone) {
  test::TestApp t;
  auto none = RunFiles::make(t.app, "run-1", RunInputs{std::string(" \t"), std::nullopt});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, nullptr);

  auto chosen = test::write_file(t.dir / "мои cookies.txt", kCookies);
  RunInputs in{chosen.string(), std::string("http://u:p@h:1")};
  stdfs::path dir;
  {
    auto files = RunFiles::make(t.app, "run-1", in);
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_NE(*files, nullptr);
    dir = (*files)->dir();
    EXPECT_EQ(dir.parent_path(), t.data_dir() / kToolWorkdir);
    EXPECT_EQ(dir.filename().string().rfind("run-1.", 0), 0u) << dir;
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(test::read_file(dir / kCookiesCopyName), kCookies);
    EXPECT_EQ(mode_of(dir / kCookiesCopyName), 0600u);
    EXPECT_EQ(test::read_file(dir / kProxyOptionsName), proxy_options_text("http://u:p@h:1"));
    EXPECT_EQ(mode_of(dir / kProxyOptionsName), 0600u);
    platform::Command cmd;
    (*files)->hand_to(cmd);
    EXPECT_EQ(cmd.cwd, dir);
    EXPECT_EQ(cmd.private_dir, dir);
    EXPECT_EQ(cmd.private_files, (std::vector<std::string>{kProxyOptionsName, kCookiesCopyName}));
    // yt-dlp names them by their bare names in the folder it starts in.
    EXPECT_EQ(cookies_for_yt_dlp(chosen.string()), std::optional<std::string>(kCookiesCopyName));
    EXPECT_EQ(with_proxy_options({"-f", "b"}, in),
              (std::vector<std::string>{"--config-locations", kProxyOptionsName, "-f", "b"}));
    EXPECT_EQ(with_proxy_options({"-f", "b"}, RunInputs{chosen.string(), std::nullopt}),
              (std::vector<std::string>{"-f", "b"}));
  }
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_EQ(test::read_file(chosen), kCookies);

  // A chosen file that is gone is reported as the download command reports it, and nothing is made.
  auto gone = t.dir / "gone.txt";
  auto missing = RunFiles::make(t.app, "run-2", RunInputs{gone.string(), std::nullopt});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Файл cookies не найден или недоступен: " + gone.string());
  EXPECT_FALSE(stdfs::exists(gone));
  EXPECT_TRUE(run_folders(t).empty());
}

TEST(RunFiles, AStartRemovesWhatRunsOfAKilledApplicationLeftOnceTheirLocksAreFree) {
  test::TestApp t;
  const auto workdir = t.data_dir() / kToolWorkdir;
  const auto locks = t.data_dir() / "locks";
  // A run that still holds its lock (its tree lives on), one whose lock is free with its lock file
  // left, and one that left a file of someone else's in its folder.
  auto live = resumable::JobLock::for_one_run(t.app);
  ASSERT_EQ(live->outcome(), resumable::JobLock::Outcome::Held);
  auto live_dir = test::write_file(workdir / (live->name() + ".a") / kCookiesCopyName, kCookies).parent_path();
  auto dead_dir = test::write_file(workdir / "job-00000000000000ab.b" / kProxyOptionsName, "x").parent_path();
  test::write_file(dead_dir / kCookiesCopyName, kCookies);
  test::write_file(locks / "job-00000000000000ab.lock", "");
  auto odd_dir = test::write_file(workdir / "run-0c.c" / kCookiesCopyName, kCookies).parent_path();
  test::write_file(odd_dir / "found.mp4", "not the run's");
  // Not a run's: left alone.
  auto other = test::write_file(workdir / "notes" / kCookiesCopyName, "");
  auto instance = test::write_file(locks / "instance.lock", "");

  remove_leftovers_of_killed_runs(t.app);
  EXPECT_TRUE(stdfs::exists(live_dir / kCookiesCopyName));
  EXPECT_FALSE(stdfs::exists(dead_dir));
  EXPECT_FALSE(stdfs::exists(locks / "job-00000000000000ab.lock"));
  EXPECT_FALSE(stdfs::exists(odd_dir / kCookiesCopyName));
  EXPECT_EQ(test::read_file(odd_dir / "found.mp4"), "not the run's");
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_TRUE(stdfs::exists(instance));
  EXPECT_TRUE(stdfs::exists(locks / (live->name() + ".lock")));

  // Once that run is over, the next start takes its files too.
  live.reset();
  test::write_file(locks / "run-0d.lock", "");
  remove_leftovers_of_killed_runs(t.app);
  EXPECT_FALSE(stdfs::exists(live_dir));
  EXPECT_FALSE(stdfs::exists(locks / "run-0d.lock"));
}

// yt-dlp gets the copy by its bare name, starting in the run's folder; the folder goes with the run.
TEST(RunFiles, YtDlpIsGivenTheCopyForTheFetchAndTheDownload) {
  test::TestApp t;
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({test::out(R"({"title":"t"})" "\n")}),
                                                  Json::array({test::exit_with(0)})}));
  test::use_tools(t.app, fake.path());
  auto chosen = test::write_file(t.dir / "cookies.txt", kCookies);
  VideoInfoArgs a;
  a.url = "https://vimeo.com/1";
  a.cookies_file = chosen.string();
  a.cookies_browser = "chrome";  // the file wins
  auto info = get_video_info(t.app, a);
  ASSERT_TRUE(info.ok()) << info.error();
  auto folder = t.dir / "out";
  stdfs::create_directories(folder);
  DownloadArgs d;
  d.job_id = "with-cookies";
  d.url = "https://vimeo.com/1";
  d.format_id = "best";
  d.output_dir = folder.string();
  d.cookies_file = chosen.string();
  EXPECT_FALSE(test::download_to_end(t, d).is_null());
  t.app.runtime().wait_idle();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    auto argv = call["argv"].get<std::vector<std::string>>();
    auto at = std::find(argv.begin(), argv.end(), "--cookies");
    ASSERT_NE(at, argv.end()) << call.dump();
    EXPECT_EQ(*(at + 1), kCookiesCopyName);
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--cookies-from-browser"), argv.end());
    EXPECT_EQ(std::find(argv.begin(), argv.end(), chosen.string()), argv.end());
    EXPECT_EQ(stdfs::path(call["cwd"].get<std::string>()).parent_path(), t.data_dir() / kToolWorkdir) << call.dump();
  }
  EXPECT_TRUE(run_folders(t).empty());
}

class RealCookies : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(folder);
    test::use_tools(t.app, test::real_yt_dlp());
  }
  void TearDown() override {
    t.app.runtime().wait_idle();
    EXPECT_TRUE(test::wait_no_processes(folder.string()));
  }
  DownloadArgs download(const std::string& job, const stdfs::path& cookies) {
    DownloadArgs d;
    d.job_id = job;
    d.url = server.url("clip.mp4");
    d.format_id = "best";
    d.output_dir = folder.string();
    d.cookies_file = cookies.string();
    return d;
  }
  test::TestApp t;
  test::MediaServer server;
  stdfs::path folder = t.dir / "Загрузки";
};

TEST_F(RealCookies, TheUsersFileIsByteForByteTheSameAfterAFetchAndADownload) {
  auto chosen = test::write_file(t.dir / "cookies.txt", kCookies);
  VideoInfoArgs a;
  a.url = server.url("clip.mp4");
  a.cookies_file = chosen.string();
  auto info = get_video_info(t.app, a);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(test::read_file(chosen), kCookies);
  auto last = test::download_to_end(t, download("cookies", chosen));
  ASSERT_EQ(last.value("status", ""), "done") << last.dump();
  t.app.runtime().wait_idle();
  EXPECT_EQ(test::read_file(chosen), kCookies);
  EXPECT_TRUE(run_folders(t).empty());
}

TEST_F(RealCookies, AFileMovedAwayAfterItWasChosenIsReportedAndNeverMadeAgain) {
  auto chosen = test::write_file(t.dir / "cookies.txt", kCookies);
  stdfs::rename(chosen, t.dir / "elsewhere.txt");
  VideoInfoArgs a;
  a.url = server.url("clip.mp4");
  a.cookies_file = chosen.string();
  auto info = get_video_info(t.app, a);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "Файл cookies не найден или недоступен: " + chosen.string());
  EXPECT_FALSE(stdfs::exists(chosen));
  auto started = download_video(t.app, download("moved", chosen));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Файл cookies не найден или недоступен: " + chosen.string());
  EXPECT_FALSE(stdfs::exists(chosen));
  EXPECT_TRUE(run_folders(t).empty());
}

}  // namespace
}  // namespace kx::downloader
