// The metadata fetch, against the scripted fake yt-dlp and against the real one.
#include "downloader/video_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "app/managed_states.h"
#include "downloader/system_commands.h"
#include "downloader/tools.h"
#include "tools/service_env.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

using test::err;
using test::exit_with;
using test::out;

// The least a test needs for a successful answer, used where the content does not matter.
const std::string kMinimal = R"({"title":"T","formats":[]})";

// Leaves the mutex poisoned: the exception unwinds through the guard while the lock is held, and
// later users of the lock get an error instead of the guard. The exception is swallowed here, so
// only the state of the mutex remains.
template <typename T>
void poison(PoisonMutex<T>& m) {
  try {
    auto g = m.lock();
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

// The formats shown to the user are fixed presets and do not depend on the answer; what yt-dlp
// listed goes to raw_formats. There the entry with the number 140 as its id and the bare string
// "x" are dropped. In the entry "18" the values of a wrong kind become null: the height 1080.0 is
// no integer, the size -1 is negative and the rate "9" is a string. The duration 12 is written as
// 12.0.
TEST(VideoInfo, BuiltFromTheObjectWithFivePresets) {
  auto info = build_video_info(Json::parse(
      R"({"title":"Видео","thumbnail":"http://t/x.jpg","duration":12,"uploader":"U","view_count":1500,"upload_date":"20240506",)"
      R"("formats":[{"format_id":"137","ext":"mp4","height":1080,"vcodec":"avc1","acodec":"none","filesize":100,"tbr":4000.5},)"
      R"({"format_id":140,"ext":"m4a"},"x",{"format_id":"18","height":1080.0,"filesize":-1,"filesize_approx":7,"tbr":"9"}]})"));
  EXPECT_EQ(info.dump(),
            R"({"title":"Видео","thumbnail":"http://t/x.jpg","duration":12.0,"uploader":"U","view_count":1500,"upload_date":"20240506",)"
            R"("formats":[)"
            R"j({"format_id":"bestvideo[height<=2160][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<=2160]+bestaudio[ext=m4a]/bestvideo[height<=2160]+bestaudio/best[height<=2160]/best[height<=?2160]","label":"4K (2160p)","ext":"mp4","filesize_approx":null,"has_video":true,"has_audio":true,"height":2160},)j"
            R"j({"format_id":"bestvideo[height<=1080][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<=1080]+bestaudio[ext=m4a]/bestvideo[height<=1080]+bestaudio/best[height<=1080]/best[height<=?1080]","label":"Full HD (1080p)","ext":"mp4","filesize_approx":null,"has_video":true,"has_audio":true,"height":1080},)j"
            R"j({"format_id":"bestvideo[height<=720][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<=720]+bestaudio[ext=m4a]/bestvideo[height<=720]+bestaudio/best[height<=720]/best[height<=?720]","label":"HD (720p)","ext":"mp4","filesize_approx":null,"has_video":true,"has_audio":true,"height":720},)j"
            R"j({"format_id":"bestvideo[height<=480][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<=480]+bestaudio[ext=m4a]/bestvideo[height<=480]+bestaudio/best[height<=480]/best[height<=?480]","label":"SD (480p)","ext":"mp4","filesize_approx":null,"has_video":true,"has_audio":true,"height":480},)j"
            R"j({"format_id":"bestaudio/best","label":"Только аудио (MP3)","ext":"mp3","filesize_approx":null,"has_video":false,"has_audio":true,"height":null}],)j"
            R"("raw_formats":[{"format_id":"137","ext":"mp4","height":1080,"vcodec":"avc1","acodec":"none","filesize":100,"filesize_approx":null,"tbr":4000.5},)"
            R"({"format_id":"18","ext":"","height":null,"vcodec":null,"acodec":null,"filesize":null,"filesize_approx":7,"tbr":null}]})");
}

TEST(VideoInfo, DefaultsForMissingAndMistypedValues) {
  // A key with a wrong type is treated like a missing one: the title and the uploader get a
  // default text, the view count 1500.0 becomes null because it is no integer, and an object in
  // place of the format list gives an empty one. A negative duration is a number and is kept.
  auto info = build_video_info(Json::parse(R"({"title":null,"view_count":1500.0,"duration":-2.5,"upload_date":5,"formats":{}})"));
  EXPECT_EQ(info["title"], "Без названия");
  EXPECT_EQ(info["thumbnail"], "");
  EXPECT_EQ(info["uploader"], "Неизвестный");
  EXPECT_EQ(info["duration"], -2.5);
  EXPECT_EQ(info["view_count"], nullptr);
  EXPECT_EQ(info["upload_date"], nullptr);
  EXPECT_EQ(info["formats"].size(), 5u);
  EXPECT_EQ(info["raw_formats"], Json::array());
  // The duration falls back to 0.0 and not to null, unlike the view count. The text "5" is not
  // converted.
  auto none = build_video_info(Json::parse(R"({"duration":"5","view_count":-1})"));
  EXPECT_EQ(none["duration"].dump(), "0.0");
  EXPECT_EQ(none["view_count"], nullptr);
  // Height: the low 32 bits of a larger integer.
  auto big = parse_raw_format(Json::parse(R"({"format_id":"x","height":4294967297})"));
  // 4294967297 is 2^32 + 1, so 1 is left.
  EXPECT_EQ((*big)["height"], 1);
  // A non-finite number is written as null (a reader may produce one from 1e400).
  auto inf = build_video_info(Json{{"duration", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(inf["duration"], nullptr);
}

TEST(VideoInfo, OneDocumentOrOneALine) {
  EXPECT_TRUE(video_info_from_output(" {\"title\":\"x\"}\n").ok());
  // A link that holds several videos: one document a line, the first one shown.
  auto two = video_info_from_output("{\"title\":\"a\"}\n\n{\"title\":\"b\"}\r\n");
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ((*two)["title"], "a");
  // Every line must be one whole document; else the reader's error for the whole answer.
  for (auto bad : {"{}\n{}{}\n", "{}\n{\n}\n", "{}\nx\n", "{} {}\n", "[1]\n{\n"}) {
    // The first line of most of these texts is a whole document by itself, so taking the first
    // line without reading the rest would wrongly succeed. The expected error comes from parsing
    // the complete text, which makes its line and column refer to the whole answer.
    auto r = video_info_from_output(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), json::parse_strict(bad).error()) << bad;
  }
  // A NUL byte ends the text for the JSON library underneath; it is refused here.
  auto nul = video_info_from_output(std::string("{}\n\0{\"x\":1}", 10));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "control character (NUL) outside a string at line 2 column 1");
  EXPECT_FALSE(video_info_from_output("\xEF\xBB\xBF{}").ok());  // no byte-order mark either
}

TEST(VideoInfo, CommandLineCookiesExtractorArgsAndTheSeparatorButNeverTheProxy) {
  // Both cookie sources are set to show that the file wins and no --cookies-from-browser appears.
  // The file's path is passed with its blanks, and the proxy, which may hold a password, must not
  // show up in the arguments.
  VideoInfoArgs a;
  a.url = "https://youtu.be/x";
  a.cookies_file = " /c.txt ";
  a.cookies_browser = "chrome";
  a.proxy = " socks5://u:secret@p ";  // goes to yt-dlp in a file of its own
  EXPECT_EQ(metadata_args(a, 1), (std::vector<std::string>{"--dump-json", "--no-warnings", "--no-playlist",
                                                            "--encoding", "utf-8", "--cookies", " /c.txt ",
                                                            "--", "https://youtu.be/x"}));
  // The second attempt adds the extractor arguments for a YouTube link. They have to stand before
  // the "--", since everything after it is taken as a link.
  auto second = metadata_args(a, 2);
  EXPECT_EQ(std::vector<std::string>(second.end() - 4, second.end()),
            (std::vector<std::string>{"--extractor-args", kYoutubeExtractorArgs, "--", "https://youtu.be/x"}));
  a.url = "https://vimeo.com/1";
  // Nine is the five fixed arguments, the two for the cookies file, the separator and the link.
  EXPECT_EQ(metadata_args(a, 2).size(), 9u);  // no extractor arguments for other sites
  a.cookies_file = "  ";
  a.proxy = "";
  // The name is trimmed but its case is kept. "None" with a capital is passed on as a browser,
  // while " none " further down means no cookies at all.
  for (auto [browser, want] : {std::pair{"  firefox ", "firefox"}, std::pair{"None", "None"}}) {
    a.cookies_browser = browser;
    // The base arguments end before the separator and the link, so whatever follows the five fixed
    // ones is the cookie choice.
    auto args = metadata_base_args(a);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end()),
              (std::vector<std::string>{"--cookies-from-browser", want}));
  }
  for (auto browser : {"", "  ", " none "}) {
    a.cookies_browser = browser;
    EXPECT_EQ(metadata_base_args(a).size(), 5u) << browser;
  }
}

class FakeFetch : public ::testing::Test {
 protected:
  // Lets a derived fixture pass its own service settings; the tests here run with the defaults.
  explicit FakeFetch(ServiceSettings services = {}) : t(std::move(services)) {}
  // Goes through the tool setting as a user's choice would, so fetch() finds the fake by the
  // ordinary search. A later call replaces the earlier fake.
  void use(const test::FakeYtDlp& fake) { test::use_tools(t.app, fake.path()); }
  // Blocks until yt-dlp has ended or was ended. Tests that cancel therefore call it on another
  // thread.
  Result<Json> fetch(std::string url = "https://vimeo.com/1") {
    VideoInfoArgs a;
    a.url = std::move(url);
    return get_video_info(t.app, a);
  }
  // Waits until the fake has been started `n` times; the process id of the n-th.
  std::uint32_t wait_started(const test::FakeYtDlp& fake, std::size_t n) {
    // ADD_FAILURE and not an ASSERT, because the ASSERT macros return without a value and this
    // function has one. On failure the process id is 0 and the test goes on to its own checks.
    if (!test::wait_until([&] { return fake.calls().size() >= n; })) ADD_FAILURE() << "no fetch started";
    auto calls = fake.calls();
    return calls.size() >= n ? calls[n - 1]["pid"].get<std::uint32_t>() : 0;
  }
  test::TestApp t;
};

TEST_F(FakeFetch, SuccessReadsTheJsonAndRunsHidden) {
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({out(R"({"title":"Ok","uploader":"Я"})" "\n"), err("WARNING: ignored\n")})}));
  use(fake);
  test::LogRecorder logs;
  // The link begins with a dash on purpose: it must arrive as the last argument, right behind the
  // "--".
  auto r = fetch("-weird but fine");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["title"], "Ok");
  EXPECT_EQ((*r)["uploader"], "Я");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"].back(), "-weird but fine");
  EXPECT_EQ(calls[0]["argv"][calls[0]["argv"].size() - 2], "--");
  // Both variables make Python write UTF-8 to a pipe whatever the locale is; without them a title
  // like the Cyrillic one here could arrive in another encoding.
  EXPECT_EQ(calls[0]["env"].dump(), R"({"PYTHONIOENCODING":"utf-8","PYTHONUTF8":"1"})");
  EXPECT_EQ(logs.matching("get_video_info: url=-weird but fine").size(), 1u);
  // A finished fetch leaves nothing for a cancel to end.
  ASSERT_TRUE(cancel_fetch_info(t.app).ok());
  // No message about killing: the finished call has taken itself out of what a cancel looks at.
  EXPECT_TRUE(logs.matching("убиваю").empty());
}

TEST_F(FakeFetch, EveryErrorClassIsRejectedWithItsMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"ERROR: [youtube] x: This video is DRM protected", "Это видео защищено DRM"},
      {"ERROR: [youtube] x: Sign in to confirm you're not a bot", "YouTube требует подтверждения"},
      {"ERROR: [youtube] x: Private video", "Это приватное видео."},
      {"ERROR: [youtube] x: Video unavailable", "Видео недоступно"},
      {"ERROR: [youtube] x: Join this channel to get access to members-only content", "Это видео для участников канала"},
      {"ERROR: [vimeo] x: This content is not available in your country", "Видео ограничено"},
      {"ERROR: [youtube] x: Premieres in 5 hours", "Это ещё не вышедшая премьера"},
      {"ERROR: [generic] Unsupported URL: https://vimeo.com/1", "yt-dlp ошибка: ERROR: [generic] Unsupported URL: https://vimeo.com/1"},
  };
  Json runs = Json::array();
  // One scripted run for each case, in the same order as the loop below. The warning in front
  // shows that the class is found from the error and not simply from the first line.
  for (auto& [text, _] : cases) runs.push_back(Json::array({err("WARNING: x\n" + text + "\n"), exit_with(1)}));
  test::FakeYtDlp fake(t.dir.path(), runs);
  use(fake);
  test::LogRecorder logs;
  for (auto& [text, message] : cases) {
    auto r = fetch();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(message, 0), 0u) << r.error();
  }
  // Several of these texts name youtube, yet the link is another site's. Whether to retry depends
  // on the link, so there is one start for each case.
  EXPECT_EQ(fake.calls().size(), std::size(cases));  // other sites are never retried
  auto warn = logs.matching("Attempt #1 get_video_info failed: ");
  ASSERT_EQ(warn.size(), std::size(cases));
  // The log gets the whole of standard error, the warning and the final line feed included, while
  // the user sees only the message.
  EXPECT_EQ(warn[0].message, "Attempt #1 get_video_info failed: WARNING: x\n" + cases[0].first + "\n");
}

// A yt-dlp that fails, or that something other than the application ends, is an error the user
// sees; "Запрос отменён" belongs only to a yt-dlp the application ended itself.
TEST_F(FakeFetch, FailuresAreNeverTakenForACancel) {
  test::FakeYtDlp fake(t.dir.path(), Json::array({
                                         Json::array({exit_with(1)}),                       // nothing printed
                                         Json::array({err("killed?\n"), exit_with(137)}),  // no ERROR: line
                                         Json::array({out("{"), exit_with(1)}),            // output, no ERROR:
                                         Json::array({Json{{"signal", 9}}}),               // ended by someone else
                                         Json::array({err("ERROR: x"), exit_with(2)}),
                                         Json::array({err("Usage: yt-dlp [OPTIONS] URL [URL...]\n\n"
                                                          "yt-dlp: error: no such option: --color\n"),
                                                      exit_with(2)}),
                                     }));
  // The six runs are used up in order by the six fetches below.
  use(fake);
  EXPECT_EQ(fetch().error(), "Процесс yt-dlp завершился с кодом 1");
  // 137 is how a shell reports a child ended by signal 9, but here it is an ordinary exit code, so
  // the text printed is shown.
  EXPECT_EQ(fetch().error(), "yt-dlp ошибка: killed?");
  // The "{" on standard output is not parsed: the exit code comes first, and so the error is not
  // one about JSON.
  EXPECT_EQ(fetch().error(), "Процесс yt-dlp завершился с кодом 1");
  // The process itself was ended by a signal this time. Since the application did not send it, it
  // is reported as a failure and not as a cancel.
  EXPECT_EQ(fetch().error(), "Процесс yt-dlp завершён сигналом 9");
  EXPECT_EQ(fetch().error(), "yt-dlp ошибка: ERROR: x");
  // yt-dlp's own complaint about an unknown option is turned into advice to update it, with the
  // option's name taken from its text.
  EXPECT_EQ(fetch().error(),
            "Установленная версия yt-dlp слишком старая: она не знает параметр --color. Обновите yt-dlp кнопкой "
            "«Обновить yt-dlp» в шапке приложения.");
}

// Each fetch below takes the next of the seven scripted answers, so the order of the calls has to
// match the list.
TEST_F(FakeFetch, JsonProblemsInvalidUtf8AndNoFinalLineFeed) {
  test::FakeYtDlp fake(t.dir.path(),
                       Json::array({
                           Json::array({out(kMinimal + "\n" + kMinimal + "\n")}),
                           Json::array({out(kMinimal + "\n" + kMinimal + "x\n")}),
                           Json::array({out("not json")}),
                           Json::array({out("")}),
                           Json::array({Json{{"out_bytes", "{\"title\":\"a\u00ff\u00feb\",\"uploader\":\"\u00d0\"}"}}}),
                           Json::array({out("  " + kMinimal + " \n\t")}),
                           Json::array({Json{{"err_bytes", "ERROR: broken \u00ff text"}}, exit_with(1)}),
                       }));
  use(fake);
  test::LogRecorder logs;
  auto two = fetch();  // one document a line: the first video
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(*two, *video_info_from_output(kMinimal));
  // The second document has an "x" behind it, so not every line is a whole document and the answer
  // is refused, although its first line could be read.
  EXPECT_EQ(fetch().error().rfind("Ошибка парсинга JSON: ", 0), 0u);
  ASSERT_EQ(logs.matching("Не удалось распарсить JSON от yt-dlp: ").size(), 1u);
  EXPECT_EQ(logs.matching("Не удалось распарсить JSON от yt-dlp: ")[0].level, log::Level::Error);
  // The text "not json", and after it an empty answer with exit code 0: printing nothing is a
  // parsing error too, not an empty result.
  EXPECT_EQ(fetch().error().rfind("Ошибка парсинга JSON: ", 0), 0u);
  EXPECT_EQ(fetch().error().rfind("Ошибка парсинга JSON: ", 0), 0u);
  auto lossy = fetch();
  ASSERT_TRUE(lossy.ok()) << lossy.error();
  // Each of the two bad bytes gives one U+FFFD of its own.
  EXPECT_EQ((*lossy)["title"], "a\uFFFD\uFFFDb");
  // The lone lead byte stands right before the closing quote. Replacing it must not swallow the
  // quote, or the JSON around it would be broken.
  EXPECT_EQ((*lossy)["uploader"], "\uFFFD");
  EXPECT_TRUE(fetch().ok());  // white space around the one document
  EXPECT_EQ(fetch().error(), "yt-dlp ошибка: ERROR: broken \uFFFD text");
}

// An answer far larger than any real one (here 100 MB of white space before the JSON) is refused once
// 64 MiB of it have come, and the tool that prints it is ended: its bytes are never held whole.
TEST_F(FakeFetch, AnAnswerAboveTheBoundIsRefusedUnread) {
  auto spew = t.dir / "spewing-yt-dlp";
  // White space before a document is allowed, so the full output would be valid JSON and only its
  // size can be the reason to refuse it: 100,000,000 bytes against the bound of 67,108,864.
  test::write_file(spew, "#!/bin/sh\nhead -c 100000000 /dev/zero | tr '\\0' ' '\nprintf '{\"title\":\"x\"}'\n");
  std::filesystem::permissions(spew, std::filesystem::perms::owner_all);
  test::use_tools(t.app, spew);
  auto r = fetch();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "yt-dlp выдал слишком большой ответ (больше 64 МиБ). Попробуйте другую ссылку.");
  // The script's path is on its command line, which is how a process left behind would be found.
  EXPECT_TRUE(test::wait_no_processes(spew.string()));
  // The version answer has the same bound.
  auto version = yt_dlp_version(t.app);
  // The script ignores its arguments, so it prints the same flood when asked for its version.
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error(), "Ошибка запуска yt-dlp: ответ больше 64 МиБ");
  EXPECT_TRUE(test::wait_no_processes(spew.string()));
}

TEST_F(FakeFetch, YoutubeRetryWithOtherPlayerClients) {
  test::FakeYtDlp fake(t.dir.path(),
                       Json::array({Json::array({err("ERROR: [youtube] x: Sign in to confirm your age\n"), exit_with(1)}),
                                    Json::array({out(kMinimal)})}));
  // The first run fails with a reason worth a retry and the second succeeds, so the caller sees
  // only the success.
  use(fake);
  test::LogRecorder logs;
  auto r = fetch("https://www.youtube.com/watch?v=x");
  ASSERT_TRUE(r.ok()) << r.error();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  auto second = calls[1]["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::vector<std::string>(second.end() - 4, second.end()),
            (std::vector<std::string>{"--extractor-args", kYoutubeExtractorArgs, "--", "https://www.youtube.com/watch?v=x"}));
  // The second command is the first one plus an option and its value; nothing else is changed or
  // left out.
  EXPECT_EQ(calls[0]["argv"].size() + 2, calls[1]["argv"].size());
  EXPECT_EQ(logs.matching("Повторяем get_video_info с альтернативными player_client").size(), 1u);
  // No third attempt.
  test::FakeYtDlp always(t.dir.path(), Json::array({Json::array({err("ERROR: Requested format is not available"), exit_with(1)})}));
  // A single scripted run serves both starts. The new fake keeps its own list of calls, so the two
  // from before do not count.
  use(always);
  // When both attempts fail, the caller gets the ordinary error text, with no sign that there was
  // a retry.
  EXPECT_EQ(fetch("https://youtu.be/x").error(), "yt-dlp ошибка: ERROR: Requested format is not available");
  EXPECT_EQ(always.calls().size(), 2u);
  // Not retriable: one run.
  test::FakeYtDlp drm(t.dir.path(), Json::array({Json::array({err("ERROR: Video unavailable"), exit_with(1)})}));
  // An unavailable video will not appear for another player client, so even a YouTube link is
  // tried just once.
  use(drm);
  EXPECT_FALSE(fetch("https://youtu.be/x").ok());
  EXPECT_EQ(drm.calls().size(), 1u);
}

TEST_F(FakeFetch, MissingOrUnstartableYtDlp) {
  // No tool is configured yet, so the search itself ends the fetch.
  EXPECT_EQ(fetch().error(), kYtDlpNotFound);
  // A file without the execute bit is no yt-dlp.
  auto plain = test::write_file(t.dir / "not-a-program", "data");
  test::use_tools(t.app, plain);
  EXPECT_EQ(fetch().error(), kYtDlpNotFound);
  // A program whose interpreter is missing cannot be started.
  std::filesystem::permissions(test::write_file(plain, "#!/nonexistent/interpreter\n"), std::filesystem::perms::owner_all);
  test::LogRecorder logs;
  // The file is there and has the execute bit, so it passes the search and fails only when it is
  // started. Error 2 means "no such file" and refers to the interpreter in the script's first
  // line, not to the script.
  auto r = fetch();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Не удалось запустить yt-dlp: ", 0), 0u);
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos) << r.error();
  EXPECT_EQ(logs.matching("Не удалось запустить yt-dlp: ").at(0).level, log::Level::Error);
}

TEST_F(FakeFetch, PoisonedLock) {
  // The lock guards the record of running fetches, which both a cancel and a fetch need.
  poison(t.app.download_state().fetch_calls);
  EXPECT_EQ(cancel_fetch_info(t.app).error(), "fetch_pid lock poisoned: poisoned lock: another task failed inside");
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({out(kMinimal)})}));
  use(fake);
  EXPECT_EQ(fetch().error(), "fetch_pid lock poisoned: poisoned lock: another task failed inside");
  // The fetch gave up before it started anything: a yt-dlp that could not be recorded would be out
  // of reach of a cancel.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(FakeFetch, CancelKillsTheWholeTreeAndTheCallEndsAsCancelled) {
  EXPECT_TRUE(cancel_fetch_info(t.app).ok());  // nothing running: null, nothing else
  // The fake starts a child of its own and then sleeps for ten minutes, so the call can end in
  // good time only through the cancel.
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({Json{{"child", true}}, Json{{"sleep", 600}}})}));
  use(fake);
  test::LogRecorder logs;
  auto call = std::async(std::launch::async, [&] { return fetch(); });
  auto pid = wait_started(fake, 1);
  while (fake.children().empty()) std::this_thread::sleep_for(10ms);
  // The wait above makes sure the grandchild exists; a cancel before that would prove nothing
  // about the rest of the tree.
  ASSERT_TRUE(cancel_fetch_info(t.app).ok());
  EXPECT_EQ(call.get().error(), "Запрос отменён");
  // The marker is looked for in all processes, the grandchild included, so killing only yt-dlp
  // itself would fail here.
  EXPECT_TRUE(test::wait_no_processes(fake.marker())) << "left running: " << test::processes_mentioning(fake.marker()).size();
  EXPECT_EQ(logs.matching("kx-reaper kill tree pid=" + std::to_string(pid) + " OK").size(), 1u);
  // Once it has ended, a second cancel finds nothing to end.
  ASSERT_TRUE(cancel_fetch_info(t.app).ok());
  // Still the one message of the first cancel.
  EXPECT_EQ(logs.matching("kx-reaper kill tree pid=").size(), 1u);
}

// yt-dlp has answered and its answer is still to be read when the cancel comes: the call ends as
// cancelled all the same.
TEST_F(FakeFetch, ACancelWhileTheAnswerIsReadEndsTheCall) {
  // A large answer, a subtitle track list for each of 60,000 languages.
  std::string answer = R"({"title":"t","formats":[],"subtitles":{)";
  // Adds entries such as "l0":[{"ext":"vtt"}], with a comma before each but the first. The closing
  // text after the loop ends both the subtitles and the outer object.
  for (int i = 0; i < 60'000; ++i) answer += (i ? ",\"l" : "\"l") + std::to_string(i) + R"(":[{"ext":"vtt"}])";
  answer += "}}\n";
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({test::out(answer)})}));
  use(fake);
  // Takes the hook away on every way out, a failed ASSERT included. The hook refers to this
  // fixture, so leaving it set would let a later test call into a destroyed object.
  struct Unhook {
    ~Unhook() { set_answer_hook_for_tests(nullptr); }
  } unhook;
  // The cancel comes from inside the fetch, at the point where the answer is in hand. That fixes
  // the moment, where a cancel from a second thread would have to be lucky.
  set_answer_hook_for_tests([&] { EXPECT_TRUE(cancel_fetch_info(t.app).ok()); });
  auto cancelled = fetch();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "Запрос отменён");
  // Without a cancel the same answer is read whole.
  set_answer_hook_for_tests(nullptr);
  // The same script is run again, so the only difference from the call before is the missing
  // cancel.
  auto read = fetch();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ((*read)["title"], "t");
}

TEST_F(FakeFetch, ANewerFetchKillsTheOlderAndKeepsItsOwnId) {
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({Json{{"child", true}}, Json{{"sleep", 600}}}),
                                                  Json::array({Json{{"sleep", 600}}})}));
  use(fake);
  test::LogRecorder logs;
  // The first call has to be running, grandchild and all, before the second starts, or there would
  // be no tree to end.
  auto first = std::async(std::launch::async, [&] { return fetch(); });
  auto first_pid = wait_started(fake, 1);
  while (fake.children().empty()) std::this_thread::sleep_for(10ms);
  auto second = std::async(std::launch::async, [&] { return fetch(); });
  // Nobody has called cancel here: this returns only because the second fetch ended the first.
  EXPECT_EQ(first.get().error(), "Запрос отменён");
  auto second_pid = wait_started(fake, 2);
  EXPECT_EQ(logs.matching("kx-reaper kill tree pid=" + std::to_string(first_pid) + " OK").size(), 1u);
  // The first call's ending leaves the second running, and a cancel reaches it.
  EXPECT_NE(second.wait_for(0s), std::future_status::ready);
  // The older call, on its way out, must not clear the newer one's record; if it did, this cancel
  // would find nothing and second.get() would wait for the sleeping fake.
  ASSERT_TRUE(cancel_fetch_info(t.app).ok());
  EXPECT_EQ(second.get().error(), "Запрос отменён");
  // The process id shows which tree went: the second one, and once.
  EXPECT_EQ(logs.matching("kx-reaper kill tree pid=" + std::to_string(second_pid) + " OK").size(), 1u);
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
}

// The limit runs from the start of yt-dlp, and on a busy machine the fake (a Python program) may
// not even have started its grandchild when it passes. Such a run shows nothing about the tree, so
// it is made again with twice the limit: nothing here depends on how soon a process starts.
TEST(FetchTimeOut, KillsTheTreeAndIsNeverRetried) {
  // The limit goes 3, 6, 12, 24 and 48 seconds. The loop has no condition of its own: it ends by
  // the break at its foot or by an ASSERT, the last of which gives up at 48.
  for (auto limit = 3s;; limit *= 2) {
    SCOPED_TRACE("limit " + std::to_string(limit.count()) + " s");
    // A new application and a new fake for each try, so the counts of calls and messages start
    // from nothing.
    test::TestApp t(ServiceSettings{.fetch_timeout = limit});
    test::FakeYtDlp fake(t.dir.path(),
                         Json::array({Json::array({Json{{"child", true}}, out("{\"partial\":"), Json{{"sleep", 600}}})}));
    test::use_tools(t.app, fake.path());
    test::LogRecorder logs;
    auto started = std::chrono::steady_clock::now();
    // A YouTube link, because that is the kind for which a failed attempt may be repeated. Only
    // with it does a single start show that a time-out is not retried.
    auto r = get_video_info(t.app, {.url = "https://www.youtube.com/watch?v=x"});
    auto took = std::chrono::steady_clock::now() - started;
    const auto n = std::to_string(limit.count());
    EXPECT_EQ(r.error(), "yt-dlp не ответил за " + n + " секунд. Проверьте интернет, прокси или попробуйте другую ссылку.");
    // Measured from before the call, so it is at least the limit. The upper bound is the fake's
    // own sleep of 600 seconds.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, 600s) << "the call waited for the fake instead of its limit";
    // Whatever had started is gone, and nothing was started again.
    EXPECT_TRUE(test::wait_no_processes(fake.marker()));
    // None is possible as well: on a slow machine the fake may be ended before it has noted its
    // own start.
    EXPECT_LE(fake.calls().size(), 1u);
    auto timeouts = logs.matching("Таймаут fetch_info " + n + "с — убиваю yt-dlp pid=");
    ASSERT_EQ(timeouts.size(), 1u);
    if (fake.children().empty()) {
      ASSERT_LT(limit, 48s) << "the fake never started its grandchild in time";
      std::cerr << "the fake had not started its grandchild within " << limit.count() << " s; again with twice that\n";
      continue;
    }
    // The grandchild was running when the limit passed, and went with the tree.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.children().size(), 1u);
    auto pid = fake.calls().at(0)["pid"].get<std::uint32_t>();
    EXPECT_EQ(timeouts[0].message, "Таймаут fetch_info " + n + "с — убиваю yt-dlp pid=" + std::to_string(pid));
    break;
  }
}

TEST(FetchLimit, NinetySecondsInTheProductAndFromTheEnvironmentInTheTestsEntryPoints) {
  ::setenv("KX_FETCH_TIMEOUT_MS", "1234", 1);
  // The application is created while the variable is set and must still have its 90 seconds: only
  // the tests' own entry points read the environment.
  test::TestApp t;
  auto from_env = test::services_from_env();
  ::unsetenv("KX_FETCH_TIMEOUT_MS");
  EXPECT_EQ(t.app.services().fetch_timeout, 90s);
  // The variable was read when from_env was built, so removing it afterwards changes nothing and
  // keeps it from later tests.
  EXPECT_EQ(from_env.fetch_timeout, 1234ms);
}

// ---- The real yt-dlp against media served on 127.0.0.1 ----

class RealFetch : public ::testing::Test {
 protected:
  // The same path through the tool setting as with the fake, but now with the real program, so
  // these tests depend on what it really prints.
  void SetUp() override { test::use_tools(t.app, test::real_yt_dlp()); }
  Result<Json> fetch(const std::string& url) {
    VideoInfoArgs a;
    a.url = url;
    return get_video_info(t.app, a);
  }
  test::TestApp t;
  test::MediaServer server;
};

TEST_F(RealFetch, PageWithVideoObjectData) {
  // The page describes its video in structured data, from which yt-dlp takes the title, the author
  // and the date. There is no view count in the answer, so it is null and not 0.
  auto r = fetch(server.url("page.html"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["title"], "Тестовое видео");
  EXPECT_EQ((*r)["duration"], 2.0);
  EXPECT_EQ((*r)["thumbnail"], server.url("thumb.jpg"));
  EXPECT_EQ((*r)["uploader"], "Автор Тестов");
  EXPECT_EQ((*r)["upload_date"], "20240506");
  EXPECT_EQ((*r)["view_count"], nullptr);
  EXPECT_EQ((*r)["formats"].size(), 5u);
  ASSERT_EQ((*r)["raw_formats"].size(), 1u);
  EXPECT_EQ((*r)["raw_formats"][0]["ext"], "mp4");
}

TEST_F(RealFetch, DirectFileAndHlsFormats) {
  auto direct = fetch(server.url("clip.mp4"));
  ASSERT_TRUE(direct.ok()) << direct.error();
  // A bare media file carries no metadata: the title comes from the file's name and the other
  // values are the defaults of build_video_info.
  EXPECT_EQ((*direct)["title"], "clip");
  EXPECT_EQ((*direct)["uploader"], "Неизвестный");
  EXPECT_EQ((*direct)["duration"], 0.0);
  EXPECT_EQ((*direct)["upload_date"], nullptr);
  auto hls = fetch(server.url("hls/master.m3u8"));
  ASSERT_TRUE(hls.ok()) << hls.error();
  std::vector<Json> heights;
  for (auto& f : (*hls)["raw_formats"]) heights.push_back(f["height"]);
  // The order is the one yt-dlp lists them in. An entry without a height is kept with null, so the
  // video variants begin at index 1.
  EXPECT_EQ(Json(heights).dump(), "[null,240,360]");
  // "none" is yt-dlp's word for a format without sound and is passed on as text; null would mean
  // that the codec is not known.
  EXPECT_EQ((*hls)["raw_formats"][1]["acodec"], "none");
  EXPECT_EQ((*hls)["raw_formats"][1]["tbr"], 300.0);
}

// A page with two videos: yt-dlp answers with one document a line; the first video is shown.
TEST_F(RealFetch, APageWithTwoVideosShowsTheFirst) {
  auto r = fetch(server.url("two.html"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["title"], "Two videos (1)");
  EXPECT_EQ((*r)["formats"].size(), 5u);
  ASSERT_EQ((*r)["raw_formats"].size(), 1u);
  // The raw format belongs to the first video alone; those of the second are not mixed in.
  EXPECT_EQ((*r)["raw_formats"][0]["height"], nullptr);
}

TEST_F(RealFetch, ErrorsAreClassified) {
  auto missing = fetch(server.url("missing.html"));
  ASSERT_FALSE(missing.ok());
  // The text behind the prefix is yt-dlp's own and may be worded differently, so only the prefix
  // and the status code are checked.
  EXPECT_EQ(missing.error().rfind("yt-dlp ошибка: ERROR: [generic] ", 0), 0u) << missing.error();
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
}

TEST_F(RealFetch, ABrowserWithoutCookiesIsNamedNotTraced) {
  // A home without any browser profile: the chosen browser is not installed.
  auto home = t.dir / "home";
  stdfs::create_directories(home);
  // Copied into a string, since the pointer from getenv may no longer hold once setenv has changed
  // the variable.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  // yt-dlp inherits the changed home and looks for the browser's profile there, so the result does
  // not depend on what is installed on the machine.
  VideoInfoArgs a;
  a.url = server.url("page.html");
  a.cookies_browser = "chrome";
  auto r = get_video_info(t.app, a);
  ::setenv("HOME", old_home.c_str(), 1);
  // The checks begin only after the home folder is put back: an ASSERT that returned earlier would
  // leave the changed value for the tests that follow.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Не найдены cookies браузера Chrome: похоже, он не установлен. Выберите другой браузер или «Без cookies».");
}

TEST_F(RealFetch, ALinkThatLooksLikeAnOptionIsOnlyALink) {
  auto marker = t.dir / "ran";
  // The config file holds an option that runs a command, so reading it would leave the marker just
  // as the direct option would.
  auto config = test::write_file(t.dir / "evil.conf", "--exec \"touch " + marker.string() + "\"\n");
  for (auto link : {"--exec=touch " + marker.string(), "--config-locations=" + config.string()}) {
    auto r = fetch(link);
    ASSERT_FALSE(r.ok()) << link;
    // The complaint is about a bad URL, which shows that yt-dlp took the text as a link and did
    // not read it as an option.
    EXPECT_NE(r.error().find("is not a valid URL"), std::string::npos) << r.error();
  }
  // Checked once after both links: had either been obeyed, the marker would be there.
  EXPECT_FALSE(stdfs::exists(marker));
}

}  // namespace
}  // namespace kx::downloader
