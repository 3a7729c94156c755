// A proxy with a password: Debian's real yt-dlp uses it through a local proxy that asks for the
// password, while no process's command line and no log line holds it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/runtime.h"
#include "downloader/download.h"
#include "downloader/proxy_file.h"
#include "downloader/run_files.h"
#include "downloader/video_info.h"
#include "support/script_server.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A quote, a comment sign, a double quote, a space and letters beyond ASCII: each must reach yt-dlp
// as it is.
const std::string kPassword = "s3cr'et #\"Пароль";
const std::string kUser = "kx-user";

TEST(ProxyFile, OptionsTextQuotesTheValueAsReceived) {
  struct Case {
    std::string proxy, text;
  } cases[] = {
      {"http://127.0.0.1:3128", "--proxy='http://127.0.0.1:3128'\n"},
      {" socks5://u:p@h:1 ", "--proxy=' socks5://u:p@h:1 '\n"},
      {"http://u:it's@h", "--proxy='http://u:it'\\''s@h'\n"},
      {"http://u:#$`\\\"x@h", "--proxy='http://u:#$`\\\"x@h'\n"},
      {"-x", "--proxy='-x'\n"},
  };
  for (auto& c : cases) EXPECT_EQ(proxy_options_text(c.proxy), "\xEF\xBB\xBF" + c.text) << c.proxy;
}

TEST(ProxyFile, ThePasswordOfAProxyAddress) {
  struct Case {
    std::string proxy, password;
  } cases[] = {
      {"http://u:pw@h:1", "pw"},
      {"socks5://u:p:w@h", "p:w"},
      {"http:/u:pw@h", "pw"},
      {"u:pw@h:1", "pw"},
      {"http://u:p@ss@h", "p@ss"},
      {"http://u:pa/ss@h", "pa/ss"},
      {"http://u@h", ""},
      {"http://h:3128", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(proxy_password(c.proxy), c.password) << c.proxy;
  EXPECT_EQ(python_quoted("a'b\\c\"d"), "a\\'b\\\\c\"d");
}

// Every piece of what was typed between "://" and the last "@" is masked wherever it stands alone:
// a URL reader that takes the address apart at "/", "?" or "#" shows a piece, not the whole.
TEST(ProxyFile, EveryTypedPieceOfTheCredentialsIsMasked) {
  const std::string kSlash = "socks5://ivan:MyPass2024/x@127.0.0.1:1080";
  struct Case {
    std::string proxy, text, masked;
  } cases[] = {
      // What Debian's yt-dlp says of these addresses.
      {kSlash, "ERROR: Port could not be cast to integer value as 'MyPass2024'",
       "ERROR: Port could not be cast to integer value as '***'"},
      {kSlash, "via socks5://ivan:MyPass2024/x@127.0.0.1:1080 by proxy", "via socks5://***@127.0.0.1:1080 by proxy"},
      {kSlash, "ivan, x and MyPass2024/x; /home/ivan/Видео", "***, *** and ***; /home/***/Видео"},
      {"http://ivan:pa#ss@h:1", "Invalid port 'pa', fragment 'ss@h:1'", "Invalid port '***', fragment '***@h:1'"},
      {"http://ivan:pa?ss@h:1", "netloc 'ivan:pa' query 'ss@h:1'", "netloc '***:***' query '***@h:1'"},
      // Percent-decoded, and as Python quotes it.
      {"http://ivan:p%40s+s@h", "user 'ivan' password 'p@s s'", "user '***' password '***'"},
      {"http:/u:it's@h", "no authority: 'http:/u:it\\'s@h'", "no authority: 'http:/***@h'"},
      {"http:/u:pw@h:1", "ERROR: proxy URL with no authority: 'http:/u:pw@h:1'",
       "ERROR: proxy URL with no authority: 'http:/***@h:1'"},
      {"socks5://u:p@ss@h", "via u:p@ss@h", "via ***@h"},
      // Cut short after the password.
      {"http://kx-user:s3cr@h", "Unable to connect http:/kx-user:s3cr", "Unable to connect http:/***"},
      // A piece inside a longer word stays: "x" leaves "proxy" and "0x1" alone, "1" leaves "11".
      {"http://u:x@h", "proxy 0x1 x", "proxy 0x1 ***"},
      {"http://u:1@h:1", "1 of 11: http://u:1@h:1 at 1.1 MiB/s", "*** of 11: http://***@h:*** at ***.*** MiB/s"},
      {"http://u:pw@h", "pw alone, :pw and pw@", "*** alone, :*** and ***@"},
      // A text cut short inside a piece loses that end too.
      {kSlash, "cut: socks5://ivan:MyPa", "cut: socks5://***:***"},
      {kSlash, "cut: as 'MyPass20", "cut: as '***"},
      {"http://u:pw@h", "ends with a p", "ends with a ***"},
      {"http://u:pw@h", "ends with ap", "ends with ap"},
      // A user name alone is typed credentials too.
      {"http://token@h", "http://token@h: token refused", "http://***@h: *** refused"},
      {"http://u:a:+@h", "a + b", "*** *** b"},  // "+" is masked, its decoded blank masks no blank
      {"http://h:3128", "http://h:3128", "http://h:3128"},
      {"", "text", "text"},
  };
  for (auto& c : cases) EXPECT_EQ(mask_proxy_password(c.text, c.proxy), c.masked) << c.proxy << " | " << c.text;
}

TEST(ProxyFile, ThePasswordStaysOutOfTheLogWhileItsRunsLast) {
  test::LogRecorder logs;
  {
    auto masked = mask_in_log("http:/u:" + kPassword + "@h");
    ASSERT_NE(masked, nullptr);
    log::error(log::kDownloader, "yt-dlp stderr: ERROR: proxy URL with no authority: 'http:/u:{}@h'",
               python_quoted(kPassword));
    auto one = mask_in_log("http://u:1@h:1");
    ASSERT_NE(one, nullptr);
    log::info(log::kDownloader, "1 of 11 via http://u:1@h:1");
    EXPECT_EQ(mask_in_log(std::nullopt), nullptr);
    EXPECT_EQ(mask_in_log("http://h:1"), nullptr);  // nothing to hide
  }
  log::info(log::kDownloader, "after: http:/u:{}@h", kPassword);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "yt-dlp stderr: ERROR: proxy URL with no authority: 'http:/***@h'");
  // Both runs' pieces: "u" of the first, "1" of the second.
  EXPECT_EQ(lines[1].message, "*** of 11 via http://***:***@h:***");
  EXPECT_EQ(lines[2].message, "after: http:/u:" + kPassword + "@h");  // only while a run uses it
}

// Debian's yt-dlp takes the address apart at the "/" of the password and names the piece after the
// ":" as the port: neither the reply, the events nor the log hold a piece of what was typed.
TEST(ProxyPassword, APasswordWithASlashStaysOutOfTheReplyTheEventsAndTheLog) {
  test::LogRecorder logs;
  test::TestApp t;
  test::use_tools(t.app, test::real_yt_dlp());
  test::MediaServer media;
  const std::string proxy = "socks5://ivan:MyPass2024/x@127.0.0.1:1080";
  VideoInfoArgs a;
  a.url = media.url("clip.mp4");
  a.proxy = proxy;
  auto failed = get_video_info(t.app, a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "yt-dlp ошибка: ERROR: Port could not be cast to integer value as '***'");

  auto out = t.dir / "out";
  stdfs::create_directories(out);
  DownloadArgs d;
  d.job_id = "slash-password";
  d.url = a.url;
  d.format_id = "best";
  d.output_dir = out.string();
  d.proxy = proxy;
  auto last = test::download_to_end(t, d);
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last.value("status", ""), "error: yt-dlp ошибка: ERROR: Port could not be cast to integer value as '***'");
  for (const char* piece : {"MyPass2024", "ivan"}) {
    for (auto& e : t.events->events()) EXPECT_EQ(e.payload.dump().find(piece), std::string::npos) << e.payload.dump();
    for (auto& l : logs.lines()) EXPECT_EQ(l.message.find(piece), std::string::npos) << l.message;
  }
  EXPECT_FALSE(logs.matching("as '***'").empty());
  t.app.runtime().wait_idle();
}

// Reads every process's command line over and over while it lives, and keeps those that hold
// `secret`; what runs too briefly to be seen once is still read at the held moments below.
class CommandLineWatch {
 public:
  explicit CommandLineWatch(std::string secret) : secret_(std::move(secret)), thread_([this] { run(); }) {}
  ~CommandLineWatch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void look() {
    for (auto& [pid, line] : test::command_lines())
      if (line.find(secret_) != std::string::npos) {
        std::lock_guard lock(mutex_);
        leaks_.push_back(line);
      }
  }
  std::vector<std::string> leaks() {
    std::lock_guard lock(mutex_);
    return leaks_;
  }

 private:
  void run() {
    while (!done_) {
      look();
      std::this_thread::sleep_for(2ms);
    }
  }
  std::string secret_;
  std::mutex mutex_;
  std::vector<std::string> leaks_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// tests/support/proxy_server.py, asking for kUser and kPassword.
class PasswordProxy {
 public:
  explicit PasswordProxy(const test::TempDir& dir) : log_(dir / "proxy.log"), hold_(dir / "proxy.hold") {
    test::write_file(log_, "");
    auto credentials = test::write_file(dir / "proxy.credentials", kUser + ":" + kPassword);
    auto server = test::start_script_server(
        "proxy_server.py", {"--credentials", credentials.string(), "--log", log_.string(), "--hold", hold_.string()});
    child_ = std::move(server.child);
    port_ = std::stoi(server.first_line);
  }
  std::string url() const { return "http://" + kUser + ":" + kPassword + "@127.0.0.1:" + std::to_string(port_); }
  void hold() const { test::write_file(hold_, ""); }
  void release() const { stdfs::remove(hold_); }
  std::vector<std::string> requests() const { return test::complete_lines(log_); }

 private:
  stdfs::path log_, hold_;
  std::unique_ptr<platform::Child> child_;
  int port_ = 0;
};

// The options files of the runs, each in its run's folder.
std::vector<stdfs::path> proxy_files(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == kProxyOptionsName) out.push_back(it->path());
  return out;
}

TEST(ProxyPassword, RealYtDlpUsesItWhileNoCommandLineOrLogLineHoldsIt) {
  // The local servers must be reached through the proxy.
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  test::LogRecorder logs;
  test::TestApp t;
  test::use_tools(t.app, test::real_yt_dlp());
  test::MediaServer media;
  PasswordProxy proxy(t.dir);
  const auto workdir = t.data_dir() / "tool-workdir";
  auto out = t.dir / "out";
  stdfs::create_directories(out);
  CommandLineWatch watch(kPassword);
  // yt-dlp runs while its request is held, and is among the command lines read then.
  auto yt_dlp_seen_without_password = [&](const std::string& url) {
    bool seen = false;
    for (auto& [pid, line] : test::command_lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      if (line.find(url) != std::string::npos && line.find("--config-locations proxy.conf") != std::string::npos) seen = true;
    }
    return seen;
  };

  // The fetch.
  const auto clip = media.url("clip.mp4");
  proxy.hold();
  auto fetch = std::async(std::launch::async, [&] {
    VideoInfoArgs a;
    a.url = clip;
    a.proxy = proxy.url();
    return get_video_info(t.app, a);
  });
  ASSERT_TRUE(test::wait_until([&] { return !proxy.requests().empty(); })) << "no request reached the proxy";
  EXPECT_TRUE(yt_dlp_seen_without_password(clip));
  auto files = proxy_files(workdir);
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  proxy.release();
  auto info = fetch.get();
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ((*info)["title"], "clip");
  EXPECT_TRUE(proxy_files(workdir).empty());

  // The download, held at its half by the media server.
  DownloadArgs d;
  d.job_id = "through-proxy";
  d.url = media.gated_url("proxy", "clip.mp4");
  d.format_id = "best";
  d.output_dir = out.string();
  d.proxy = proxy.url();
  auto job = download_video(t.app, d);
  ASSERT_TRUE(job.ok()) << job.error();
  ASSERT_TRUE(t.events->wait_for([](const test::Event& e) {
    return e.payload.value("status", "") == "downloading" && !e.payload.value("downloaded", "").empty();
  }));
  EXPECT_TRUE(yt_dlp_seen_without_password(d.url));
  EXPECT_EQ(proxy_files(workdir).size(), 1u);
  media.open_gate("proxy");
  auto final = test::wait_final(*t.events, *job);
  ASSERT_TRUE(final);
  EXPECT_EQ((*final)["status"], "done") << final->dump();
  EXPECT_TRUE(stdfs::exists(out / "clip.mp4"));
  t.app.runtime().wait_idle();
  EXPECT_TRUE(proxy_files(workdir).empty());

  // A malformed address that yt-dlp repeats whole in its error: the page is told, the log is not.
  {
    VideoInfoArgs a;
    a.url = clip;
    a.proxy = "http:/" + kUser + ":" + kPassword + "@127.0.0.1:1";
    auto failed = get_video_info(t.app, a);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("'http:/***@127.0.0.1:1'"), std::string::npos) << failed.error();
    EXPECT_EQ(failed.error().find("s3cr"), std::string::npos) << failed.error();
    EXPECT_FALSE(logs.matching("proxy URL with no authority: 'http:/***@127.0.0.1:1'").empty());

    // The download's events, which the card and the desktop notification show.
    DownloadArgs bad = d;
    bad.job_id = "mistyped-proxy";
    bad.proxy = a.proxy;
    auto seen = t.events->size();
    auto last = test::download_to_end(t, bad);
    ASSERT_FALSE(last.is_null());
    EXPECT_NE(last.value("status", "").find("***"), std::string::npos) << last.dump();
    auto events = t.events->events();
    for (std::size_t i = seen; i < events.size(); ++i)
      EXPECT_EQ(events[i].payload.dump().find("s3cr"), std::string::npos) << events[i].payload.dump();
  }

  // Every request went through the proxy with the password, and was let through.
  auto requests = proxy.requests();
  ASSERT_GE(requests.size(), 2u);
  for (auto& r : requests) EXPECT_EQ(r.rfind("ok http://127.0.0.1:", 0), 0u) << r;
  watch.stop();
  EXPECT_EQ(watch.leaks(), std::vector<std::string>{});
  for (auto& line : logs.lines()) EXPECT_EQ(line.message.find("s3cr"), std::string::npos) << line.message;
  EXPECT_FALSE(logs.lines().empty());
}

}  // namespace
}  // namespace kx::downloader
