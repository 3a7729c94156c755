// The download command and the download task, against the scripted fake.
#include "downloader/download.h"

#include <gtest/gtest.h>

#include <map>
#include <future>
#include <mutex>
#include <thread>

#include "app/runtime.h"
#include "app/managed_states.h"
#include "downloader/download_slot.h"
#include "downloader/download_task.h"
#include "downloader/system_commands.h"
#include "downloader/tools.h"
#include "downloader/video_info.h"
#include "resumable/resumable.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

using test::err;
using test::exit_with;
using test::out;
// What the fake yt-dlp prints as the run's own lines (it puts the run's marker for "{kx_mark}").
Json progress(const std::string& object) { return out("{kx_mark}[ITEM]/[PROGRESS]" + object + "\n"); }
// A test appends a bare path here, although the argument list asks yt-dlp for the path as JSON
// (%(filepath)j). The tests that expect this path back in "file_path" therefore rest on the reader
// taking unquoted text as well.
constexpr const char* kFinalPath = "{kx_mark}[FINAL_PATH]";
// A fixed marker, so the argument tests can spell out whole expected strings. Tests that run the
// fake write "{kx_mark}" instead, because the marker of a real run is not known to them
// beforehand.
constexpr const char* kMark = "[kx0123456789abcdef]";

// n must not exceed v.size(): a larger n would put the start iterator before begin(), which is
// undefined behaviour. The cast keeps the iterator arithmetic signed.
std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t n) {
  return std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

// The one test that compares the whole list, so it also fixes the positions the other tests index:
// 15 is the fragment count, 19 the output template, and 29 the first entry after --no-simulate for
// a single video. An option inserted earlier in the list shifts all of these, and those tests must
// be changed with it.
TEST(DownloadArgs, VideoDownloadWithoutExtras) {
  DownloadArgs a;
  a.url = "https://x";
  a.format_id = "bv+ba";
  // Both trailing slashes must go, since the template adds its own: the list below holds
  // "/home/u/Видео/%(kx_name...", with one slash.
  a.output_dir = "/home/u/Видео//";
  auto args = build_download_args(a, stdfs::path("/usr/bin/ffmpeg"), {}, kMark);
  // The link is not part of this list. The run adds it at the very end behind "--", which
  // DoneWithStreamsMergeAndFinalFile checks on the arguments the fake received.
  EXPECT_EQ(args, (std::vector<std::string>{
                      "--newline", "--no-warnings", "--progress", "--continue", "--progress-template",
                      "download:[kx0123456789abcdef][ITEM]%(info.playlist_autonumber|)s/%(info.n_entries|)s[PROGRESS]%(progress)j", "--encoding", "utf-8", "--retries", "10",
                      "--fragment-retries", "10", "--retry-sleep", "3", "--concurrent-fragments", "4", "-f", "bv+ba",
                      "-o", "/home/u/Видео/%(kx_name,title).150B.%(ext)s", "--parse-metadata",
                      "%(title)S:(?P<kx_name>.+)", "--print", "after_move:[kx0123456789abcdef][FINAL_PATH]%(filepath)j", "--print",
                      "post_process:[kx0123456789abcdef][WORK_PATH]%(filepath)j", "--print",
                      "video:[kx0123456789abcdef][ITEM]%(playlist_autonumber|)s/%(n_entries|)s[FORMAT]%(format_id)s", "--no-simulate", "--no-playlist",
                      "--merge-output-format", "mp4", "--ignore-errors", "--embed-thumbnail", "--compat-options", "embed-thumbnail-atomicparsley", "--embed-metadata",
                      "--convert-thumbnails", "jpg", "--ffmpeg-location", "/usr/bin/ffmpeg"}));
}

TEST(DownloadArgs, AudioPlaylistWithSubtitles) {
  DownloadArgs a;
  a.url = "u";
  a.format_id = "bestaudio/best";
  a.output_dir = "/Music\\";
  a.is_audio_only = true;
  a.download_playlist = true;
  a.subtitles_langs = "ru,en";
  auto args = build_download_args(a, stdfs::path("/ff"), {}, kMark);
  EXPECT_EQ(args[19], "/Music\\/%(kx_folder|_).200B/%(playlist_index)03d - %(kx_name,title).140B.%(ext)s");
  // The lookahead (?!\.+$) refuses a playlist title made only of dots. For a title such as ".."
  // the field kx_folder stays unset and the template's default "_" is used, so the playlist folder
  // can't become the parent folder.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 20, args.begin() + 24),
            (std::vector<std::string>{"--parse-metadata", "%(title)S:(?P<kx_name>.+)", "--parse-metadata",
                                      "%(playlist_title)S:(?!\\.+$)(?P<kx_folder>.+)"}));
  // Audio replaces the mp4 merge with "-x --audio-format mp3". Subtitles are still written and
  // converted to srt, but --embed-subs is absent here and appears only in the video case below.
  EXPECT_EQ(tail(args, 18), (std::vector<std::string>{"--yes-playlist", "--write-subs", "--sub-langs", "ru,en", "--convert-subs",
                                                      "srt", "-x", "--audio-format", "mp3", "--ignore-errors", "--embed-thumbnail", "--compat-options", "embed-thumbnail-atomicparsley",
                                                      "--embed-metadata", "--convert-thumbnails", "jpg",
                                                      "--ffmpeg-location", "/ff"}));
  // The same job as video: --embed-subs and the mp4 merge come back. With std::nullopt for ffmpeg
  // the list ends at "jpg", so no --ffmpeg-location with an empty value is passed.
  a.is_audio_only = false;
  args = build_download_args(a, std::nullopt, {}, kMark);
  EXPECT_EQ(tail(args, 14), (std::vector<std::string>{"--sub-langs", "ru,en", "--convert-subs", "srt", "--embed-subs",
                                                      "--merge-output-format", "mp4", "--ignore-errors", "--embed-thumbnail", "--compat-options", "embed-thumbnail-atomicparsley",
                                                      "--embed-metadata", "--convert-thumbnails", "jpg"}));
}

TEST(DownloadArgs, CookiesProxyFragmentsAndFolders) {
  DownloadArgs a;
  a.url = "u";
  a.format_id = "f";
  a.output_dir = "/out ";
  a.cookies_file = "/c.txt";
  a.cookies_browser = "chrome";
  a.proxy = " http://u:secret@p ";  // goes to yt-dlp in a file of its own
  auto args = build_download_args(a, std::nullopt, {}, kMark);
  // Both cookie sources are set and the file wins: --no-playlist follows it directly, so the
  // browser was left out. The slice starts at 29, the first place after the fixed options.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 29, args.begin() + 32),
            (std::vector<std::string>{"--cookies", "/c.txt", "--no-playlist"}));
  // Command lines can be read by other processes of the machine, so no argument may hold the
  // proxy's password. The whole list is searched, not only the place where a proxy option might
  // stand.
  for (auto& arg : args) EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
  EXPECT_EQ(args[19], "/out /%(kx_name,title).150B.%(ext)s");  // white space stays, only trailing separators go
  // yt-dlp starts in a folder of its own: a relative folder is taken from the application's.
  a.output_dir = "rel/";
  // The folder is made absolute before yt-dlp sees it, with the trailing slash of "rel/" removed:
  // for a current folder /w the template starts with "/w/rel/".
  EXPECT_EQ(build_download_args(a, std::nullopt, {}, kMark)[19],
            (stdfs::current_path() / "rel").string() + "/%(kx_name,title).150B.%(ext)s");
  a.output_dir = "/out";
  // The file has to be reset first, as it takes precedence and would hide the browser cases. The
  // proxy of two spaces counts as none: index 29 would shift if it added an option before the
  // cookies.
  a.cookies_file.reset();
  a.proxy = "  ";
  // The browser name is trimmed, so " firefox " becomes "firefox". The word that switches cookies
  // off is matched by exact case: "None" is passed on as a browser name, while "none" below adds
  // no option at all.
  for (auto [browser, want] : {std::pair{" firefox ", "firefox"}, std::pair{"None", "None"}}) {
    a.cookies_browser = browser;
    args = build_download_args(a, std::nullopt, {}, kMark);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 29, args.begin() + 32),
              (std::vector<std::string>{"--cookies-from-browser", want, "--no-playlist"}));
  }
  a.cookies_browser = "none";
  EXPECT_EQ(build_download_args(a, std::nullopt, {}, kMark)[29], "--no-playlist");
  // The accepted range is 1 to 32, both ends included. A value outside it falls back to the
  // default 4 and is not clamped to the nearest end: 33 gives "4", not "32".
  for (auto [n, want] : {std::pair{0u, "4"}, std::pair{33u, "4"}, std::pair{1u, "1"}, std::pair{32u, "32"}}) {
    a.concurrent_fragments = n;
    EXPECT_EQ(build_download_args(a, std::nullopt, {}, kMark)[15], want);
  }
  // Trailing separators go; on Linux a backslash is part of a name.
  EXPECT_EQ(output_folder_text("/"), "");
  // The root folder gives an empty text because the template adds "/" after the folder: "" becomes
  // "/name", where keeping "/" would give "//name".
  EXPECT_EQ(output_folder_text("/a/b//"), "/a/b");
  EXPECT_EQ(output_folder_text("/a/b\\/"), "/a/b\\");
  // A Windows path is left whole, as its last character is a backslash and not a separator here.
  EXPECT_EQ(output_folder_text("C:\\Video\\"), "C:\\Video\\");
  // The result is the index of the flag itself, not of its value: with "-o" at 0 and 2 the answer
  // is 2. Without the flag the result is empty rather than an index past the end.
  EXPECT_EQ(find_last_output_flag({"-o", "a", "-o", "b"}), 2u);
  EXPECT_EQ(find_last_output_flag({"-f"}), std::nullopt);
}

// The folder is a folder, not a template: yt-dlp gives back "%" and "$" as they are.
TEST(DownloadArgs, TheFolderIsEscapedForTheTemplate) {
  // yt-dlp reads "%(id)s" in an output template as a field, so each "%" is doubled to stand for
  // itself. Without this, a folder that happens to contain such text would be replaced by the
  // video's id.
  EXPECT_EQ(template_literal("/v/100% %(id)s"), "/v/100%% %%(id)s");
  // yt-dlp also expands environment variables in the template. The field kx_empty with an empty
  // default is put right after "$", so no variable name follows the sign at that point. The field
  // then expands to nothing and "$HOME" is back as plain text.
  EXPECT_EQ(template_literal("/v/$HOME ${X}"), "/v/$%(kx_empty|)sHOME $%(kx_empty|)s{X}");
  DownloadArgs a;
  a.url = "u";
  a.format_id = "f";
  a.output_dir = "/v/100% $HOME/";
  // The escaping covers only the folder. The fields that are appended after it, such as
  // %(kx_name,title).150B, keep their single "%" and still work as fields.
  EXPECT_EQ(build_download_args(a, std::nullopt, {}, kMark)[19], "/v/100%% $%(kx_empty|)sHOME/%(kx_name,title).150B.%(ext)s");
}

// The file tag follows the title, or a playlist's folder name, so every name the run writes holds it.
TEST(DownloadArgs, TheFileTagIsInEveryNameTheRunWrites) {
  DownloadArgs a;
  a.url = "u";
  a.format_id = "f";
  a.output_dir = "/v";
  // The limit .150B cuts the title alone and the tag comes after it, so even a very long title
  // can't push the tag out of the name.
  EXPECT_EQ(build_download_args(a, std::nullopt, "kx-0a1b2c3d", kMark)[19], "/v/%(kx_name,title).150B.kx-0a1b2c3d.%(ext)s");
  a.download_playlist = true;
  // In a playlist the tag goes on the folder and the files inside carry none of their own. Code
  // that looks for the tag must therefore look at the whole path, not only at the file name.
  EXPECT_EQ(build_download_args(a, std::nullopt, "kx-0a1b2c3d", kMark)[19],
            "/v/%(kx_folder|_).200B.kx-0a1b2c3d/%(playlist_index)03d - %(kx_name,title).140B.%(ext)s");
}

// The usual course of a test here: build a FakeYtDlp from a list of runs, each a list of steps,
// install it with use(), start download_video, then wait with final_of() for the closing event and
// with settle() for the work behind it. Each test gets its own application and folders through t.
class DownloadCommand : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(folder); }
  // The default link is deliberately usable as a plain case: a failed YouTube link can be run a
  // second time with other arguments, while a Vimeo link is run once, so a test with one scripted
  // run sees one start.
  DownloadArgs args(std::string url = "https://vimeo.com/1", std::string format = "best") {
    DownloadArgs a;
    a.url = std::move(url);
    a.format_id = std::move(format);
    a.output_dir = folder.string();
    return a;
  }
  void use(const test::FakeYtDlp& fake) { test::use_tools(t.app, fake.path()); }
  // Copies the slot while the temporary lock lives, which is until the end of this statement. A
  // test holds a snapshot and never the lock, so it can't block the running task.
  std::optional<ActiveDownload> slot() { return *t.app.download_state().active_download.lock(); }
  bool dir_is_empty() { return stdfs::is_empty(folder); }
  // A missing event is recorded as a failure but doesn't stop the test. The caller then gets a
  // null Json, and its own comparisons fail next to the message that names the job.
  Json final_of(const std::string& job) {
    auto f = test::wait_final(*t.events, job);
    EXPECT_TRUE(f) << "no final event for " << job;
    return f ? *f : Json();
  }
  // The final event can go out before the task has finished, since the job file is rewritten
  // afterwards. A test that looks at leftovers, or starts another download, calls this first.
  void settle() { t.app.runtime().wait_idle(); }

  test::TestApp t;
  // Declared after t on purpose: members are initialised in order, and this path is built from
  // t.dir. SetUp creates the folder, as download_video refuses one that doesn't exist.
  stdfs::path folder = t.dir / "out";
};

// The checks are provoked one after another in the order they are made: yt-dlp, the folder's
// presence, its write access, ffmpeg, then the cookies file. Each step repairs the previous fault
// only, so a reordered check would answer with another message.
TEST_F(DownloadCommand, ChecksComeBeforeTheSlotAndLeaveNoTrace) {
  EXPECT_EQ(download_video(t.app, args()).error(), kYtDlpNotFound);
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({})}));
  // ffmpeg is missing from here on while the folder is still wrong, which shows that the folder is
  // tested first.
  test::use_tools(t.app, fake.path(), t.dir / "no-ffmpeg");
  auto a = args();
  a.output_dir = " \t ";
  EXPECT_EQ(download_video(t.app, a).error(), "Не выбрана папка для сохранения");
  // The message quotes the folder as it was given, with the spaces around it, so the user sees
  // what was entered.
  a.output_dir = " " + (t.dir / "missing").string() + " ";
  EXPECT_EQ(download_video(t.app, a).error(), "Папка для сохранения не существует или недоступна: " + a.output_dir);
  // A folder nobody may write to, even root: sysfs.
  a.output_dir = "/sys/kernel";
  auto denied = download_video(t.app, a);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().rfind("Нет доступа на запись в папку /sys/kernel: ", 0), 0u) << denied.error();
  EXPECT_NE(denied.error().find("(os error "), std::string::npos);
  // With a good folder the ffmpeg check is reached at last. It applies although the format is
  // plain "best", because audio conversion, covers and metadata need ffmpeg too.
  a.output_dir = folder.string();
  EXPECT_EQ(download_video(t.app, a).error(),
            "ffmpeg не найден. Он необходим для объединения потоков, MP3, обложки и метаданных. Переустановите "
            "приложение или укажите ffmpeg в настройках.");
  test::use_tools(t.app, fake.path());
  // The two spaces in the expected text are one from the message and one from the name: the file
  // name is reported untrimmed.
  a.cookies_file = " missing.txt";
  EXPECT_EQ(download_video(t.app, a).error(), "Файл cookies не найден или недоступен:  missing.txt");
  EXPECT_TRUE(dir_is_empty());  // the write test left nothing
  EXPECT_FALSE(slot());
  EXPECT_TRUE(resumable::load(t.app).empty());
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(DownloadCommand, OneSlotBusyRefusalAndPoisonedLock) {
  // The long sleep keeps the slot taken for as long as the test needs it; the run ends only
  // through the cancel below.
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({Json{{"sleep", 600}}})}));
  use(fake);
  test::LogRecorder logs;
  auto first = download_video(t.app, args());
  ASSERT_TRUE(first.ok()) << first.error();
  // The bytes of the job file are kept to show later that the refused calls changed nothing in it,
  // not even the formatting.
  auto before = test::read_file(t.data_dir() / "resumable.json");
  auto busy = download_video(t.app, args("https://other"));
  EXPECT_EQ(busy.error(), "Уже идёт другая загрузка — дождитесь её завершения или отмените");
  EXPECT_EQ(logs.matching("Попытка запустить download_video, пока активна другая загрузка").size(), 1u);
  // The slot is still taken, yet the answer is about the folder. The checks of the request come
  // before the claim of the slot, so a wrong request is told its own fault.
  auto blank = args("https://other");
  blank.output_dir = "  ";
  EXPECT_EQ(download_video(t.app, blank).error(), "Не выбрана папка для сохранения");
  EXPECT_EQ(test::read_file(t.data_dir() / "resumable.json"), before);
  EXPECT_EQ(slot()->job_id, *first);
  cancel_download(t.app);
  EXPECT_EQ(final_of(*first)["status"], "cancelled");
  settle();
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
  // A failure that escaped while the slot's lock was held poisons it.
  try {
    auto g = t.app.download_state().active_download.lock();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  // The poison comes back as an ordinary error value of download_video. It doesn't leave the
  // command as an exception, so the caller needs no handler for it.
  EXPECT_EQ(download_video(t.app, args()).error(), "poisoned lock: another task failed inside");
}

// Testing the slot and claiming it must happen under one lock. If they were two steps, several
// threads could find the slot empty and each start a yt-dlp; here six calls must give one success
// and five refusals.
TEST_F(DownloadCommand, TwoCallsAtOnceClaimTheSlotOnce) {
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({Json{{"sleep", 600}}})}));
  use(fake);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, busy{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value because the loop goes on while the threads run. Each thread
      // uses its own link, so the refusals come from the slot and not from a repeated link.
      auto r = download_video(t.app, args("https://x/" + std::to_string(i)));
      (r.ok() ? ok : busy)++;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), kBusy);
      }
    });
  // All threads must be joined before the counters are read, as otherwise a late call could still
  // change them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 5);
  cancel_download(t.app);
  settle();
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
}

TEST_F(DownloadCommand, JobIdsFlagsAndTheRecordedJob) {
  // The run waits for the file "go", so the flags and the stored job can be looked at while the
  // download is surely still active.
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({Json{{"wait_file", (t.dir / "go").string()}}})}));
  use(fake);
  test::LogRecorder logs;
  // The flags are raised with no download running. The second pause finds its flag already up and
  // logs nothing, hence one line for two calls.
  pause_download(t.app);
  pause_download(t.app);
  cancel_download(t.app);
  EXPECT_EQ(logs.matching("pause_download: флаг поднят").size(), 1u);
  EXPECT_EQ(logs.matching("cancel_download: флаг поднят").size(), 1u);
  auto a = args();
  // A job id of white space counts as missing, and the command makes one of digits only. An id
  // that holds text, such as "queue-7" below, is returned unchanged.
  a.job_id = "  ";
  a.title = "Заголовок";
  a.subtitles_langs = "ru";
  auto id = download_video(t.app, a);
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(id->find_first_not_of("0123456789"), std::string::npos);
  // The flags raised before were lowered: the download runs.
  EXPECT_FALSE(t.app.download_state().cancel_flag->load());
  EXPECT_FALSE(t.app.download_state().pause_flag->load());
  // Loaded right after the call returned and without settle(): the job is in the store before
  // download_video answers, so an application that stops at once still knows of it.
  auto jobs = resumable::load(t.app);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, *id);
  EXPECT_EQ(jobs[0].title, "Заголовок");
  EXPECT_EQ(jobs[0].subtitles_langs, "ru");
  EXPECT_EQ(jobs[0].output_dir, folder.string());
  EXPECT_EQ(logs.matching("download_video: url=https://vimeo.com/1 format_id=best is_audio_only=false").size(), 1u);
  test::write_file(t.dir / "go", "");
  EXPECT_EQ(final_of(*id)["status"], "done");
  settle();
  a.job_id = "queue-7";
  a.title = " ";
  test::write_file(t.dir / "go", "");
  auto named = download_video(t.app, a);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, "queue-7");
  EXPECT_EQ(final_of("queue-7")["status"], "done");
  settle();
}

TEST_F(DownloadCommand, DoneWithStreamsMergeAndFinalFile) {
  auto final_file = test::write_file(folder / "v.mp4", std::string(1536, 'x'));
  // Format "bv+ba" announces two streams, so each fills half of the bar. 500 of 1000 bytes is 50%
  // of the first stream and gives 25.0; the same in the second gives 50 + 25 = 75.0. Merging shows
  // 99.5, which leaves 100.0 to the final event.
  test::FakeYtDlp fake(t.dir.path(),
                       Json::array({Json::array({
                           out("[download] Destination: " + (folder / "v.f1.mp4").string() + "\n"),
                           progress(R"({"downloaded_bytes":500,"total_bytes":1000,"speed":1536.0,"eta":59})"),
                           out("[download] Destination: " + (folder / "v.f2.m4a").string() + "\n"),
                           progress(R"({"downloaded_bytes":500,"total_bytes":1000})"),
                           out("[Merger] Merging formats into \"" + final_file.string() + "\"\n"),
                           out(kFinalPath + final_file.string()),  // no line feed at the end
                       })}));
  use(fake);
  auto a = args("https://vimeo.com/1", "bv+ba");
  a.job_id = "j1";
  ASSERT_TRUE(download_video(t.app, a).ok());
  auto done = final_of("j1");
  EXPECT_FALSE(slot());  // freed before the final event
  // The total is now the size of the finished file on disk, 1536 / 1024 = 1.5 KiB, and replaces
  // the "1000 B" of the last stream. The downloaded amount stays as the last progress line left
  // it.
  EXPECT_EQ(done.dump(), R"({"job_id":"j1","percent":100.0,"speed":"","eta":"","downloaded":"500 B","total":"1.5 KiB","status":"done","file_path":)" +
                             Json(final_file.string()).dump() + R"(,"file_count":1})");
  auto all = test::progress_of(*t.events, "j1");
  ASSERT_EQ(all.size(), 4u);
  // Sizes change unit at 1024, so 1000 stays "1000 B" while a speed of 1536.0 becomes "1.5 KiB/s".
  EXPECT_EQ(all[0].dump(), R"({"job_id":"j1","percent":25.0,"speed":"1.5 KiB/s","eta":"00:59","downloaded":"500 B","total":"1000 B","status":"downloading"})");
  EXPECT_EQ(all[1]["percent"], 75.0);
  EXPECT_EQ(all[2]["status"], "merging");
  EXPECT_EQ(all[2]["percent"], 99.5);
  EXPECT_TRUE(resumable::load(t.app).empty());
  auto argv = fake.calls().at(0)["argv"].get<std::vector<std::string>>();
  // "--" ends the options, so a link that begins with a dash can't be read as one. The link has to
  // stay the last argument.
  EXPECT_EQ(tail(argv, 2), (std::vector<std::string>{"--", "https://vimeo.com/1"}));
  // Both variables make Python write UTF-8 whatever the locale is. Without them, titles and paths
  // outside ASCII could arrive in another encoding.
  EXPECT_EQ(fake.calls()[0]["env"].dump(), R"({"PYTHONIOENCODING":"utf-8","PYTHONUTF8":"1"})");
}

TEST_F(DownloadCommand, FinalStatusesFromErrorsAndExitCodes) {
  // The cases give the order of the sources for an error text. A line that starts with "ERROR:"
  // wins, even over exit code 0. Next comes the remaining stderr text, trimmed at both ends, and
  // when that is blank the exit code. An end by a signal has no exit code and is shown as -1, and
  // each invalid byte becomes one U+FFFD.
  struct Case {
    Json steps;
    std::string status;
  } cases[] = {
      {Json::array({err("ERROR: [vimeo] 1: Video unavailable\n"), exit_with(1)}),
       "error: Видео недоступно (удалено, скрыто автором или заблокировано)."},
      {Json::array({err("ERROR: [vimeo] 1: Private video\n"), exit_with(0)}),
       "error: Это приватное видео. Скачать можно только если у вас есть доступ — выберите cookies браузера, в "
       "котором вы вошли в YouTube."},
      {Json::array({exit_with(2)}), "error: Процесс завершился с кодом 2"},
      {Json::array({err("  \n"), exit_with(3)}), "error: Процесс завершился с кодом 3"},
      {Json::array({err("Traceback (most recent call last):\n  boom \n"), exit_with(1)}),
       "error: yt-dlp ошибка: Traceback (most recent call last):\n  boom"},
      {Json::array({err(" ERROR: indented is not an error line\n"), exit_with(1)}),
       "error: yt-dlp ошибка: ERROR: indented is not an error line"},
      {Json::array({Json{{"signal", 9}}}), "error: Процесс завершился с кодом -1"},
      {Json::array({Json{{"err_bytes", "ERROR: \u00ff\u00fe bad"}}, exit_with(1)}), "error: yt-dlp ошибка: ERROR: \uFFFD\uFFFD bad"},
  };
  int n = 0;
  for (auto& c : cases) {
    test::FakeYtDlp fake(t.dir.path(), Json::array({c.steps}));
    use(fake);
    auto a = args();
    // Each case has its own id because the recorder keeps the events of earlier cases. With a
    // shared id, final_of() could return the event of the case before.
    a.job_id = "e" + std::to_string(n++);
    ASSERT_TRUE(download_video(t.app, a).ok());
    auto f = final_of(*a.job_id);
    EXPECT_EQ(f["status"], c.status);
    EXPECT_EQ(f.contains("file_count"), false);
    settle();
    EXPECT_TRUE(resumable::load(t.app).empty());  // an error ending removes the job
    // Just the final event: a run that printed no progress sends nothing else.
    EXPECT_EQ(test::progress_of(*t.events, *a.job_id).size(), 1u);
  }
}

TEST_F(DownloadCommand, BrokenLinesInvalidUtf8AndAnUnfinishedLastLine) {
  // The first two progress lines are not valid JSON, one cut short and one with text behind the
  // object, and both are dropped without ending the run. The third comes in two pieces and must be
  // joined across the pause, with the carriage return removed. The last lines of both streams lack
  // a line feed and still count.
  test::FakeYtDlp fake(t.dir.path(),
                       Json::array({Json::array({
                           out("{kx_mark}[ITEM]/[PROGRESS]{\"downloaded_bytes\": 1\n"),
                           out("{kx_mark}[ITEM]/[PROGRESS]{\"downloaded_bytes\": 1} trailing\n"),
                           out("{kx_mark}[ITEM]/[PROGRESS]{\"downloaded_bytes\":10,"),
                           Json{{"sleep", 0.3}},  // half a line, then more than 250 ms of quiet
                           out("\"total_bytes\":20}\r\n"),
                           Json{{"out_bytes", "[download] Destination: " + folder.string() + "/\u00e9t\u00e9.mp4\n"}},
                           err("WARNING: no line feed at the end"),
                           out(kFinalPath + (folder / "missing.mp4").string()),
                       })}));
  use(fake);
  test::LogRecorder logs;
  auto a = args();
  a.job_id = "b";
  ASSERT_TRUE(download_video(t.app, a).ok());
  auto f = final_of("b");
  auto all = test::progress_of(*t.events, "b");
  ASSERT_EQ(all.size(), 2u);
  // 10 of 20 bytes, so the joined line was read as one object. The other event is the final one.
  EXPECT_EQ(all[0]["percent"], 50.0);
  EXPECT_EQ(f["status"], "done");
  EXPECT_EQ(f["file_path"], (folder / "missing.mp4").string());
  EXPECT_EQ(f["total"], "20 B");  // no final file on disk: the last total
  EXPECT_EQ(f["file_count"], 1);
  EXPECT_EQ(logs.matching("yt-dlp stderr: WARNING: no line feed at the end").size(), 1u);
  settle();
}

// What the job owns is stored before yt-dlp starts (its file tag); the destinations it announces are
// kept in memory while it runs, so no output line waits for a write of the store.
TEST_F(DownloadCommand, StoresTheFileTagFirstAndDoneWithoutFinalPaths) {
  // Five bytes on disk, which must come back as the total "5 B" though the run never prints a
  // final path.
  auto dest = test::write_file(folder / "d.mp4", "12345");
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({
                                         out("[download] Destination: " + dest.string() + "\n"),
                                         Json{{"touch", (t.dir / "recorded").string()}},
                                         Json{{"wait_file", (t.dir / "go").string()}},
                                     })}));
  use(fake);
  auto a = args();
  a.job_id = "r";
  ASSERT_TRUE(download_video(t.app, a).ok());
  // The fake takes its steps in order, so this file means the destination line has already been
  // written. The run then waits for "go", and the store is examined in between.
  ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(t.dir / "recorded"); }));
  auto job = resumable::find_job(t.app, "r");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->file_tag.rfind("kx-", 0), 0u) << job->file_tag;
  // The tag in the arguments is the one in the store. Only this match lets a later cancel or
  // continuation find the files of this job by name.
  EXPECT_EQ(fake.calls().at(0)["argv"][19], folder.string() + "/%(kx_name,title).150B." + job->file_tag + ".%(ext)s");
  EXPECT_TRUE(job->destinations.empty());
  test::write_file(t.dir / "go", "");
  auto f = final_of("r");
  // With no final path printed, the last announced destination stands in for it: its size gives
  // the total and it counts as one file.
  EXPECT_EQ(f["total"], "5 B");
  EXPECT_EQ(f["file_count"], 1);
  EXPECT_EQ(f["percent"], 100.0);
  settle();
}

// A stored job whose files show that its run finished (its end could not be written to the store)
// is never downloaded again: its «Продолжить» ends "done" with the file at once, and the same link
// again under another id is a new download with names of its own.
TEST_F(DownloadCommand, AStoredJobWhoseFilesShowItFinishedIsNotDownloadedAgain) {
  auto file = test::write_file(folder / "Клип.mp4", "12345");
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({exit_with(0)})}));
  use(fake);
  resumable::ResumableJob stored;
  stored.id = "r";
  stored.url = args().url;
  stored.format_id = "best";
  stored.output_dir = folder.string();
  stored.file_tag = "kx-00000001";
  // The stored name is that of a stream, with the tag and ".f1" in it. Only "Клип.mp4" is on disk,
  // which is this name without both, and that is taken as the sign that the merge had finished.
  stored.destinations = {(folder / "Клип.kx-00000001.f1.mp4").string()};
  ASSERT_TRUE(resumable::save(t.app, {stored}).ok());

  auto a = args();
  a.job_id = "r";
  ASSERT_EQ(download_video(t.app, a).value(), "r");
  auto f = final_of("r");
  // The event is made without a run, so the speed, remaining time and downloaded amount are empty
  // while the total comes from the file itself.
  EXPECT_EQ(f.dump(), Json({{"job_id", "r"}, {"percent", 100.0}, {"speed", ""}, {"eta", ""}, {"downloaded", ""},
                            {"total", "5 B"}, {"status", "done"}, {"file_path", file.string()}, {"file_count", 1}})
                          .dump());
  settle();
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(resumable::find_job(t.app, "r"));
  EXPECT_FALSE(slot());
  EXPECT_EQ(test::read_file(file), "12345");

  // The entry has to be saved again because the first part removed it. The new id doesn't match
  // the entry, so this time the single scripted run is used.
  ASSERT_TRUE(resumable::save(t.app, {stored}).ok());
  a.job_id = "again";
  ASSERT_TRUE(download_video(t.app, a).ok());
  final_of("again");
  settle();
  ASSERT_EQ(fake.calls().size(), 1u);
  auto o = fake.calls()[0]["argv"][19].get<std::string>();
  // A new job must not take over the stored tag, or the two jobs would write to the same names.
  EXPECT_EQ(o.find("kx-00000001"), std::string::npos) << o;
}

// Output lines are read while the job store is busy (a slow disk holds its lock for as long as a
// write takes): a new destination waits in memory and the progress goes on.
TEST_F(DownloadCommand, ProgressGoesOnWhileTheStoreIsBusy) {
  auto go = t.dir / "go";
  // The fake puts the run's own tag for "{kx_tag}". The file name inside the progress object is
  // what makes the destination known here, as no destination line is printed.
  auto step = [&](int bytes) {
    return progress(R"({"status":"downloading","filename":")" + (folder / "v.{kx_tag}.mp4").string() +
                    R"(","downloaded_bytes":)" + std::to_string(bytes) + R"(,"total_bytes":100})");
  };
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({Json{{"wait_file", go.string()}}, step(10), step(20),
                                                               Json{{"wait_file", (t.dir / "end").string()}}})}));
  use(fake);
  auto a = args();
  a.job_id = "busy";
  ASSERT_TRUE(download_video(t.app, a).ok());
  std::promise<void> holding, release;
  // The callback runs while the store's lock is held, and it blocks until release is set. No job
  // is called "nobody", so the call serves only to keep the store busy.
  std::thread holder([&] {
    resumable::remove_ended(t.app, "nobody", [&] {
      holding.set_value();
      release.get_future().wait();
    });
  });
  // The fake may speak only once the lock is surely held; otherwise the progress could pass before
  // the store was busy and the test would prove nothing.
  holding.get_future().wait();
  test::write_file(go, "");
  bool progressed = t.events->wait_for(
      [](const test::Event& e) {
        return e.payload.value("job_id", "") == "busy" && e.payload.value("downloaded", "") == "20 B";
      },
      30s);
  // Released before the result is judged, so the holder can be joined even when the progress never
  // came. A thread still joinable at its destruction would end the whole test program.
  release.set_value();
  holder.join();
  EXPECT_TRUE(progressed) << "the progress waited for the store";
  // The destination reaches the store when the run stops short.
  pause_download(t.app);
  EXPECT_EQ(final_of("busy")["status"], "paused");
  auto job = resumable::find_job(t.app, "busy");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->destinations, std::vector<std::string>{(folder / ("v." + job->file_tag + ".mp4")).string()});
  settle();
}

TEST_F(DownloadCommand, YoutubeRetryOnceWithOtherPlayerClients) {
  // Two scripts for two runs. The error text has "NOT" in capitals, so the phrase that allows a
  // retry has to be found regardless of case.
  test::FakeYtDlp fake(t.dir.path(),
                       Json::array({Json::array({progress(R"({"percent":40})"),
                                                 err("ERROR: [youtube] x: Requested format is NOT available\n"), exit_with(1)}),
                                    Json::array({out(kFinalPath + (folder / "a.mp4").string() + "\n")})}));
  use(fake);
  test::LogRecorder logs;
  auto a = args("https://www.youtube.com/watch?v=x");
  a.job_id = "y";
  ASSERT_TRUE(download_video(t.app, a).ok());
  EXPECT_EQ(final_of("y")["status"], "done");
  settle();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The extra option goes in front of "--"; behind it, yt-dlp would take it for another link. The
  // size check below shows that nothing else differs between the runs.
  EXPECT_EQ(tail(calls[1]["argv"].get<std::vector<std::string>>(), 4),
            (std::vector<std::string>{"--extractor-args", kYoutubeExtractorArgs, "--", "https://www.youtube.com/watch?v=x"}));
  EXPECT_EQ(calls[0]["argv"].size() + 2, calls[1]["argv"].size());
  auto retry = logs.matching("Первая попытка упала с retriable-ошибкой");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].message,
            "Первая попытка упала с retriable-ошибкой — повторяем с альтернативными player_client. Ошибка: error: yt-dlp "
            "ошибка: ERROR: [youtube] x: Requested format is NOT available");
  EXPECT_EQ(logs.matching("yt-dlp attempt #2").size(), 1u);
  // Only the progress of attempt 1 and the final event; nothing between the attempts.
  EXPECT_EQ(test::progress_of(*t.events, "y").size(), 2u);
}

TEST_F(DownloadCommand, NoRetryForOtherSitesForDrmOrAfterTheSecondAttempt) {
  // Returns the final event together with the number of yt-dlp starts. The fake is made anew in
  // each call, so the count covers that call only.
  auto run = [&](const std::string& url, const std::string& error, const std::string& id) {
    test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({err(error + "\n"), exit_with(1)})}));
    use(fake);
    auto a = args(url);
    a.job_id = id;
    EXPECT_TRUE(download_video(t.app, a).ok());
    auto f = final_of(id);
    settle();
    return std::pair{f, fake.calls().size()};
  };
  // The same error text as in the last case below, where it is retried. Only the site differs, so
  // the link decides here.
  auto [vimeo, vimeo_runs] = run("https://vimeo.com/1", "ERROR: Requested format is not available", "v");
  EXPECT_EQ(vimeo_runs, 1u);
  auto [drm, drm_runs] = run("https://youtu.be/x", "ERROR: [youtube] x: This video is DRM protected", "d");
  EXPECT_EQ(drm_runs, 1u);
  EXPECT_EQ(drm["status"].get<std::string>().rfind("error: Это видео защищено DRM", 0), 0u);
  // The retry tests the classified status: the bot check's Russian message holds no retriable phrase.
  auto [bot, bot_runs] = run("https://youtu.be/x", "ERROR: Sign in to confirm you're not a bot", "s");
  EXPECT_EQ(bot_runs, 1u);
  EXPECT_EQ(bot["status"].get<std::string>().rfind("error: YouTube требует подтверждения", 0), 0u);
  // The second run fails with the same retriable error and there is no third: one retry is the
  // limit, and its error becomes the final status.
  auto [twice, twice_runs] = run("https://youtu.be/x", "ERROR: Requested format is not available", "t");
  EXPECT_EQ(twice_runs, 2u);
  EXPECT_EQ(twice["status"], "error: yt-dlp ошибка: ERROR: Requested format is not available");
}

// The final event does not wait for resumable.json: when it goes out the file on disk still holds
// the job, while the store (which waits for the write) no longer lists it.
TEST_F(DownloadCommand, TheFinalEventGoesOutBeforeTheJobLeavesTheFile) {
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({progress(R"({"percent": 50})"), exit_with(0)}),
                                                  Json::array({err("ERROR: Unsupported URL: x\n"), exit_with(1)})}));
  use(fake);
  auto file = t.data_dir() / "resumable.json";
  std::mutex m;
  std::map<std::string, std::string> on_disk;  // job id -> the file as the final event found it
  // This sink replaces the recorder, so it must hand every event on or final_of() would never
  // return. The file is read before that, which means on_disk is filled by the time the test sees
  // the event. The mutex is needed because the sink runs on another thread than the test.
  t.app.set_event_sink([&, events = t.events](std::string_view name, const Json& payload) {
    auto status = payload.value("status", "");
    if (status == "done" || status.rfind("error", 0) == 0) {
      std::lock_guard lock(m);
      on_disk[payload.value("job_id", "")] = test::read_file(file);
    }
    events->record(name, payload);
  });
  for (std::string job : {"ok", "failed"}) {
    auto a = args();
    a.job_id = job;
    ASSERT_TRUE(download_video(t.app, a).ok());
    EXPECT_TRUE(final_of(job).contains("status"));
    // The list is already empty although the copy taken at the event still held the job: load()
    // sees the removal, the copy shows what was on disk at that moment.
    EXPECT_TRUE(resumable::load(t.app).empty()) << job;
    std::lock_guard lock(m);
    auto jobs = resumable::parse(on_disk[job]);
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    ASSERT_EQ(jobs->size(), 1u) << job;
    EXPECT_EQ(jobs->front().id, job);
  }
  EXPECT_EQ(test::read_file(file), "[]");
}

TEST_F(DownloadCommand, StartFailureEndsAtOnce) {
  // A program whose interpreter is missing cannot be started.
  auto broken = test::write_file(t.dir / "not-a-program", "#!/nonexistent/interpreter\n");
  stdfs::permissions(broken, stdfs::perms::owner_all);
  test::use_tools(t.app, broken);
  auto a = args("https://youtu.be/x");
  a.job_id = "s";
  // The command still succeeds, as the program is started later in the task. A failed start
  // therefore reaches the user through the final event and not as an error of the call.
  ASSERT_TRUE(download_video(t.app, a).ok());
  auto f = final_of("s");
  EXPECT_EQ(f["status"].get<std::string>().rfind("error: Не удалось запустить yt-dlp: ", 0), 0u);
  EXPECT_NE(f["status"].get<std::string>().find("(os error 2)"), std::string::npos);
  EXPECT_EQ(f.dump().find("file_path"), std::string::npos);
  settle();
  EXPECT_TRUE(resumable::load(t.app).empty());
  EXPECT_FALSE(slot());
}

TEST_F(DownloadCommand, CancelKillsTheTreeDeletesPartialsAndForgetsTheJob) {
  auto dest = folder / "v.{kx_tag}.mp4";
  // Two partial files are made, the plain ".part" and a fragment beside it, and the cancel has to
  // find both from the one destination that was announced.
  test::FakeYtDlp fake(t.dir.path(),
                       Json::array({Json::array({
                           Json{{"touch", dest.string() + ".part"}},
                           Json{{"touch", dest.string() + ".part-Frag3"}},
                           out("[download] Destination: " + dest.string() + "\n"),
                           progress(R"({"downloaded_bytes":300,"total_bytes":1000})"),
                           Json{{"child", true}},
                           Json{{"sleep", 600}},
                       })}));
  use(fake);
  test::LogRecorder logs;
  auto a = args();
  a.job_id = "c";
  ASSERT_TRUE(download_video(t.app, a).ok());
  // The progress line follows the files and the destination in the script, so this event means
  // that all of them are in place. The wait for a child that follows makes sure there is a tree to
  // kill and not just one process.
  ASSERT_TRUE(t.events->wait_for([](const test::Event& e) { return e.payload.value("status", "") == "downloading"; }));
  while (fake.children().empty()) std::this_thread::sleep_for(10ms);
  auto pid = slot()->pid;
  // The slot holds the process id of yt-dlp itself, which the fake reports from inside. The kill
  // starts from this id.
  EXPECT_EQ(pid, fake.calls().at(0)["pid"].get<std::uint32_t>());
  auto tag = resumable::find_job(t.app, "c")->file_tag;
  auto written = folder / ("v." + tag + ".mp4");
  // Checked before the cancel, since a file that never existed would also pass the check for its
  // absence.
  ASSERT_TRUE(stdfs::exists(written.string() + ".part"));
  cancel_download(t.app);
  auto f = final_of("c");
  // A cancelled job keeps the last numbers it showed, 300 of 1000 bytes as 30.0, but names no
  // file, as what it had is deleted.
  EXPECT_EQ(f.dump(), R"({"job_id":"c","percent":30.0,"speed":"","eta":"","downloaded":"300 B","total":"1000 B","status":"cancelled"})");
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
  EXPECT_FALSE(stdfs::exists(written.string() + ".part"));
  EXPECT_FALSE(stdfs::exists(written.string() + ".part-Frag3"));
  EXPECT_TRUE(resumable::load(t.app).empty());
  EXPECT_FALSE(slot());
  EXPECT_EQ(logs.matching("Отмена запрошена, убиваем дерево процессов pid=" + std::to_string(pid)).size(), 1u);
  EXPECT_EQ(logs.matching("Attempt #").size(), 0u);
  EXPECT_EQ(logs.matching("Загрузка завершена").size(), 0u);
  settle();
  EXPECT_EQ(test::progress_of(*t.events, "c").size(), 2u);
}

// A cancel deletes only files in the job's own folder: a destination marker quoted in the middle
// of a line may name any path, and that file is not the job's.
TEST_F(DownloadCommand, CancelNeverDeletesOutsideTheJobsFolder) {
  auto other = t.dir / "other";
  stdfs::create_directories(other);
  auto victim = other / "keep.mp4";
  // As text this path begins with the job's folder, yet ".." leads out of it. A comparison of
  // prefixes would accept it, so the path has to be resolved before it is judged.
  auto climbing = folder.string() + "/../other/climb.mp4";
  test::write_file(victim, "x");
  test::write_file(other / "climb.mp4", "x");
  // The control case: this file does belong to the job and must go, which shows that the cancel
  // deleted at all while it spared the other two.
  auto own = folder / "own.{kx_tag}.mp4";
  auto started = t.dir / "started";
  test::FakeYtDlp fake(t.dir.path(),
                       Json::array({Json::array({
                           Json{{"touch", own.string() + ".part"}},
                           out("[info] title: see [download] Destination: " + victim.string() + "\n"),
                           out("[download] Destination: " + climbing + "\n"),
                           out("[download] Destination: " + own.string() + "\n"),
                           Json{{"touch", started.string()}},
                           Json{{"sleep", 600}},
                       })}));
  use(fake);
  auto a = args();
  a.job_id = "outside";
  ASSERT_TRUE(download_video(t.app, a).ok());
  ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(started); }));
  auto own_part = folder / ("own." + resumable::find_job(t.app, "outside")->file_tag + ".mp4.part");
  ASSERT_TRUE(stdfs::exists(own_part));
  cancel_download(t.app);
  EXPECT_EQ(final_of("outside")["status"], "cancelled");
  settle();
  EXPECT_TRUE(stdfs::exists(victim));
  EXPECT_TRUE(stdfs::exists(other / "climb.mp4"));
  EXPECT_FALSE(stdfs::exists(own_part));
}

// Every yt-dlp (fetch, download, version) starts in a folder of the application's own, never in
// the folder the application was started from, where yt-dlp would read a yt-dlp.conf.
TEST_F(DownloadCommand, EveryYtDlpStartsInTheApplicationsOwnFolder) {
  // One script serves the three commands, and "{}" is enough for the video information to be read
  // as an object.
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({out("{}\n")})}));
  use(fake);
  auto start = t.dir / "start";
  stdfs::create_directories(start);
  // The test moves into another folder first. Had yt-dlp simply inherited the current folder, its
  // "cwd" would be this one and not the application's.
  test::CurrentFolder in_start(start);
  ASSERT_TRUE(get_video_info(t.app, {.url = "https://vimeo.com/1"}).ok());
  auto a = args();
  a.job_id = "cwd";
  ASSERT_TRUE(download_video(t.app, a).ok());
  EXPECT_EQ(final_of("cwd")["status"], "done");
  ASSERT_TRUE(yt_dlp_version(t.app).ok());
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (auto& c : calls) EXPECT_EQ(c["cwd"], (t.data_dir() / "tool-workdir").string()) << c.dump();
}

// A yt-dlp too old for one of our options is named as such, with the way to update it.
TEST_F(DownloadCommand, AYtDlpThatRefusesAnOptionIsTooOld) {
  // The refusal wins over the plain message about exit code 2, and the option's name is taken out
  // of the stderr text, past the usage line in front of it.
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({
                                         err("Usage: yt-dlp [OPTIONS] URL [URL...]\n\n"
                                             "yt-dlp: error: no such option: --progress-template\n"),
                                         exit_with(2)})}));
  use(fake);
  auto a = args();
  a.job_id = "old";
  ASSERT_TRUE(download_video(t.app, a).ok());
  EXPECT_EQ(final_of("old")["status"],
            "error: Установленная версия yt-dlp слишком старая: она не знает параметр --progress-template. Обновите "
            "yt-dlp кнопкой «Обновить yt-dlp» в шапке приложения.");
}

TEST_F(DownloadCommand, PauseKeepsTheJobAndItsFiles) {
  // The script mirrors the cancel test with partial file and child process, so the two endings can
  // be compared: here the processes die as well, but the file and the job stay.
  auto dest = folder / "p.mp4";
  test::FakeYtDlp fake(t.dir.path(),
                       Json::array({Json::array({
                           Json{{"touch", dest.string() + ".part"}},
                           out("[download] Downloading item 2 of 3\n"),
                           out("[download] Destination: " + dest.string() + "\n"),
                           progress(R"({"percent":50})"),
                           Json{{"child", true}},
                           Json{{"sleep", 600}},
                       })}));
  use(fake);
  auto a = args();
  a.job_id = "p";
  a.download_playlist = true;
  ASSERT_TRUE(download_video(t.app, a).ok());
  ASSERT_TRUE(t.events->wait_for([](const test::Event& e) { return e.payload.value("status", "") == "downloading"; }));
  while (fake.children().empty()) std::this_thread::sleep_for(10ms);
  pause_download(t.app);
  auto f = final_of("p");
  // The index 2 and the total 3 come from the line "Downloading item 2 of 3". The path is the
  // announced destination, although only its ".part" exists so far.
  EXPECT_EQ(f.dump(), R"({"job_id":"p","percent":50.0,"speed":"","eta":"","downloaded":"","total":"","status":"paused","file_path":)" +
                          Json(dest.string()).dump() + R"(,"playlist_index":2,"playlist_total":3})");
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
  EXPECT_TRUE(stdfs::exists(dest.string() + ".part"));
  auto job = resumable::find_job(t.app, "p");
  ASSERT_TRUE(job);
  // This is what a later continuation starts from: the destination was held in memory during the
  // run and is written to the store on the pause.
  EXPECT_EQ(job->destinations, std::vector<std::string>{dest.string()});
  EXPECT_FALSE(slot());
  // Both flags stay raised until the next download_video.
  EXPECT_TRUE(t.app.download_state().pause_flag->load());
}

// The flags are tested only once 250 ms have passed since the last line read, however the lines
// happen to be spaced: each read and the decision are timed on the task's own thread.
TEST_F(DownloadCommand, FlagsWaitFor250MsOfQuiet) {
  using Clock = std::chrono::steady_clock;
  Json steps = Json::array({out("[download] chatter start\n"), Json{{"touch", (t.dir / "talking").string()}}});
  // Sixty lines about 20 ms apart make over a second of talk, with gaps far below 250 ms. The flag
  // is raised early in it and must wait for the silence that follows.
  for (int i = 0; i < 60; ++i) {
    steps.push_back(Json{{"sleep", 0.02}});
    steps.push_back(out("[download] chatter " + std::to_string(i) + "\n"));
  }
  steps.push_back(Json{{"sleep", 600}});
  test::FakeYtDlp fake(t.dir.path(), Json::array({steps}));
  use(fake);
  // Collects two moments: the last line read before the decision, from the line hook, and the
  // decision itself, from its log message. The mutex is there because log messages may come from
  // other threads.
  struct Moments final : log::Observer {
    std::mutex mutex;
    std::optional<Clock::time_point> last_read, decided;
    void record(log::Level, std::string_view, std::string_view message) override {
      std::lock_guard lock(mutex);
      if (!decided && message.starts_with("Отмена запрошена")) decided = Clock::now();
    }
  };
  auto moments = std::make_shared<Moments>();
  log::attach(moments);
  testing::set_line_hook([moments](std::string_view) {
    std::lock_guard lock(moments->mutex);
    // Frozen once the decision is made; a line read later would move last_read past it and spoil
    // the difference.
    if (!moments->decided) moments->last_read = Clock::now();
  });
  auto a = args();
  a.job_id = "q";
  ASSERT_TRUE(download_video(t.app, a).ok());
  // Raised while yt-dlp is talking.
  ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(t.dir / "talking"); }));
  cancel_download(t.app);
  auto f = final_of("q");
  // Hook and observer are taken away before the moments are read, as the reads below no longer
  // take the mutex. The hook is also shared state that would otherwise reach into the next test.
  testing::set_line_hook(nullptr);
  log::detach(moments);
  EXPECT_EQ(f["status"], "cancelled");
  ASSERT_TRUE(moments->last_read && moments->decided);
  EXPECT_GE(*moments->decided - *moments->last_read, 250ms) << "the flag was seen while yt-dlp was still talking";
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
  settle();
}

TEST_F(DownloadCommand, FlagsAfterTheStreamsClosed) {
  // The fake closes its streams but lives on. No line can arrive any more, so the task is now
  // waiting for the process to end, and the flags must be seen in that wait too. The log message
  // of its own shows which of the two waits noticed the pause.
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({progress(R"({"percent":10})"), Json{{"close", true}},
                                                               Json{{"touch", (t.dir / "closed").string()}},
                                                               Json{{"sleep", 600}}})}));
  use(fake);
  test::LogRecorder logs;
  auto a = args();
  a.job_id = "z";
  ASSERT_TRUE(download_video(t.app, a).ok());
  // The last line has been read (its event is out) and the streams are closed.
  ASSERT_TRUE(t.events->wait_for([](const test::Event& e) { return e.payload.value("status", "") == "downloading"; }));
  ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(t.dir / "closed"); }));
  pause_download(t.app);
  EXPECT_EQ(final_of("z")["status"], "paused");
  EXPECT_EQ(logs.matching("Пауза запрошена после закрытия stdout, kill pid=").size(), 1u);
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
  settle();
}

TEST_F(DownloadCommand, AFailureEscapingTheTaskFreesTheSlotAndSendsOneError) {
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({Json{{"child", true}}, out("boom line\n"), Json{{"sleep", 600}}}),
                                                  Json::array({})}));
  use(fake);
  test::LogRecorder logs;
  // The hook throws in the middle of reading, which stands for any unexpected failure inside the
  // task. It reacts to one exact line, so nothing else is disturbed.
  testing::set_line_hook([](std::string_view line) {
    if (line == "boom line") throw std::runtime_error("boom");
  });
  auto a = args();
  a.job_id = "x";
  ASSERT_TRUE(download_video(t.app, a).ok());
  auto f = final_of("x");
  testing::set_line_hook(nullptr);
  // The failure still ends in one regular final event with the usual fields, so the interface is
  // not left with a download that never finishes.
  EXPECT_EQ(f.dump(),
            R"({"job_id":"x","percent":0.0,"speed":"","eta":"","downloaded":"","total":"","status":"error: Внутренняя ошибка скачивания (паника): boom. Подробности в логах (меню → Открыть папку логов)."})");
  EXPECT_EQ(logs.matching("Паника в фоне download-задачи: boom").size(), 1u);
  EXPECT_FALSE(slot());
  EXPECT_TRUE(resumable::find_job(t.app, "x"));  // the job stays
  settle();
  EXPECT_EQ(test::progress_of(*t.events, "x").size(), 1u);
  // yt-dlp went with the task (kill on drop), and its own child with it: the whole tree is bound.
  // A following download is accepted.
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(fake.children().at(0)); }, 30s));
  // The second script is empty and ends at once with success. Its "done" shows that the slot and
  // the task's surroundings are usable after the failure.
  a.job_id = "after";
  ASSERT_TRUE(download_video(t.app, a).ok());
  EXPECT_EQ(final_of("after")["status"], "done");
  settle();
}

TEST_F(DownloadCommand, ClearActiveDownloadOnlyForItsJob) {
  *t.app.download_state().active_download.lock() = ActiveDownload{"mine", 0};
  // A late ending of one job must not free a slot that another job has claimed in the meantime, so
  // the id is compared before the slot is emptied.
  clear_active_download(t.app, "other");
  EXPECT_EQ(slot()->job_id, "mine");
  clear_active_download(t.app, "mine");
  EXPECT_FALSE(slot());
}

}  // namespace
}  // namespace kx::downloader
