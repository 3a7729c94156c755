// The download command and task against the real tools: Debian's yt-dlp and ffmpeg download media that the
// tests made with ffmpeg and serve from 127.0.0.1 with a server that honours Range.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <csignal>
#include <thread>

#include "common/text.h"
#include "app/runtime.h"
#include "downloader/download.h"
#include "downloader/download_slot.h"
#include "app/managed_states.h"
#include "downloader/video_info.h"
#include "platform/lock.h"
#include "resumable/resumable.h"
#include "support/invoke.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class RealDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(folder);
    test::use_tools(t.app, test::real_yt_dlp());
  }
  void TearDown() override {
    t.app.runtime().wait_idle();
    // Nothing of this test may be left running: yt-dlp's and ffmpeg's command lines name its folder.
    EXPECT_TRUE(test::wait_no_processes(folder.string()));
  }
  DownloadArgs args(std::string url, std::string format, std::string job) {
    DownloadArgs a;
    a.job_id = std::move(job);
    a.url = std::move(url);
    a.format_id = std::move(format);
    a.output_dir = folder.string() + "/";  // a trailing separator is dropped
    return a;
  }
  Json run(const DownloadArgs& a) { return test::download_to_end(t, a); }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : stdfs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out.push_back(stdfs::relative(e.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits for the job's first "downloading" event that reports some bytes.
  void wait_downloading(const std::string& job) {
    ASSERT_TRUE(t.events->wait_for(
        [&](const test::Event& e) {
          return e.payload.value("job_id", "") == job && e.payload.value("status", "") == "downloading" &&
                 !e.payload.value("downloaded", "").empty();
        },
        60s));
  }

  // Starts the download and pauses it once bytes flow: it ends "paused", and nothing of it runs on.
  void start_and_pause(const DownloadArgs& a, const std::string& job) {
    ASSERT_TRUE(download_video(t.app, a).ok());
    wait_downloading(job);
    pause_download(t.app);
    auto paused = test::wait_final(*t.events, job);
    ASSERT_TRUE(paused);
    ASSERT_EQ((*paused)["status"], "paused") << paused->dump();
    EXPECT_TRUE(test::wait_no_processes(folder.string()));
  }

  // Starts a merge of the HLS media whose audio segments stop at their half until the gate "a"
  // opens, and pauses it there: the video stream is whole on disk, the audio's fragments are not.
  // Returns the server, or none where the pause was not reached.
  std::unique_ptr<test::MediaServer> pause_in_the_audio_stream(const std::string& job) {
    auto root = t.dir / "media";
    stdfs::create_directories(root);
    stdfs::copy(test::media_root() / "hls", root / "hls", stdfs::copy_options::recursive);
    auto master = test::read_file(root / "hls" / "master.m3u8");
    const std::string audio = "URI=\"audio.m3u8\"";
    auto uri = master.find(audio);
    if (uri == std::string::npos) return nullptr;
    master.replace(uri, audio.size(), "URI=\"{{BASE}}/gate/a/hls/audio.m3u8\"");
    test::write_file(root / "hls" / "gated.m3u8", master);
    auto gated = std::make_unique<test::MediaServer>(root);
    if (!download_video(t.app, args(gated->url("hls/gated.m3u8"), video_selector(480), job)).ok()) return nullptr;
    auto tag = resumable::find_job(t.app, job)->file_tag;
    auto audio_part = folder / ("gated." + tag + ".faud-English.mp4.part-Frag1.part");
    if (!test::wait_until([&] { return stdfs::exists(audio_part); }, 60s)) return nullptr;
    pause_download(t.app);
    auto paused = test::wait_final(*t.events, job);
    if (!paused || (*paused)["status"] != "paused") return nullptr;
    if (!test::wait_no_processes(folder.string())) return nullptr;
    return gated;
  }

  test::TestApp t;
  test::MediaServer server;
  stdfs::path folder = t.dir / "Загрузки";
};

TEST_F(RealDownload, DirectFileToDone) {
  auto f = run(args(server.url("clip.mp4"), "best", "direct"));
  auto file = folder / "clip.mp4";
  ASSERT_EQ(f["status"], "done") << f.dump();
  EXPECT_EQ(f["percent"], 100.0);
  EXPECT_EQ(f["file_path"], file.string());
  EXPECT_EQ(f["file_count"], 1);
  EXPECT_EQ(f["total"], text::format_bytes(stdfs::file_size(file)));
  EXPECT_EQ(files(), std::vector<std::string>{"clip.mp4"});
  EXPECT_TRUE(resumable::load(t.app).empty());
  auto events = test::progress_of(*t.events, "direct");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["status"], "downloading");
  EXPECT_EQ(events[0]["total"], text::format_bytes(stdfs::file_size(test::media_root() / "clip.mp4")));
  EXPECT_FALSE(*t.app.download_state().active_download.lock());
}

// A backslash ends a folder's name on Linux, and a line feed may stand inside one: the file lands in
// the chosen folder and its whole path is reported.
TEST_F(RealDownload, TheChosenFolderKeepsEveryCharacterOfItsName) {
  for (auto [name, job] : {std::pair{"конец\\", "backslash"}, std::pair{"две\nстроки", "line-feed"}}) {
    auto chosen = folder / name;
    stdfs::create_directories(chosen);
    auto a = args(server.url("clip.mp4"), "best", job);
    a.output_dir = chosen.string();
    auto f = run(a);
    ASSERT_EQ(f["status"], "done") << f.dump();
    EXPECT_EQ(f["file_path"], (chosen / "clip.mp4").string());
    EXPECT_TRUE(stdfs::is_regular_file(chosen / "clip.mp4"));
    stdfs::remove_all(chosen);
    EXPECT_EQ(files(), std::vector<std::string>{}) << "written beside the chosen folder";
  }
}

// The folder checked is the folder written: a blank at either end belongs to the name, so a folder
// typed with a trailing blank is refused when only the name without it exists (and none is made),
// and a folder whose name has blanks at both ends gets the file.
TEST_F(RealDownload, TheFolderCheckedIsTheFolderWritten) {
  stdfs::create_directories(folder / "plain");
  auto a = args(server.url("clip.mp4"), "best", "typed-blank");
  a.output_dir = (folder / "plain").string() + " ";
  auto refused = download_video(t.app, a);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Папка для сохранения не существует или недоступна: " + a.output_dir);
  EXPECT_FALSE(stdfs::exists(folder / "plain "));
  EXPECT_TRUE(resumable::load(t.app).empty());

  auto padded = folder / " padded ";
  stdfs::create_directories(padded);
  a.job_id = "padded";
  a.output_dir = padded.string();
  auto f = run(a);
  ASSERT_EQ(f["status"], "done") << f.dump();
  EXPECT_EQ(f["file_path"], (padded / "clip.mp4").string());
  EXPECT_EQ(files(), std::vector<std::string>{" padded /clip.mp4"});
}

TEST_F(RealDownload, HlsVideoAndAudioAreMergedIntoOneMp4) {
  auto f = run(args(server.url("hls/master.m3u8"), video_selector(480), "merge"));
  ASSERT_EQ(f["status"], "done") << f.dump();
  auto file = folder / "master.mp4";
  EXPECT_EQ(f["file_path"], file.string());
  EXPECT_EQ(f["file_count"], 1);
  EXPECT_EQ(files(), std::vector<std::string>{"master.mp4"});
  auto streams = test::probe_streams(file);
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_type"], "video");
  EXPECT_EQ(streams[0]["width"], 640);  // the tallest variant not above 480
  EXPECT_EQ(streams[1]["codec_type"], "audio");
  // Two streams were counted from the progress objects' file names (this yt-dlp prints no
  // "Destination" lines): the first stream's end is half of the whole.
  bool half = false;
  for (auto& e : test::progress_of(*t.events, "merge")) half = half || e["percent"] == 50.0;
  EXPECT_TRUE(half);
}

// The reaper of a run is killed in the middle of a merge that ffmpeg makes slowly: nothing of its
// tree goes on writing the job's files (the old watchdog left the merging ffmpeg running for about
// half a minute), the job's lock is held until then, and the job resumed at once makes a whole file.
TEST_F(RealDownload, AReaperKilledDuringASlowMergeLeavesNoToolAndAnImmediateResumeIsWhole) {
  auto slow = t.dir / "slow", merging = t.dir / "merging";
  const auto real_ffmpeg = test::system_ffmpeg().string();
  // Merges at a quarter of the media's pace while `slow` exists, and marks the start of the merge.
  auto ffmpeg = test::write_file(t.dir / "ffmpeg-slow",
                                 "#!/bin/sh\n"
                                 "for a in \"$@\"; do last=$a; done\n"
                                 "case \"$last\" in *.temp.mp4) if [ -e '" + slow.string() + "' ]; then touch '" +
                                     merging.string() + "'; exec '" + real_ffmpeg +
                                     "' -readrate 0.25 \"$@\"; fi;; esac\n"
                                     "exec '" + real_ffmpeg + "' \"$@\"\n");
  stdfs::permissions(ffmpeg, stdfs::perms::owner_all);
  test::use_tools(t.app, test::real_yt_dlp(), ffmpeg);
  test::write_file(slow, "");
  auto a = args(server.url("hls/master.m3u8"), video_selector(480), "reaper-killed");
  ASSERT_TRUE(download_video(t.app, a).ok());
  auto temp_file = [&] {
    for (auto& e : stdfs::directory_iterator(folder))
      if (e.path().string().ends_with(".temp.mp4")) return true;
    return false;
  };
  ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(merging) && temp_file(); }));
  std::uint32_t yt_dlp = 0;
  if (auto slot = t.app.download_state().active_download.lock(); *slot) yt_dlp = (*slot)->pid;
  ASSERT_NE(yt_dlp, 0u);
  std::uint32_t reaper = 0;
  {
    std::ifstream stat("/proc/" + std::to_string(yt_dlp) + "/stat");
    std::string line;
    std::getline(stat, line);
    reaper = static_cast<std::uint32_t>(std::stoul(line.substr(line.rfind(')') + 4)));
  }
  ASSERT_NE(reaper, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(!test::processes_mentioning("-readrate").empty());
  ASSERT_EQ(::kill(static_cast<pid_t>(reaper), SIGKILL), 0);
  stdfs::remove(slow);
  // Within seconds, where the merge alone would have taken its time.
  EXPECT_TRUE(test::wait_no_processes(folder.string(), 10s));
  auto ended = test::wait_final(*t.events, "reaper-killed");
  ASSERT_TRUE(ended);
  EXPECT_NE((*ended)["status"], "done") << ended->dump();
  EXPECT_TRUE(test::processes_mentioning(folder.string()).empty());

  // Resumed the moment the page hears the end.
  auto seen = t.events->size();
  ASSERT_TRUE(download_video(t.app, a).ok());
  ASSERT_TRUE(t.events->wait_for(
      [&](const test::Event& e) {
        return e.payload.value("job_id", "") == "reaper-killed" && test::is_final_status(e.payload.value("status", ""));
      },
      120s, seen));
  auto done = test::progress_of(*t.events, "reaper-killed").back();
  ASSERT_EQ(done["status"], "done") << done.dump();
  auto file = folder / "master.mp4";
  EXPECT_EQ(files(), std::vector<std::string>{"master.mp4"});
  auto streams = test::probe_streams(file);
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_type"], "video");
  EXPECT_EQ(streams[1]["codec_type"], "audio");
  // Every frame decodes.
  EXPECT_EQ(test::decode_errors(file), "");
}

// The percentages of the job's "downloading" events, in order.
std::vector<double> downloading_percents(const test::EventRecorder& events, const std::string& job) {
  std::vector<double> out;
  for (auto& e : test::progress_of(events, job))
    if (e["status"] == "downloading") out.push_back(e["percent"].get<double>());
  return out;
}

// A plain link to a video file: yt-dlp knows no height, and the preset the page offers for it
// still downloads the file; the one stream it chose runs the percentage to its end.
TEST_F(RealDownload, PlainLinkWithAPresetOfUnknownHeight) {
  VideoInfoArgs info_args;
  info_args.url = server.url("clip.mp4");
  auto info = get_video_info(t.app, info_args);
  ASSERT_TRUE(info.ok()) << info.error();
  ASSERT_EQ((*info)["raw_formats"][0]["height"], nullptr);
  auto preset = (*info)["formats"][3];
  ASSERT_EQ(preset["label"], "SD (480p)");
  auto f = run(args(server.url("clip.mp4"), preset["format_id"], "plain"));
  ASSERT_EQ(f["status"], "done") << f.dump();
  EXPECT_EQ(files(), std::vector<std::string>{"clip.mp4"});
  auto percents = downloading_percents(*t.events, "plain");
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 99.5) << testing::PrintToString(percents);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << testing::PrintToString(percents);
}

TEST_F(RealDownload, AudioOnlyBecomesMp3WithThePageTitle) {
  auto a = args(server.url("page.html"), "bestaudio/best", "mp3");
  a.is_audio_only = true;
  auto f = run(a);
  ASSERT_EQ(f["status"], "done") << f.dump();
  auto file = folder / "Тестовое видео.mp3";
  EXPECT_EQ(f["file_path"], file.string());
  EXPECT_EQ(files(), std::vector<std::string>{"Тестовое видео.mp3"});
  auto streams = test::probe_streams(file);
  ASSERT_GE(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "mp3");
}

TEST_F(RealDownload, TwoEntryPlaylist) {
  auto a = args(server.url("two.html"), "best", "list");
  a.download_playlist = true;
  auto f = run(a);
  ASSERT_EQ(f["status"], "done") << f.dump();
  EXPECT_EQ(f["file_count"], 2);
  EXPECT_EQ(files(), (std::vector<std::string>{"Two videos/001 - Two videos (1).mp4", "Two videos/002 - Two videos (2).mp4"}));
  EXPECT_EQ(f["file_path"], (folder / "Two videos/002 - Two videos (2).mp4").string());
  auto sum = stdfs::file_size(folder / "Two videos/001 - Two videos (1).mp4") +
             stdfs::file_size(folder / "Two videos/002 - Two videos (2).mp4");
  EXPECT_EQ(f["total"], text::format_bytes(sum));
  // Each step says which video runs, and the percentage covers the whole list.
  std::vector<Json> items;
  for (auto& e : test::progress_of(*t.events, "list")) {
    if (e["status"] != "downloading") continue;
    EXPECT_EQ(e["playlist_total"], 2) << e.dump();
    if (items.empty() || items.back() != e["playlist_index"]) items.push_back(e["playlist_index"]);
  }
  EXPECT_EQ(Json(items).dump(), "[1,2]");
  auto percents = downloading_percents(*t.events, "list");
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << testing::PrintToString(percents);
  EXPECT_EQ(percents.back(), 99.5);
  EXPECT_EQ(f["playlist_index"], 2);
  EXPECT_EQ(f["playlist_total"], 2);
}

// A link that holds two videos, downloaded without the playlist choice: yt-dlp takes both, and
// the page is told which one runs.
TEST_F(RealDownload, ALinkWithTwoVideosTellsWhichRuns) {
  VideoInfoArgs info_args;
  info_args.url = server.url("two.html");
  auto info = get_video_info(t.app, info_args);
  ASSERT_TRUE(info.ok()) << info.error();
  auto f = run(args(server.url("two.html"), (*info)["formats"][3]["format_id"], "two"));
  ASSERT_EQ(f["status"], "done") << f.dump();
  EXPECT_EQ(f["file_count"], 2);
  EXPECT_EQ(files(), (std::vector<std::string>{"Two videos (1).mp4", "Two videos (2).mp4"}));
  auto events = test::progress_of(*t.events, "two");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["playlist_index"], 1) << events.front().dump();
  EXPECT_EQ(f["playlist_index"], 2);
  EXPECT_EQ(f["playlist_total"], 2);
  auto percents = downloading_percents(*t.events, "two");
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << testing::PrintToString(percents);
}

TEST_F(RealDownload, PauseThenResumeContinuesThePartialFile) {
  auto url = server.gated_url("pause", "big.mp4");
  auto a = args(url, "best", "resume-me");
  ASSERT_TRUE(download_video(t.app, a).ok());
  wait_downloading("resume-me");
  pause_download(t.app);
  auto paused = test::wait_final(*t.events, "resume-me");
  ASSERT_TRUE(paused);
  auto file = folder / "big.mp4";
  auto job = resumable::find_job(t.app, "resume-me");
  ASSERT_TRUE(job);
  // Until it is finished, the file carries the job's tag.
  auto own = folder / ("big." + job->file_tag + ".mp4");
  EXPECT_EQ((*paused)["status"], "paused");
  EXPECT_EQ((*paused)["file_path"], own.string());
  EXPECT_TRUE(test::wait_no_processes(folder.string()));
  auto part = stdfs::path(own.string() + ".part");
  ASSERT_TRUE(stdfs::exists(part));
  auto partial = stdfs::file_size(part);
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, stdfs::file_size(test::media_root() / "big.mp4"));
  EXPECT_EQ(job->destinations, std::vector<std::string>{own.string()});
  auto listed = resumable::list_resumable(t.app);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "resume-me");

  // Resume: the same job id, link and folder.
  server.open_gate("pause");
  auto requests_before = server.requests().size();
  auto id = download_video(t.app, a);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "resume-me");
  EXPECT_TRUE(t.events->wait_for(
      [](const test::Event& e) { return e.payload.value("job_id", "") == "resume-me" && e.payload.value("status", "") == "done"; },
      120s));
  auto done = test::progress_of(*t.events, "resume-me").back();
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["file_path"], file.string());
  EXPECT_EQ(files(), std::vector<std::string>{"big.mp4"});
  EXPECT_TRUE(resumable::load(t.app).empty());
  // yt-dlp asked the server for the rest of the file only, from where the partial file ended.
  auto requests = server.requests();
  std::vector<std::string> resumed(requests.begin() + static_cast<std::ptrdiff_t>(requests_before), requests.end());
  bool ranged = false;
  for (auto& r : resumed) ranged = ranged || r == "GET /gate/pause/big.mp4 bytes=" + std::to_string(partial) + "-";
  EXPECT_TRUE(ranged) << testing::PrintToString(resumed);
  auto streams = test::probe_streams(file);
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
}

// resumable.json cannot be written (a full data disk): «Пауза» then «Продолжить» within the same run
// of the application still continues the job's own file, and no partial file is left behind.
TEST_F(RealDownload, APauseAndResumeContinueTheFileWhenTheStoreCannotBeWritten) {
  stdfs::create_directories(t.data_dir() / "resumable.json.tmp");  // in the way of every write
  auto a = args(server.gated_url("unsaved", "big.mp4"), "best", "unsaved");
  ASSERT_NO_FATAL_FAILURE(start_and_pause(a, "unsaved"));
  auto parts = files();
  ASSERT_EQ(parts.size(), 1u) << testing::PrintToString(parts);
  auto partial = stdfs::file_size(folder / parts[0]);
  EXPECT_FALSE(stdfs::exists(t.data_dir() / "resumable.json"));

  server.open_gate("unsaved");
  auto before = server.requests().size();
  ASSERT_TRUE(download_video(t.app, a).ok());
  ASSERT_TRUE(t.events->wait_for(
      [](const test::Event& e) { return e.payload.value("job_id", "") == "unsaved" && e.payload.value("status", "") == "done"; },
      120s));
  EXPECT_EQ(files(), std::vector<std::string>{"big.mp4"});
  auto requests = server.requests();
  std::vector<std::string> resumed(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
  EXPECT_NE(std::find(resumed.begin(), resumed.end(), "GET /gate/unsaved/big.mp4 bytes=" + std::to_string(partial) + "-"),
            resumed.end())
      << testing::PrintToString(resumed);
  EXPECT_EQ(test::probe_streams(folder / "big.mp4").size(), 2u);
}

// A resumed job finishes while resumable.json cannot be written (a full or read-only data disk): the
// file on disk still holds the paused job. At the next start the banner does not offer it, and its
// «Продолжить» from a page that still shows it ends "done" with the file instead of downloading it
// again into "big (2).mp4".
TEST_F(RealDownload, AJobFinishedWhileTheStoreCouldNotBeWrittenIsNotDownloadedAgain) {
  auto a = args(server.gated_url("ro", "big.mp4"), "best", "ro");
  ASSERT_NO_FATAL_FAILURE(start_and_pause(a, "ro"));
  stdfs::create_directories(t.data_dir() / "resumable.json.tmp");  // in the way of every write from now on
  server.open_gate("ro");
  ASSERT_TRUE(download_video(t.app, a).ok());
  ASSERT_TRUE(t.events->wait_for(
      [](const test::Event& e) { return e.payload.value("job_id", "") == "ro" && e.payload.value("status", "") == "done"; },
      120s));
  t.app.runtime().wait_idle();
  ASSERT_EQ(files(), std::vector<std::string>{"big.mp4"});
  const auto whole = test::read_file(folder / "big.mp4");

  // The next start of the application: the file still names the job.
  test::TestApp next;
  test::use_tools(next.app, test::real_yt_dlp());
  stdfs::copy_file(t.data_dir() / "resumable.json", next.data_dir() / "resumable.json");
  ASSERT_TRUE(resumable::find_job(next.app, "ro"));
  EXPECT_EQ(resumable::list_resumable(next.app), Json::array());
  EXPECT_FALSE(resumable::find_job(next.app, "ro"));

  stdfs::copy_file(t.data_dir() / "resumable.json", next.data_dir() / "resumable.json",
                   stdfs::copy_options::overwrite_existing);
  auto asked_before = server.requests().size();
  auto done = test::download_to_end(next, a);
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["file_path"], (folder / "big.mp4").string());
  next.app.runtime().wait_idle();
  EXPECT_EQ(server.requests().size(), asked_before) << "asked the server again";
  EXPECT_EQ(files(), std::vector<std::string>{"big.mp4"});
  EXPECT_EQ(test::read_file(folder / "big.mp4"), whole);
  EXPECT_FALSE(resumable::find_job(next.app, "ro"));
}

// A merge paused in its second stream: the resumed run finds the first stream complete on disk,
// and its percentage goes on from there over both streams instead of starting the whole again.
TEST_F(RealDownload, AResumedMergeCountsTheStreamAlreadyOnDisk) {
  auto gated = pause_in_the_audio_stream("merge-resume");
  ASSERT_TRUE(gated);
  auto a = args(gated->url("hls/gated.m3u8"), video_selector(480), "merge-resume");
  auto before = test::progress_of(*t.events, "merge-resume").size();

  gated->open_gate("a");
  ASSERT_TRUE(download_video(t.app, a).ok());
  ASSERT_TRUE(t.events->wait_for(
      [](const test::Event& e) { return e.payload.value("job_id", "") == "merge-resume" && e.payload.value("status", "") == "done"; },
      120s));
  auto events = test::progress_of(*t.events, "merge-resume");
  std::vector<double> resumed;
  for (auto i = before; i < events.size(); ++i)
    if (events[i]["status"] == "downloading") resumed.push_back(events[i]["percent"].get<double>());
  ASSERT_FALSE(resumed.empty());
  EXPECT_GE(resumed.front(), 50) << testing::PrintToString(resumed);
  EXPECT_EQ(resumed.back(), 99.5) << testing::PrintToString(resumed);
  EXPECT_EQ(events.back()["status"], "done") << events.back().dump();
  auto streams = test::probe_streams(folder / "gated.mp4");
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
}

// «Отменить» on a paused merge: the video stream already whole on disk is as unfinished as the
// audio's fragments, so nothing of the job is left in the folder.
TEST_F(RealDownload, ACancelOfAPausedMergeTakesItsWholeStreamToo) {
  auto gated = pause_in_the_audio_stream("merge-cancel");
  ASSERT_TRUE(gated);
  ASSERT_GE(files().size(), 2u) << testing::PrintToString(files());
  resumable::clear_resumable(t.app, "merge-cancel");
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_FALSE(resumable::find_job(t.app, "merge-cancel"));
}

// A merge that fails (ffmpeg refuses to join the streams) leaves both whole streams and the job:
// the same link again merges them without asking the server for a single segment.
TEST_F(RealDownload, AFailedMergeKeepsItsStreamsForTheSameLinkAgain) {
  auto tools = t.dir / "no-merge-ffmpeg";
  stdfs::create_directories(tools);
  auto ffmpeg = test::write_file(tools / "ffmpeg", "#!/bin/sh\n"
                                                   "case \" $* \" in *\" -i \"*\" -i \"*) echo 'no merge' >&2; exit 1;; esac\n"
                                                   "exec '" + test::system_ffmpeg().string() + "' \"$@\"\n");
  stdfs::permissions(ffmpeg, stdfs::perms::owner_all);
  stdfs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
  test::use_tools(t.app, test::real_yt_dlp(), ffmpeg);
  auto failed = run(args(server.url("hls/master.m3u8"), video_selector(480), "merge-fails"));
  ASSERT_EQ(failed.value("status", "").rfind("error", 0), 0u) << failed.dump();
  auto job = resumable::find_job(t.app, "merge-fails");
  ASSERT_TRUE(job) << "the job of the streams was forgotten";
  auto kept = files();
  ASSERT_GE(kept.size(), 2u) << testing::PrintToString(kept);
  for (auto& f : kept) EXPECT_NE(f.find(job->file_tag), std::string::npos) << f;

  test::use_tools(t.app, test::real_yt_dlp());
  auto asked_before = server.requests().size();
  auto done = run(args(server.url("hls/master.m3u8"), video_selector(480), "merge-again"));
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(files(), std::vector<std::string>{"master.mp4"});
  EXPECT_EQ(test::probe_streams(folder / "master.mp4").size(), 2u);
  auto requests = server.requests();
  for (auto i = asked_before; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].find(".ts"), std::string::npos) << "downloaded again: " << requests[i];
  EXPECT_TRUE(resumable::load(t.app).empty());
}

// An ffmpeg of the test's own in front of the system's: `script` runs first with the arguments, and
// "$out" holds the output file (yt-dlp passes it last, as "file:<path>").
stdfs::path wrapped_ffmpeg(const stdfs::path& dir, const std::string& script) {
  stdfs::create_directories(dir);
  auto ffmpeg = test::write_file(dir / "ffmpeg", "#!/bin/sh\n"
                                                 "for out; do :; done\n"
                                                 "out=\"${out#file:}\"\n" +
                                                     script + "exec '" + test::system_ffmpeg().string() + "' \"$@\"\n");
  stdfs::permissions(ffmpeg, stdfs::perms::owner_all);
  stdfs::create_symlink("/usr/bin/ffprobe", dir / "ffprobe");
  return ffmpeg;
}

// The requests since number `from` that asked for the file `name` of the media folder.
std::vector<std::string> asked_for(const test::MediaServer& server, std::size_t from, const std::string& name) {
  std::vector<std::string> out;
  auto all = server.requests();
  for (auto i = from; i < all.size(); ++i)
    if (all[i].find(name) != std::string::npos) out.push_back(all[i]);
  return out;
}

// A page "Подкаст" whose media is served paced, so that the server logs a "SENT" line only for a
// download of the whole file, not for yt-dlp's look at the link (which reads its start and goes).
std::unique_ptr<test::MediaServer> podcast_server(const stdfs::path& root) {
  stdfs::create_directories(root);
  for (auto name : {"clip.mp4", "thumb.jpg"}) stdfs::create_symlink(test::media_root() / name, root / name);
  Json ld = {{"@context", "https://schema.org"}, {"@type", "VideoObject"}, {"name", "Подкаст"},
             {"thumbnailUrl", "{{BASE}}/thumb.jpg"}, {"contentUrl", "{{BASE}}/slow/100000/clip.mp4"}};
  test::write_file(root / "podcast.html", "<!DOCTYPE html><html><head><title>x</title><script type=\"application/ld+json\">" +
                                              ld.dump() + "</script></head><body></body></html>\n");
  return std::make_unique<test::MediaServer>(root);
}

// The media downloaded whole since request number `from`.
std::vector<std::string> media_sent(const test::MediaServer& server, std::size_t from) {
  std::vector<std::string> out;
  for (auto& r : asked_for(server, from, "/slow/100000/clip.mp4"))
    if (r.rfind("SENT ", 0) == 0) out.push_back(r);
  return out;
}

// An MP3 that ffmpeg cannot write (it leaves a half-written file and fails): the run ends in an
// error, not "done" with the source, and keeps the whole source and the job; the same link again
// with a working ffmpeg converts that source without asking the server for the media again.
TEST_F(RealDownload, AnMp3ThatCouldNotBeMadeIsMadeByTheSameLinkWithoutANewDownload) {
  auto refusing = wrapped_ffmpeg(t.dir / "no-mp3", "case \"$out\" in *.mp3)\n"
                                                   "  head -c 4096 /dev/zero > \"$out\"\n"
                                                   "  echo 'Unknown encoder libmp3lame' >&2; exit 1;;\n"
                                                   "esac\n");
  test::use_tools(t.app, test::real_yt_dlp(), refusing);
  auto podcast = podcast_server(t.dir / "media");
  auto a = args(podcast->url("podcast.html"), "bestaudio/best", "no-mp3");
  a.is_audio_only = true;
  auto failed = run(a);
  ASSERT_EQ(failed.value("status", "").rfind("error: ", 0), 0u) << failed.dump();
  t.app.runtime().wait_idle();
  auto job = resumable::find_job(t.app, "no-mp3");
  ASSERT_TRUE(job) << "the job of the source was forgotten";
  auto source = folder / ("Подкаст." + job->file_tag + ".mp4");
  EXPECT_EQ(files(), std::vector<std::string>{source.filename().string()}) << "the half-written MP3 stayed";
  EXPECT_GE(test::probe_streams(source).size(), 2u);  // video, audio and the cover embedded
  ASSERT_EQ(media_sent(*podcast, 0).size(), 1u);

  test::use_tools(t.app, test::real_yt_dlp());
  auto before = podcast->requests().size();
  auto again = args(podcast->url("podcast.html"), "bestaudio/best", "mp3-again");
  again.is_audio_only = true;
  auto done = run(again);
  ASSERT_EQ(done["status"], "done") << done.dump();
  auto mp3 = folder / "Подкаст.mp3";
  EXPECT_EQ(done["file_path"], mp3.string());
  EXPECT_EQ(files(), std::vector<std::string>{mp3.filename().string()});
  auto streams = test::probe_streams(mp3);
  ASSERT_GE(streams.size(), 1u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_name"], "mp3");
  EXPECT_EQ(media_sent(*podcast, before), std::vector<std::string>{}) << "the media was downloaded again";
  EXPECT_TRUE(resumable::load(t.app).empty());
}

// The conversion to MP3 is stopped half way: by «Пауза», or by yt-dlp and ffmpeg being killed. The
// half-written MP3 is never taken for made: «Продолжить» or the same link again converts the source
// anew and ends with a whole MP3, without downloading the media again.
TEST_F(RealDownload, AConversionStoppedHalfWayEndsInAWholeMp3) {
  auto started = t.dir / "converting";
  auto go = t.dir / "go-on";
  auto held = wrapped_ffmpeg(t.dir / "held-mp3", "case \"$out\" in *.temp.mp3) ;; *.mp3)\n"
                                                 "  if [ ! -e '" + go.string() + "' ]; then\n"
                                                 "    head -c 4096 /dev/urandom > \"$out\"\n"
                                                 "    touch '" + started.string() + "'\n"
                                                 "    while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n"
                                                 "  fi;;\n"
                                                 "esac\n");
  test::use_tools(t.app, test::real_yt_dlp(), held);
  auto podcast = podcast_server(t.dir / "media");
  for (bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "paused" : "killed");
    stdfs::remove(started);
    stdfs::remove(go);
    const std::string job = pause ? "mp3-paused" : "mp3-killed";
    auto a = args(podcast->url("podcast.html"), "bestaudio/best", job);
    a.is_audio_only = true;
    ASSERT_TRUE(download_video(t.app, a).ok());
    ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(started); }, 60s));
    auto tag = resumable::find_job(t.app, job)->file_tag;
    auto half = folder / ("Подкаст." + tag + ".mp3");
    ASSERT_TRUE(stdfs::exists(half));
    if (pause) {
      pause_download(t.app);
    } else {
      for (auto pid : test::processes_mentioning(folder.string())) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    auto stopped = test::wait_final(*t.events, job);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["status"].get<std::string>().rfind(pause ? "paused" : "error: ", 0), 0u) << stopped->dump();
    ASSERT_TRUE(test::wait_no_processes(folder.string()));
    t.app.runtime().wait_idle();
    ASSERT_TRUE(resumable::find_job(t.app, job)) << "the job of the source was forgotten";

    test::write_file(go, "");
    auto before = podcast->requests().size();
    // «Продолжить» after a pause; the same link again after the kill.
    auto resumed = pause ? a : args(podcast->url("podcast.html"), "bestaudio/best", job + "-again");
    resumed.is_audio_only = true;
    ASSERT_TRUE(download_video(t.app, resumed).ok());
    ASSERT_TRUE(t.events->wait_for(
        [&](const test::Event& e) {
          return e.payload.value("job_id", "") == *resumed.job_id &&
                 (e.payload.value("status", "") == "done" || e.payload.value("status", "").rfind("error", 0) == 0);
        },
        120s));
    auto done = test::progress_of(*t.events, *resumed.job_id).back();
    ASSERT_EQ(done["status"], "done") << done.dump();
    auto mp3 = folder / "Подкаст.mp3";
    EXPECT_EQ(files(), std::vector<std::string>{mp3.filename().string()});
    auto streams = test::probe_streams(mp3);
    ASSERT_GE(streams.size(), 1u) << streams.dump();
    EXPECT_EQ(streams[0]["codec_name"], "mp3");
    EXPECT_EQ(media_sent(*podcast, before), std::vector<std::string>{}) << "the media was downloaded again";
    EXPECT_TRUE(resumable::load(t.app).empty());
    t.app.runtime().wait_idle();
    stdfs::remove(mp3);
  }
}

// The folder is renamed away while ffmpeg merges the streams: the run fails, and its job stays as a
// paused job's does. Once the folder is back, the same link finishes the merge from the streams on
// disk instead of downloading everything again.
TEST_F(RealDownload, AFolderRenamedAwayDuringTheMergeKeepsItsJob) {
  auto started = t.dir / "merging";
  auto go = t.dir / "go-on";
  auto held = wrapped_ffmpeg(t.dir / "held-merge", "case \" $* \" in *\" -i \"*\" -i \"*)\n"
                                                   "  touch '" + started.string() + "'\n"
                                                   "  while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done;;\n"
                                                   "esac\n");
  test::use_tools(t.app, test::real_yt_dlp(), held);
  ASSERT_TRUE(download_video(t.app, args(server.url("hls/master.m3u8"), video_selector(480), "away")).ok());
  ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(started); }, 60s));
  auto away = t.dir / "elsewhere";
  stdfs::rename(folder, away);
  test::write_file(go, "");
  auto failed = test::wait_final(*t.events, "away");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["status"].get<std::string>().rfind("error: ", 0), 0u) << failed->dump();
  t.app.runtime().wait_idle();
  auto job = resumable::find_job(t.app, "away");
  ASSERT_TRUE(job) << "the job was forgotten while its folder was away";
  EXPECT_FALSE(stdfs::exists(folder));
  std::size_t streams_kept = 0;
  for (auto& e : stdfs::directory_iterator(away))
    streams_kept += e.path().filename().string().find(job->file_tag) != std::string::npos;
  EXPECT_GE(streams_kept, 2u);

  stdfs::rename(away, folder);
  auto before = server.requests().size();
  auto done = run(args(server.url("hls/master.m3u8"), video_selector(480), "back"));
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(files(), std::vector<std::string>{"master.mp4"});
  EXPECT_EQ(test::probe_streams(folder / "master.mp4").size(), 2u);
  EXPECT_EQ(asked_for(server, before, ".ts"), std::vector<std::string>{}) << "the streams were downloaded again";
  EXPECT_TRUE(resumable::load(t.app).empty());
}

TEST_F(RealDownload, CancelRemovesPartialFilesAndTheJob) {
  auto a = args(server.gated_url("cancel", "big.mp4"), "best", "cancel-me");
  ASSERT_TRUE(download_video(t.app, a).ok());
  wait_downloading("cancel-me");
  ASSERT_TRUE(stdfs::exists(folder / ("big." + resumable::find_job(t.app, "cancel-me")->file_tag + ".mp4.part")));
  cancel_download(t.app);
  auto f = test::wait_final(*t.events, "cancel-me");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["status"], "cancelled");
  EXPECT_FALSE(f->contains("file_path"));
  EXPECT_TRUE(test::wait_no_processes(folder.string()));
  EXPECT_TRUE(files().empty()) << testing::PrintToString(files());
  EXPECT_TRUE(resumable::load(t.app).empty());
  EXPECT_FALSE(*t.app.download_state().active_download.lock());
}

// The page may run the job again the moment it hears how a run ended («Продолжить» pressed at
// once after «Пауза»): by then no lock of the job is held, or the new run would be refused as
// running in another window.
TEST_F(RealDownload, NoJobLockIsHeldWhenThePageHearsTheEnd) {
  std::mutex m;
  std::vector<std::string> held;  // the jobs whose end was heard while a job lock was held
  t.events->set_hook([&](const test::Event& e) {
    auto status = e.payload.value("status", "");
    if (e.name != "download-progress" || !test::is_final_status(status)) return;
    std::error_code ec;
    for (auto& f : stdfs::directory_iterator(t.data_dir() / "locks", ec)) {
      auto taken = platform::FileLock::try_take(f.path());
      std::lock_guard lock(m);
      if (!taken || !*taken) held.push_back(e.payload.value("job_id", ""));
    }
  });
  struct Case {
    const char* job;
    std::string url;
    void (*end)(const AppHandle&);  // after the first bytes, or none
    const char* status;
  };
  for (const auto& c : {Case{"whole", server.url("clip.mp4"), nullptr, "done"},
                        Case{"missing", server.url("missing.mp4"), nullptr, "error"},
                        Case{"paused", server.gated_url("pause-end", "big.mp4"), pause_download, "paused"},
                        Case{"cancelled", server.gated_url("cancel-end", "big.mp4"), cancel_download, "cancelled"}}) {
    ASSERT_TRUE(download_video(t.app, args(c.url, "best", c.job)).ok()) << c.job;
    if (c.end) {
      wait_downloading(c.job);
      c.end(t.app);
    }
    auto f = test::wait_final(*t.events, c.job);
    ASSERT_TRUE(f) << c.job;
    EXPECT_EQ((*f)["status"].get<std::string>().rfind(c.status, 0), 0u) << f->dump();
    t.app.runtime().wait_idle();
  }
  t.events->set_hook({});
  std::lock_guard lock(m);
  EXPECT_TRUE(held.empty()) << testing::PrintToString(held);
}

// «Продолжить» the moment a pause is heard: the resumed run holds the slot and the job's lock from
// its start to its end; what is left of the paused run frees neither.
TEST_F(RealDownload, AJobResumedTheMomentItPausedKeepsTheSlotAndItsLock) {
  test::LogRecorder logs;
  auto a = args(server.gated_url("again", "big.mp4"), "best", "again");
  std::optional<bool> resumed;
  t.events->set_hook([&](const test::Event& e) {
    if (e.payload.value("job_id", "") == "again" && e.payload.value("status", "") == "paused" && !resumed)
      resumed = download_video(t.app, a).ok();
  });
  ASSERT_TRUE(download_video(t.app, a).ok());
  wait_downloading("again");
  const auto asked_before = server.requests().size();
  pause_download(t.app);
  ASSERT_TRUE(test::wait_until([&] { return server.requests().size() > asked_before; }, 60s))
      << "the resumed run never asked for the file";
  ASSERT_TRUE(t.events->wait_for([](const test::Event& e) { return e.payload.value("status", "") == "paused"; }));
  t.events->set_hook({});
  EXPECT_EQ(resumed, true);
  auto slot = *t.app.download_state().active_download.lock();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->job_id, "again");
  for (auto& f : stdfs::directory_iterator(t.data_dir() / "locks")) {
    auto taken = platform::FileLock::try_take(f.path());
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken) << "the running job's lock is free";
  }
  EXPECT_TRUE(logs.matching("Слот загрузки занят").empty());

  cancel_download(t.app);
  EXPECT_TRUE(t.events->wait_for([](const test::Event& e) { return e.payload.value("status", "") == "cancelled"; }));
}

TEST_F(RealDownload, ALinkThatLooksLikeAnOptionDownloadsAndRunsNothing) {
  auto marker = t.dir / "x";
  auto f = run(args("--exec=touch " + marker.string(), "best", "evil"));
  auto status = f["status"].get<std::string>();
  EXPECT_EQ(status.rfind("error: yt-dlp ошибка: ERROR: [generic] None: '--exec=touch ", 0), 0u) << status;
  EXPECT_NE(status.find("is not a valid URL"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_TRUE(files().empty());
}

// A title holding the markers of the application's own lines: yt-dlp prints it inside those lines
// (the progress object's file name, the printed paths), and there it stays a name.
TEST_F(RealDownload, ATitleWithTheMarkersShowsProgressAndOneFile) {
  auto root = t.dir / "media";
  stdfs::create_directories(root);
  stdfs::copy_file(test::media_root() / "big.mp4", root / "big.mp4");
  const std::string title = "Клип [PROGRESS] [FINAL_PATH] [WORK_PATH] [ITEM]2 [FORMAT]1+2 [Merger] [kx0]";
  test::write_file(root / "marked.html",
                   "<!DOCTYPE html><html><head><title>x</title><script type=\"application/ld+json\">\n"
                   "{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\",\"name\":" + Json(title).dump() +
                       ",\"contentUrl\":\"{{BASE}}/big.mp4\"}\n</script></head><body></body></html>\n");
  test::MediaServer marked(root);
  auto f = run(args(marked.url("marked.html"), "best", "marked"));
  ASSERT_EQ(f["status"], "done") << f.dump();
  auto file = folder / (title + ".mp4");
  EXPECT_EQ(files(), std::vector<std::string>{title + ".mp4"});
  EXPECT_EQ(f["file_count"], 1);
  EXPECT_EQ(f["file_path"], file.string());
  EXPECT_EQ(f["total"], text::format_bytes(stdfs::file_size(file)));
  EXPECT_FALSE(f.contains("playlist_index")) << f.dump();
  // The bytes showed as they came.
  std::size_t with_bytes = 0;
  for (auto& e : test::progress_of(*t.events, "marked"))
    with_bytes += e["status"] == "downloading" && !e["downloaded"].get<std::string>().empty();
  EXPECT_GE(with_bytes, 2u);
  auto percents = downloading_percents(*t.events, "marked");
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 99.5) << testing::PrintToString(percents);
}

// yt-dlp with the application's "--print" is quiet: nothing tells of the merge and the other steps
// of ffmpeg. Once every stream is in, the card turns to processing and stays so until the end,
// however long ffmpeg takes (here an ffmpeg that waits until the test lets it go on).
TEST_F(RealDownload, ThePostProcessingShowsAsProcessingUntilTheEnd) {
  auto tools = t.dir / "slow-ffmpeg";
  stdfs::create_directories(tools);
  auto started = t.dir / "ffmpeg-started";
  auto go = t.dir / "ffmpeg-go";
  auto ffmpeg = test::write_file(tools / "ffmpeg", "#!/bin/sh\n"
                                                   "case \" $* \" in *\" -i \"*)\n"
                                                   "  touch '" + started.string() + "'\n"
                                                   "  while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done;;\n"
                                                   "esac\n"
                                                   "exec '" + test::system_ffmpeg().string() + "' \"$@\"\n");
  stdfs::permissions(ffmpeg, stdfs::perms::owner_all);
  stdfs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
  test::use_tools(t.app, test::real_yt_dlp(), ffmpeg);
  ASSERT_TRUE(download_video(t.app, args(server.url("hls/master.m3u8"), video_selector(480), "slow")).ok());
  ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(started); }, 60s));
  // ffmpeg is held: the card must say so while it is.
  bool processing = t.events->wait_for(
      [](const test::Event& e) { return e.payload.value("job_id", "") == "slow" && e.payload.value("status", "") == "merging"; },
      30s);
  test::write_file(go, "");
  ASSERT_TRUE(processing) << "no processing step while ffmpeg ran";
  auto done = test::wait_final(*t.events, "slow", 120s);
  ASSERT_TRUE(done);
  ASSERT_EQ((*done)["status"], "done") << done->dump();
  EXPECT_EQ(test::probe_streams(folder / "master.mp4").size(), 2u);
  // From the first processing step on, nothing but processing until the end.
  auto events = test::progress_of(*t.events, "slow");
  auto first = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["status"] == "merging"; });
  ASSERT_NE(first, events.end());
  ASSERT_NE(first, events.begin());
  EXPECT_EQ((first - 1)->at("status"), "downloading");
  EXPECT_EQ(first->at("percent"), 99.5);
  for (auto it = first; it + 1 != events.end(); ++it) EXPECT_EQ(it->at("status"), "merging") << it->dump();
  EXPECT_EQ(events.back()["status"], "done");
}

// The command surface end to end: kx-invoke runs the download task on its runtime and waits for it
// at the end of its input.
TEST(RealDownloadThroughKxInvoke, EventsRepliesAndTheWaitAtTheEnd) {
  test::TempDir home;
  test::MediaServer server;
  auto folder = home / "out";
  stdfs::create_directories(folder);
  auto yt = test::real_yt_dlp();
  test::InvokeSession s(home.path());
  EXPECT_EQ(s.call("set_runtime_config", {{"config", {{"custom_yt_dlp_path", yt.string()},
                                                     {"custom_ffmpeg_path", test::system_ffmpeg().string()}}}})["ok"],
            nullptr);
  auto info = s.call("get_video_info", {{"url", server.url("page.html")}});
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  EXPECT_EQ(info["ok"]["title"], "Тестовое видео");
  auto started = s.call("download_video", {{"jobId", "kx-1"},
                                           {"url", server.url("clip.mp4")},
                                           {"formatId", "best"},
                                           {"outputDir", folder.string()},
                                           {"isAudioOnly", false}});
  EXPECT_EQ(started.dump(), R"({"id":3,"ok":"kx-1"})");
  // End of input right away: kx-invoke waits for the task before it exits.
  EXPECT_EQ(s.finish(), 0);
  json::Json last;
  for (auto& e : s.events())
    if (e["event"] == "download-progress") last = e["payload"];
  EXPECT_EQ(last["status"], "done") << last.dump();
  EXPECT_EQ(last["job_id"], "kx-1");
  EXPECT_TRUE(stdfs::exists(folder / "clip.mp4"));
  EXPECT_EQ(test::read_file(home / "com.korvex.app" / "resumable.json"), "[]");
}

// Two copies of the application on one data folder: while one runs a job, the other's resume of
// it is refused and touches nothing, so the partial file is written by one yt-dlp only.
TEST(RealDownloadThroughKxInvoke, AJobRunningInAnotherCopyIsNotRunTwice) {
  test::TempDir home;
  test::MediaServer server;
  auto folder = home / "out";
  stdfs::create_directories(folder);
  test::InvokeSession first(home.path()), second(home.path());
  Json config = {{"config", {{"custom_yt_dlp_path", test::real_yt_dlp().string()},
                             {"custom_ffmpeg_path", test::system_ffmpeg().string()}}}};
  EXPECT_EQ(first.call("set_runtime_config", config)["ok"], nullptr);
  Json job = {{"jobId", "twice"},         {"url", server.gated_url("twice", "big.mp4")},
              {"formatId", "best"},       {"outputDir", folder.string()},
              {"isAudioOnly", false}};
  ASSERT_EQ(first.call("download_video", job)["ok"], "twice");
  auto status_is = [](std::string_view want) {
    return [want](const Json& p) { return p.value("job_id", "") == "twice" && p.value("status", "") == want; };
  };
  ASSERT_TRUE(first.wait_event("download-progress", [](const Json& p) {
    return p.value("status", "") == "downloading" && !p.value("downloaded", "").empty();
  }));
  // The first copy's partial file is on disk.
  bool partial = false;
  for (auto& e : stdfs::directory_iterator(folder)) partial = partial || e.path().extension() == ".part";
  ASSERT_TRUE(partial);

  auto asked_before = server.requests();
  ASSERT_EQ(second.call("download_video", job)["ok"], "twice");
  auto refused = second.wait_event("download-progress", [](const Json& p) { return p.value("job_id", "") == "twice"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"],
            "error: Эта загрузка уже идёт в другом окне приложения. Дождитесь её окончания или закройте то окно.");
  EXPECT_EQ(second.finish(), 0);
  // The second copy never asked for the file: no yt-dlp of its own ran.
  EXPECT_EQ(server.requests(), asked_before);

  server.open_gate("twice");
  ASSERT_TRUE(first.wait_event("download-progress", status_is("done")));
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(test::probe_streams(folder / "big.mp4").size(), 2u);
  EXPECT_EQ(test::read_file(home / "com.korvex.app" / "resumable.json"), "[]");
  // No lock file is left behind.
  EXPECT_TRUE(stdfs::is_empty(home / "com.korvex.app" / "locks"));
}

// A job that runs is offered by no list and forgotten by no «Забыть», and a new download of its link
// and folder leaves its files alone: asked by the same copy of the application (its page reloaded)
// or by another copy on the same data folder. The run then ends with a whole file.
TEST(RealDownloadThroughKxInvoke, NoCommandTouchesTheFilesOfARunningJob) {
  for (bool same_copy : {true, false}) {
    SCOPED_TRACE(same_copy ? "the same copy" : "another copy");
    test::TempDir home;
    test::MediaServer server;
    auto folder = home / "out";
    stdfs::create_directories(folder);
    auto names = [&] {
      std::vector<std::string> out;
      for (auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
      std::sort(out.begin(), out.end());
      return out;
    };
    auto stored = [&] { return *resumable::parse(test::read_file(home / "com.korvex.app" / "resumable.json")); };
    test::InvokeSession first(home.path());
    std::optional<test::InvokeSession> second;
    if (!same_copy) second.emplace(home.path());
    auto& asker = same_copy ? first : *second;
    Json config = {{"config", {{"custom_yt_dlp_path", test::real_yt_dlp().string()},
                               {"custom_ffmpeg_path", test::system_ffmpeg().string()}}}};
    EXPECT_EQ(first.call("set_runtime_config", config)["ok"], nullptr);
    Json job = {{"jobId", "running"},   {"url", server.gated_url("run", "big.mp4")},
                {"formatId", "best"},   {"outputDir", folder.string()},
                {"isAudioOnly", false}};
    auto downloading = [](const char* id) {
      return [id](const Json& p) {
        return p.value("job_id", "") == id && p.value("status", "") == "downloading" && !p.value("downloaded", "").empty();
      };
    };
    ASSERT_EQ(first.call("download_video", job)["ok"], "running");
    ASSERT_TRUE(first.wait_event("download-progress", downloading("running")));
    const auto running = names();
    ASSERT_EQ(running.size(), 1u);
    ASSERT_TRUE(running[0].ends_with(".part")) << running[0];

    EXPECT_EQ(asker.call("list_resumable")["ok"], Json::array());
    EXPECT_EQ(asker.call("clear_resumable", {{"id", "running"}})["ok"], nullptr);
    Json again = job;
    again["jobId"] = "again";
    auto started = asker.call("download_video", again);
    if (same_copy) {
      EXPECT_EQ(started["err"], downloader::kBusy) << started.dump();
    } else {
      // Beside the running job, under names of its own; its cancel takes only those.
      ASSERT_EQ(started["ok"], "again") << started.dump();
      ASSERT_TRUE(asker.wait_event("download-progress", downloading("again")));
      EXPECT_EQ(asker.call("cancel_download")["ok"], nullptr);
      ASSERT_TRUE(asker.wait_event("download-progress", [](const Json& p) { return p.value("status", "") == "cancelled"; }));
    }
    EXPECT_EQ(names(), running);
    auto jobs = stored();
    EXPECT_TRUE(std::any_of(jobs.begin(), jobs.end(), [](auto& j) { return j.id == "running"; }));

    server.open_gate("run");
    ASSERT_TRUE(first.wait_event("download-progress", [](const Json& p) {
      return p.value("job_id", "") == "running" && test::is_final_status(p.value("status", ""));
    }));
    EXPECT_EQ(names(), std::vector<std::string>{"big.mp4"});
    EXPECT_EQ(test::probe_streams(folder / "big.mp4").size(), 2u);
    if (second) {
      EXPECT_EQ(second->finish(), 0);
    }
    EXPECT_EQ(first.finish(), 0);
  }
}

TEST(FakeThroughKxInvoke, FetchTimeLimitFromTheEnvironment) {
  test::TempDir home;
  test::FakeYtDlp fake(home.path(), Json::array({Json::array({Json{{"child", true}}, Json{{"sleep", 600}}})}));
  test::InvokeSession s(home.path(), false, {{"KX_FETCH_TIMEOUT_MS", "300"}});
  s.call("set_runtime_config", {{"config", {{"custom_yt_dlp_path", fake.path().string()}}}});
  auto r = s.call("get_video_info", {{"url", "https://vimeo.com/1"}});
  EXPECT_EQ(r["err"], "yt-dlp не ответил за 0.3 секунд. Проверьте интернет, прокси или попробуйте другую ссылку.");
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
  EXPECT_EQ(s.call("cancel_fetch_info")["ok"], nullptr);
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace kx::downloader
