// Where the real yt-dlp writes and what a cancel takes away: file names the file system can hold,
// folders that stay the folders the user chose, a start folder whose yt-dlp.conf is never read,
// and a cancel that leaves the files of an earlier job alone. Media made with ffmpeg, pages and
// media served from 127.0.0.1.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>

#include "app/managed_states.h"
#include "app/runtime.h"
#include "downloader/download.h"
#include "downloader/video_info.h"
#include "platform/process.h"
#include "resumable/resumable.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A page whose schema.org data names the title and the media.
std::string video_page(const std::string& title, const std::string& media) {
  Json ld = {{"@context", "https://schema.org"}, {"@type", "VideoObject"},      {"name", title},
             {"thumbnailUrl", "{{BASE}}/thumb.jpg"}, {"duration", "PT4S"},    {"uploadDate", "2024-05-06"},
             {"contentUrl", "{{BASE}}/" + media}};
  return "<!DOCTYPE html><html><head><title>page</title><script type=\"application/ld+json\">" + ld.dump() +
         "</script></head><body>x</body></html>\n";
}

// A page with one <video> per source: a playlist titled `title`.
std::string playlist_page(const std::string& title, const std::vector<std::string>& sources) {
  std::string page = "<!DOCTYPE html><html><head><title>" + title + "</title></head><body>\n";
  for (auto& s : sources) page += "<video src=\"{{BASE}}/" + s + "\"></video>\n";
  return page + "</body></html>\n";
}

class DownloadFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_tools(t.app, test::real_yt_dlp());
    // The shared media, and room for this test's own pages beside it.
    stdfs::create_directories(www);
    for (auto name : {"clip.mp4", "clip2.mp4", "clip.webm", "big.mp4", "thumb.jpg", "page.html"})
      stdfs::create_symlink(test::media_root() / name, www / name);
    // The HLS streams, and a master that also offers Russian subtitles.
    stdfs::create_directories(www / "hls");
    for (auto& e : stdfs::directory_iterator(test::media_root() / "hls"))
      stdfs::create_symlink(e.path(), www / "hls" / e.path().filename());
    test::write_file(www / "hls" / "s_0.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nПривет\n");
    test::write_file(www / "hls" / "subs.m3u8",
                     "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:4.0,\n"
                     "s_0.vtt\n#EXT-X-ENDLIST\n");
    auto master = test::read_file(test::media_root() / "hls" / "master.m3u8");
    auto at = master.find("#EXT-X-STREAM-INF");
    master.insert(at, "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Russian\",LANGUAGE=\"ru\",DEFAULT=NO,"
                      "AUTOSELECT=YES,URI=\"subs.m3u8\"\n");
    for (std::size_t p = 0; (p = master.find("AUDIO=\"aud\"\n", p)) != std::string::npos; p += 10)
      master.replace(p, 12, "AUDIO=\"aud\",SUBTITLES=\"subs\"\n");
    test::write_file(www / "hls" / "subtitled.m3u8", master);
  }
  void TearDown() override {
    t.app.runtime().wait_idle();
    // Nothing of this test may be left running: yt-dlp's and ffmpeg's command lines name its folder.
    EXPECT_TRUE(test::wait_no_processes(dl.string()));
  }
  test::MediaServer& server() {
    if (!server_) server_ = std::make_unique<test::MediaServer>(www);
    return *server_;
  }
  DownloadArgs args(const std::string& page, const stdfs::path& folder, const std::string& job) {
    DownloadArgs a;
    a.job_id = job;
    a.url = server().url(page);
    a.format_id = video_selector(480);
    a.output_dir = folder.string();
    return a;
  }
  // The whole playlist, each entry's single file as served.
  DownloadArgs playlist_args(const std::string& page, const stdfs::path& folder, const std::string& job) {
    auto a = args(page, folder, job);
    a.format_id = "best";
    a.download_playlist = true;
    return a;
  }
  Json run(const DownloadArgs& a) { return test::download_to_end(t, a); }
  Json wait_status(const std::string& job, const std::string& status) {
    auto is = [&](const test::Event& e) {
      return e.payload.value("job_id", "") == job && e.payload.value("status", "") == status;
    };
    EXPECT_TRUE(t.events->wait_for(is, 120s)) << job << " never " << status;
    for (auto& p : test::progress_of(*t.events, job))
      if (p.value("status", "") == status) return p;
    return Json();
  }
  // Starts the job and pauses it once the server has sent some of its media.
  void start_and_pause(const DownloadArgs& a) {
    ASSERT_TRUE(download_video(t.app, a).ok());
    wait_status(*a.job_id, "downloading");
    pause_download(t.app);
    ASSERT_EQ(wait_status(*a.job_id, "paused")["status"], "paused");
  }
  // Every file and folder below `folder` with its size (0 for a folder).
  static std::map<std::string, std::uintmax_t> listing(const stdfs::path& folder) {
    std::map<std::string, std::uintmax_t> out;
    for (auto& e : stdfs::recursive_directory_iterator(folder))
      out[stdfs::relative(e.path(), folder).string()] = e.is_regular_file() ? e.file_size() : 0;
    return out;
  }
  // The file probes as a video with its sound (a cover may follow as a third stream).
  static bool has_video_and_audio(const stdfs::path& file) {
    auto streams = test::probe_streams(file);
    return streams.size() >= 2 && streams[0]["codec_type"] == "video" && streams[1]["codec_type"] == "audio";
  }
  static std::vector<std::string> names(const stdfs::path& folder) {
    std::vector<std::string> out;
    for (auto& [name, size] : listing(folder)) out.push_back(name);
    return out;
  }
  static std::vector<stdfs::path> entries(const stdfs::path& folder) {
    std::vector<stdfs::path> out;
    for (auto& e : stdfs::recursive_directory_iterator(folder)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether the server was asked for `path` (its start, "GET /...") since request number `from`.
  bool asked(const std::string& request, std::size_t from = 0) {
    auto all = server().requests();
    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(),
                       [&](const std::string& r) { return r.rfind(request, 0) == 0; });
  }
  // Waits until a partial file is being written below `folder`.
  bool writing(const stdfs::path& folder) {
    return test::wait_until([&] {
      auto all = entries(folder);
      return std::any_of(all.begin(), all.end(), [](const stdfs::path& p) { return p.extension() == ".part"; });
    }, 60s);
  }

  test::TestApp t;
  stdfs::path www = t.dir / "www";
  stdfs::path dl = t.dir / "dl";  // every download goes below
  std::unique_ptr<test::MediaServer> server_;
};

// Every name yt-dlp writes fits the 255 bytes a Linux file name holds, whatever the title is made
// of: the download succeeds (a name that does not fit fails with "File name too long"), the file is
// whole, and beside it only its subtitle file. The video is merged from HLS streams, so the
// ".f<format>", ".part", ".part-Frag" and ".temp" names were written on the way; the thumbnail is
// written and embedded, and the subtitles written as ".ru.srt", in both kinds.
TEST_F(DownloadFiles, LongTitlesBecomeNamesTheFileSystemHolds) {
  std::string cyrillic;
  while (cyrillic.size() < 600) cyrillic += "Очень длинное название: /путь/ \"кавычки\" ? * | < > \\ 🎬 ";
  std::string ascii(250, 'a');
  for (int i = 0; i < 25; ++i) ascii[static_cast<std::size_t>(i) * 10 + 5] = ' ';
  std::string emoji;
  for (int i = 0; i < 25; ++i) emoji += "🎬🎉😀ж";  // 100 characters, most of them four bytes
  struct Title {
    const char* name;
    std::string text;
  } titles[] = {{"cyrillic", cyrillic}, {"ascii", ascii}, {"emoji", emoji}};
  int n = 0;
  for (auto& title : titles) {
    test::write_file(www / (std::string(title.name) + ".html"), video_page(title.text, "hls/subtitled.m3u8"));
    for (bool audio : {false, true}) {
      SCOPED_TRACE(std::string(title.name) + (audio ? " as MP3" : " as video"));
      auto folder = dl / ("out-" + std::to_string(n++));
      stdfs::create_directories(folder);
      auto a = args(std::string(title.name) + ".html", folder, "names-" + std::to_string(n));
      a.is_audio_only = audio;
      a.subtitles_langs = "ru";
      if (audio) a.format_id = "bestaudio/best";
      auto f = run(a);
      ASSERT_EQ(f["status"], "done") << f.dump();
      stdfs::path file = f["file_path"].get<std::string>();
      auto subtitles = file;
      subtitles.replace_extension(".ru.srt");
      EXPECT_EQ(entries(folder), (std::vector<stdfs::path>{file, subtitles}));
      EXPECT_LE(file.filename().string().size(), 255u) << file;
      EXPECT_LE(subtitles.filename().string().size(), 255u) << subtitles;
      EXPECT_EQ(file.extension(), audio ? ".mp3" : ".mp4");
      // The name starts with the title as a file name: its first words are there.
      EXPECT_EQ(file.filename().string().substr(0, 6), title.text.substr(0, 6));
      auto streams = test::probe_streams(file);
      ASSERT_FALSE(streams.empty()) << file;
      if (audio) {
        EXPECT_EQ(streams[0]["codec_name"], "mp3");
      } else {
        ASSERT_GE(streams.size(), 2u) << streams.dump();
        EXPECT_EQ(streams[0]["codec_type"], "video");
        EXPECT_EQ(streams[1]["codec_type"], "audio");
      }
    }
  }
  // A playlist's folder is named after its title, and so are its entries.
  std::string list_title;
  while (list_title.size() < 400) list_title += "Плейлист с очень длинным названием ";
  test::write_file(www / "list.html", playlist_page(list_title, {"clip.mp4", "clip2.mp4"}));
  auto folder = dl / "out-list";
  stdfs::create_directories(folder);
  auto a = playlist_args("list.html", folder, "names-list");
  auto f = run(a);
  ASSERT_EQ(f["status"], "done") << f.dump();
  EXPECT_EQ(f["file_count"], 2);
  auto all = entries(folder);
  ASSERT_EQ(all.size(), 3u);  // the folder and its two files
  for (auto& e : all) {
    EXPECT_LE(e.filename().string().size(), 255u) << e;
    EXPECT_NE(e.filename().string().find("Плейлист с очень"), std::string::npos) << e;
  }
  EXPECT_EQ(test::probe_streams(all[1]).size(), 2u);
}

// The folder the user chose is where the file lands, whatever its name holds.
TEST_F(DownloadFiles, TheChosenFolderIsAFolderNotATemplate) {
  for (std::string name : {"100% %(id)s", "$HOME и ${PATH} $%(x)s", "a: b? <c> *d* \"e\" |f| end."}) {
    SCOPED_TRACE(name);
    auto base = dl / ("base-" + std::to_string(name.size()));
    auto folder = base / name;
    stdfs::create_directories(folder);
    auto a = args("clip.mp4", folder, "folder-" + std::to_string(name.size()));
    a.format_id = "best";
    auto f = run(a);
    ASSERT_EQ(f["status"], "done") << f.dump();
    EXPECT_EQ(f["file_path"], (folder / "clip.mp4").string());
    EXPECT_EQ(entries(base), (std::vector<stdfs::path>{folder, folder / "clip.mp4"}));
  }
}

// A playlist whose title is "..", "." or empty keeps its files inside the chosen folder.
TEST_F(DownloadFiles, APlaylistTitleNeverLeavesTheChosenFolder) {
  int n = 0;
  for (std::string title : {"..", ".", ""}) {
    SCOPED_TRACE("title \"" + title + "\"");
    auto page = "dots-" + std::to_string(n) + ".html";
    test::write_file(www / page, playlist_page(title, {"clip.mp4", "clip2.mp4"}));
    auto base = dl / ("dots-" + std::to_string(n++));
    auto folder = base / "chosen";
    stdfs::create_directories(folder);
    auto a = playlist_args(page, folder, "dots-" + std::to_string(n));
    auto f = run(a);
    ASSERT_EQ(f["status"], "done") << f.dump();
    EXPECT_EQ(f["file_count"], 2);
    auto inside = entries(folder);
    EXPECT_EQ(inside.size(), 3u) << testing::PrintToString(inside);  // one playlist folder, two files
    EXPECT_EQ(entries(base).size(), inside.size() + 1) << testing::PrintToString(entries(base));
  }
}

// yt-dlp reads a yt-dlp.conf from its working folder. The application may have been started from
// any folder; every yt-dlp runs in a folder of the application's own, so such a file is never read.
TEST_F(DownloadFiles, AYtDlpConfInTheStartFolderIsNeverRead) {
  auto start = t.dir / "start";
  auto ran_exec = t.dir / "ran-exec";
  auto ran_print = t.dir / "ran-print";
  test::write_file(start / "yt-dlp.conf", "--exec \"touch " + ran_exec.string() + "\"\n--print-to-file \"%(id)s\" " +
                                              ran_print.string() + "\n");
  test::CurrentFolder in_start(start);
  VideoInfoArgs v;
  v.url = server().url("page.html");
  auto info = get_video_info(t.app, v);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_FALSE(stdfs::exists(ran_print));
  auto folder = dl / "out";
  stdfs::create_directories(folder);
  auto a = args("clip.mp4", folder, "conf");
  a.format_id = "best";
  auto f = run(a);
  ASSERT_EQ(f["status"], "done") << f.dump();
  EXPECT_FALSE(stdfs::exists(ran_exec));
  EXPECT_FALSE(stdfs::exists(ran_print));
}

// Each download writes a file of its own: a video and then its audio into one folder, and the same
// video in another quality, keep both files; "done" names the new one.
TEST_F(DownloadFiles, AnotherFormatOfASavedVideoIsAFileOfItsOwn) {
  auto folder = dl / "out";
  stdfs::create_directories(folder);
  auto video = args("page.html", folder, "video");
  video.format_id = "best";
  ASSERT_EQ(run(video)["status"], "done");
  auto audio = args("page.html", folder, "audio");
  audio.format_id = "bestaudio/best";
  audio.is_audio_only = true;
  auto mp3 = run(audio);
  ASSERT_EQ(mp3["status"], "done") << mp3.dump();
  EXPECT_EQ(mp3["file_path"], (folder / "Тестовое видео.mp3").string());
  auto low = args("hls/master.m3u8", folder, "low");
  low.format_id = video_selector(240);
  ASSERT_EQ(run(low)["status"], "done");
  auto high = args("hls/master.m3u8", folder, "high");
  high.format_id = video_selector(360);
  auto second = run(high);
  ASSERT_EQ(second["status"], "done") << second.dump();
  EXPECT_EQ(second["file_path"], (folder / "master (2).mp4").string());
  EXPECT_EQ(names(folder),
            (std::vector<std::string>{"master (2).mp4", "master.mp4", "Тестовое видео.mp3", "Тестовое видео.mp4"}));
  EXPECT_TRUE(has_video_and_audio(folder / "Тестовое видео.mp4"));
  EXPECT_EQ(test::probe_streams(folder / "Тестовое видео.mp3").at(0)["codec_name"], "mp3");
  EXPECT_EQ(test::probe_streams(folder / "master.mp4").at(0)["width"], 426);
  EXPECT_EQ(test::probe_streams(folder / "master (2).mp4").at(0)["width"], 640);
}

// Two different videos with one title: the second never takes the first's file, finished or paused.
TEST_F(DownloadFiles, TwoVideosOfOneTitleAreTwoFiles) {
  test::write_file(www / "short.html", video_page("Одно название", "clip.mp4"));
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "the first is paused" : "the first is finished");
    std::string gate = paused ? "long-paused" : "long-finished";
    test::write_file(www / (gate + ".html"), video_page("Одно название", "gate/" + gate + "/big.mp4"));
    auto folder = dl / gate;
    stdfs::create_directories(folder);
    auto first = args(gate + ".html", folder, gate);
    first.format_id = "best";
    auto second = args("short.html", folder, gate + "-second");
    second.format_id = "best";
    auto first_file = folder / (paused ? "Одно название (2).mp4" : "Одно название.mp4");
    auto second_file = folder / (paused ? "Одно название.mp4" : "Одно название (2).mp4");
    std::string first_bytes;
    if (paused) {
      start_and_pause(first);
    } else {
      server().open_gate(gate);
      ASSERT_EQ(run(first)["file_path"], first_file.string());
      first_bytes = test::read_file(first_file);
    }
    auto done = run(second);
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["file_path"], second_file.string());
    if (paused) {
      auto second_bytes = test::read_file(second_file);
      server().open_gate(gate);
      ASSERT_TRUE(download_video(t.app, first).ok());
      EXPECT_EQ(wait_status(gate, "done")["file_path"], first_file.string());
      EXPECT_EQ(test::read_file(second_file), second_bytes);
    } else {
      EXPECT_EQ(test::read_file(first_file), first_bytes);
    }
    EXPECT_EQ(names(folder), (std::vector<std::string>{"Одно название (2).mp4", "Одно название.mp4"}));
    // Both are whole, and each is its own video: ten seconds at a high rate against two.
    EXPECT_TRUE(has_video_and_audio(first_file));
    EXPECT_TRUE(has_video_and_audio(second_file));
    EXPECT_GT(stdfs::file_size(first_file), 10 * stdfs::file_size(second_file));
  }
  EXPECT_TRUE(resumable::load(t.app).empty());
}

// One video under two spellings of its link: the second job downloads a file of its own, and
// forgetting the first, or cancelling it after a resume, takes away only the first's partial file.
TEST_F(DownloadFiles, TwoSpellingsOfOneLinkKeepTheirOwnFiles) {
  for (bool forget : {true, false}) {
    std::string gate = forget ? "spelled-forget" : "spelled-cancel";
    SCOPED_TRACE(gate);
    auto folder = dl / gate;
    stdfs::create_directories(folder);
    auto first = args("gate/" + gate + "/big.mp4?share=first", folder, gate);
    first.format_id = "best";
    start_and_pause(first);
    auto second = args("big.mp4?share=second", folder, gate + "-second");
    second.format_id = "best";
    auto done = run(second);
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["file_path"], (folder / "big.mp4").string());
    auto finished = test::read_file(folder / "big.mp4");
    if (forget) {
      resumable::clear_resumable(t.app, gate);
    } else {
      auto before = server().requests().size();
      ASSERT_TRUE(download_video(t.app, first).ok());
      // The resumed run has asked for the rest of its own partial file, which the server holds back.
      ASSERT_TRUE(test::wait_until([&] {
        auto requests = server().requests();
        return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                           [&](const std::string& r) { return r.rfind("GET /gate/" + gate + "/big.mp4?share=first bytes=", 0) == 0; });
      }));
      cancel_download(t.app);
      wait_status(gate, "cancelled");
      EXPECT_TRUE(test::wait_no_processes(folder.string()));
    }
    EXPECT_EQ(names(folder), std::vector<std::string>{"big.mp4"});
    EXPECT_EQ(test::read_file(folder / "big.mp4"), finished);
    EXPECT_TRUE(resumable::load(t.app).empty());
  }
}

// A run cancelled in its only or first video, or one that fails before writing anything, leaves the
// folder as it was before it: its cover, subtitles, partial files and the playlist folder it made
// all go; what stood there before (a folder of the playlist's name among it) stays as it was.
TEST_F(DownloadFiles, ARunThatEndsShortLeavesTheFolderAsItWas) {
  test::write_file(www / "sub.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nПривет\n");
  test::write_file(www / "covered.html",
                   "<!DOCTYPE html><html><head><title>Обложка</title></head><body><video src=\"{{BASE}}/gate/covered/big.mp4\" "
                   "poster=\"{{BASE}}/thumb.jpg\"><track kind=\"subtitles\" src=\"{{BASE}}/sub.vtt\" srclang=\"ru\"></video>"
                   "</body></html>\n");
  test::write_file(www / "list.html", playlist_page("Список", {"gate/list/big.mp4", "clip.mp4"}));
  test::write_file(www / "fresh.html", playlist_page("Новый список", {"gate/fresh/big.mp4", "clip.mp4"}));
  test::write_file(www / "gone.html", video_page("Пропало", "missing.mp4"));
  struct Case {
    const char* page;
    bool playlist;
    bool cancel;
  };
  for (const Case& c : {Case{"covered.html", false, true}, Case{"list.html", true, true}, Case{"fresh.html", true, true},
                        Case{"gone.html", false, false}}) {
    SCOPED_TRACE(c.page);
    auto folder = dl / (std::string(c.page) + "-out");
    test::write_file(folder / "keep.txt", "mine");
    test::write_file(folder / "Список" / "mine.mp4", "mine");
    test::write_file(folder / "Обложка (1).jpg", "mine");
    auto before = listing(folder);
    auto a = c.playlist ? playlist_args(c.page, folder, c.page) : args(c.page, folder, c.page);
    a.format_id = "best";
    a.subtitles_langs = "ru";
    if (c.cancel) {
      ASSERT_TRUE(download_video(t.app, a).ok());
      wait_status(c.page, "downloading");
      cancel_download(t.app);
      wait_status(c.page, "cancelled");
    } else {
      auto f = run(a);
      EXPECT_EQ(f["status"].get<std::string>().rfind("error: ", 0), 0u) << f.dump();
    }
    EXPECT_TRUE(test::wait_no_processes(folder.string()));
    t.app.runtime().wait_idle();
    EXPECT_EQ(listing(folder), before);
    EXPECT_TRUE(resumable::load(t.app).empty());
  }
}

// A playlist that fails on a later entry keeps the entries it finished, under the playlist's name:
// they are whole files of the user's, and the job that could delete them is forgotten.
TEST_F(DownloadFiles, AFailedPlaylistKeepsTheEntriesItFinished) {
  test::write_file(www / "broken.html", playlist_page("Неполный", {"clip.mp4", "missing.mp4"}));
  auto folder = dl / "broken-out";
  stdfs::create_directories(folder);
  auto f = run(playlist_args("broken.html", folder, "broken"));
  EXPECT_EQ(f["status"].get<std::string>().rfind("error: ", 0), 0u) << f.dump();
  EXPECT_TRUE(test::wait_no_processes(folder.string()));
  auto kept = entries(folder);
  std::vector<stdfs::path> files;
  for (auto& p : kept)
    if (stdfs::is_regular_file(p)) files.push_back(p);
  ASSERT_EQ(files.size(), 1u) << testing::PrintToString(kept);
  EXPECT_EQ(files[0].parent_path(), folder / "Неполный");
  EXPECT_EQ(test::probe_streams(files[0]).size(), 2u) << files[0];
  EXPECT_TRUE(resumable::load(t.app).empty());
}

// A playlist paused on its second entry and resumed while its page is gone fails before yt-dlp
// names any file: the entry finished before the pause stays whole, and the second entry's partial
// file with it, so that the same link, once its page is back, continues them.
TEST_F(DownloadFiles, AResumedPlaylistThatFailsAtOnceKeepsItsFilesForTheSameLinkAgain) {
  test::write_file(www / "offline.html", playlist_page("Без сети", {"clip.mp4", "gate/offline/big.mp4"}));
  auto folder = dl / "offline-out";
  stdfs::create_directories(folder);
  auto a = playlist_args("offline.html", folder, "offline");
  ASSERT_TRUE(download_video(t.app, a).ok());
  ASSERT_TRUE(test::wait_until([&] { return asked("GET /gate/offline/big.mp4"); }, 60s))
      << "the second entry was never asked for";
  ASSERT_TRUE(writing(folder)) << testing::PrintToString(entries(folder));
  pause_download(t.app);
  ASSERT_EQ(wait_status(*a.job_id, "paused")["status"], "paused");

  stdfs::rename(www / "offline.html", www / "away.html");
  ASSERT_TRUE(download_video(t.app, a).ok());
  auto failed = [&](const test::Event& e) {
    return e.payload.value("job_id", "") == *a.job_id && e.payload.value("status", "").rfind("error: ", 0) == 0;
  };
  ASSERT_TRUE(t.events->wait_for(failed, 120s)) << "the resumed run did not fail";
  EXPECT_TRUE(test::wait_no_processes(folder.string()));
  t.app.runtime().wait_idle();
  auto job = resumable::find_job(t.app, *a.job_id);
  ASSERT_TRUE(job) << "the job of the files left to continue was forgotten";
  auto own = folder / ("Без сети." + job->file_tag);
  std::vector<stdfs::path> whole;
  for (auto& p : entries(own))
    if (p.extension() == ".mp4") whole.push_back(p);
  ASSERT_EQ(whole.size(), 1u) << testing::PrintToString(entries(folder));
  EXPECT_TRUE(has_video_and_audio(whole[0])) << whole[0];

  stdfs::rename(www / "away.html", www / "offline.html");
  server().open_gate("offline");
  auto asked_before = server().requests().size();
  auto again = playlist_args("offline.html", folder, "offline-again");
  auto f = run(again);
  ASSERT_EQ(f["status"], "done") << f.dump();
  EXPECT_EQ(f["file_count"], 2);
  auto kept = names(folder);
  ASSERT_EQ(kept.size(), 3u) << testing::PrintToString(kept);
  EXPECT_EQ(kept[0], "Без сети");
  for (auto i : {1, 2}) EXPECT_TRUE(has_video_and_audio(folder / kept[static_cast<std::size_t>(i)])) << kept[i];
  EXPECT_FALSE(asked("GET /gate/offline/big.mp4 -", asked_before)) << "the second entry started again from its start";
  EXPECT_TRUE(resumable::load(t.app).empty());
}

// A whole video is never lost to a cover that cannot be added: a WebM holds none, and a cover that
// is no image fails ffmpeg. The file ends under its final name, "done", and the failed step is
// logged; the cover file yt-dlp left behind goes.
TEST_F(DownloadFiles, AWholeFileStaysWhenItsCoverCannotBeAdded) {
  test::write_file(www / "broken.jpg", "no image at all\n");
  auto broken = video_page("Битая обложка", "clip.mp4");
  broken.replace(broken.find("thumb.jpg"), 9, "broken.jpg");
  test::write_file(www / "broken.html", broken);
  test::write_file(www / "webm.html", video_page("Вебм", "clip.webm"));
  struct Case {
    const char* page;
    bool audio;
    const char* file;
  };
  for (const Case& c : {Case{"webm.html", false, "Вебм.webm"}, Case{"broken.html", false, "Битая обложка.mp4"},
                        Case{"broken.html", true, "Битая обложка.mp3"}}) {
    SCOPED_TRACE(c.file);
    test::LogRecorder logs;
    auto folder = dl / (std::string(c.file) + "-out");
    stdfs::create_directories(folder);
    auto a = args(c.page, folder, c.file);
    a.format_id = "best";
    a.is_audio_only = c.audio;
    auto f = run(a);
    ASSERT_EQ(f["status"], "done") << f.dump();
    EXPECT_EQ(f["file_path"], (folder / c.file).string());
    EXPECT_EQ(f["file_count"], 1);
    EXPECT_EQ(names(folder), std::vector<std::string>{c.file});
    auto streams = test::probe_streams(folder / c.file);
    ASSERT_GE(streams.size(), c.audio ? 1u : 2u) << streams.dump();
    EXPECT_EQ(streams[0]["codec_type"], c.audio ? "audio" : "video");
    EXPECT_EQ(logs.matching("не всё удалось добавить").size(), 1u);
    EXPECT_TRUE(resumable::load(t.app).empty());
  }
}

// No step rewrites the only copy of the file in place: a run ended while ffmpeg adds the cover (held
// there by a wrapper until the run is gone) leaves the downloaded file as it was before the step,
// and the next run adds the cover to it without downloading it again. Once by «Пауза» and
// «Продолжить», once by yt-dlp killed outright and the same link again.
TEST_F(DownloadFiles, ARunEndedWhileTheCoverIsAddedLeavesAWholeFile) {
  auto tools = t.dir / "cover-ffmpeg";
  stdfs::create_directories(tools);
  auto held = t.dir / "cover-held";
  // The first cover step of each case (the one that marks `held`) waits until it is killed.
  auto ffmpeg = test::write_file(tools / "ffmpeg", "#!/bin/sh\n"
                                                   "case \" $* \" in *attached_pic*)\n"
                                                   "  if mkdir '" + held.string() + "' 2>/dev/null; then\n"
                                                   "    while :; do sleep 0.05; done\n"
                                                   "  fi;;\n"
                                                   "esac\n"
                                                   "exec '" + test::system_ffmpeg().string() + "' \"$@\"\n");
  stdfs::permissions(ffmpeg, stdfs::perms::owner_all);
  stdfs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
  test::use_tools(t.app, test::real_yt_dlp(), ffmpeg);
  test::write_file(www / "cover.html", video_page("Обложка", "big.mp4"));
  // Requests for the media between two points of the server's log.
  auto media_asked = [&](std::size_t from, std::size_t to = SIZE_MAX) {
    auto all = server().requests();
    return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                         all.begin() + static_cast<std::ptrdiff_t>(std::min(to, all.size())),
                         [](const std::string& r) { return r.rfind("GET /big.mp4", 0) == 0; });
  };
  for (bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "paused" : "killed");
    stdfs::remove_all(held);
    auto folder = dl / (pause ? "paused" : "killed");
    stdfs::create_directories(folder);
    auto a = args("cover.html", folder, pause ? "cover-paused" : "cover-killed");
    a.format_id = "best";
    auto first_asked = server().requests().size();
    ASSERT_TRUE(download_video(t.app, a).ok());
    ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(held); }, 120s)) << "the cover step never ran";
    auto tag = resumable::find_job(t.app, *a.job_id)->file_tag;
    auto file = folder / ("Обложка." + tag + ".mp4");
    ASSERT_TRUE(stdfs::is_regular_file(file)) << testing::PrintToString(names(folder));
    if (pause) {
      pause_download(t.app);
      ASSERT_EQ(wait_status(*a.job_id, "paused")["status"], "paused");
    } else {
      auto pid = (*t.app.download_state().active_download.lock())->pid;
      ASSERT_NE(pid, 0u);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ASSERT_TRUE(test::wait_final(*t.events, *a.job_id, 120s));
    }
    EXPECT_TRUE(test::wait_no_processes(folder.string()));
    t.app.runtime().wait_idle();
    ASSERT_TRUE(stdfs::is_regular_file(file)) << testing::PrintToString(names(folder));
    EXPECT_EQ(test::decode_errors(file), "");
    EXPECT_EQ(test::probe_streams(file).size(), 2u) << "the cover was added to the file itself";

    auto asked_before = server().requests().size();
    auto again = pause ? a : args("cover.html", folder, "cover-again");
    again.format_id = "best";
    ASSERT_TRUE(download_video(t.app, again).ok());
    auto done = wait_status(*again.job_id, "done");
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_TRUE(test::wait_no_processes(folder.string()));
    t.app.runtime().wait_idle();
    auto whole = folder / "Обложка.mp4";
    EXPECT_EQ(done["file_path"], whole.string());
    EXPECT_EQ(names(folder), std::vector<std::string>{"Обложка.mp4"});
    EXPECT_EQ(test::decode_errors(whole), "");
    auto streams = test::probe_streams(whole);
    ASSERT_EQ(streams.size(), 3u) << streams.dump();
    EXPECT_EQ(streams[2]["codec_name"], "mjpeg");
    // The page's look at the media is asked again; the media itself is not.
    EXPECT_EQ(media_asked(asked_before), media_asked(first_asked, asked_before) - 1)
        << testing::PrintToString(server().requests());
    EXPECT_TRUE(resumable::load(t.app).empty());
  }
}

// The network fails half way and stays away past yt-dlp's retries: the run ends in an error and
// leaves its partial file, and the same link again (a new download, not a resume) continues it:
// the server is asked for the rest only.
TEST_F(DownloadFiles, ARunCutByTheNetworkIsContinuedByTheSameLink) {
  test::write_file(www / "cut.html", video_page("Обрыв", "cut/net/big.mp4"));
  auto folder = dl / "cut-out";
  stdfs::create_directories(folder);
  auto a = args("cut.html", folder, "cut");
  a.format_id = "best";
  auto f = run(a);
  ASSERT_EQ(f["status"].get<std::string>().rfind("error: ", 0), 0u) << f.dump();
  EXPECT_TRUE(test::wait_no_processes(folder.string()));
  t.app.runtime().wait_idle();
  auto job = resumable::find_job(t.app, "cut");
  ASSERT_TRUE(job) << "the job of the partial file was forgotten";
  auto part = folder / ("Обрыв." + job->file_tag + ".mp4.part");
  ASSERT_TRUE(stdfs::exists(part)) << testing::PrintToString(names(folder));
  auto half = stdfs::file_size(part);
  EXPECT_EQ(half, stdfs::file_size(www / "big.mp4") / 2);

  server().open_gate("net");
  auto asked_before = server().requests().size();
  auto again = args("cut.html", folder, "cut-again");
  again.format_id = "best";
  auto done = run(again);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["file_path"], (folder / "Обрыв.mp4").string());
  EXPECT_EQ(names(folder), std::vector<std::string>{"Обрыв.mp4"});
  EXPECT_TRUE(has_video_and_audio(folder / "Обрыв.mp4"));
  EXPECT_TRUE(asked("GET /cut/net/big.mp4 bytes=" + std::to_string(half) + "-", asked_before))
      << testing::PrintToString(server().requests());
  EXPECT_TRUE(resumable::load(t.app).empty());
}

// «Отменить» in a playlist's second video: the first, finished, stays under its final name in the
// playlist's folder; only the second's partial file goes.
TEST_F(DownloadFiles, ACancelledPlaylistKeepsTheVideosItFinished) {
  test::write_file(www / "pair.html", playlist_page("Пара", {"clip.mp4", "gate/pair/big.mp4"}));
  auto folder = dl / "pair-out";
  stdfs::create_directories(folder);
  auto a = playlist_args("pair.html", folder, "pair");
  ASSERT_TRUE(download_video(t.app, a).ok());
  ASSERT_TRUE(test::wait_until([&] { return asked("GET /gate/pair/big.mp4"); }, 60s));
  ASSERT_TRUE(writing(folder)) << testing::PrintToString(entries(folder));
  cancel_download(t.app);
  ASSERT_EQ(wait_status("pair", "cancelled")["status"], "cancelled");
  EXPECT_TRUE(test::wait_no_processes(folder.string()));
  t.app.runtime().wait_idle();
  auto kept = names(folder);
  ASSERT_EQ(kept.size(), 2u) << testing::PrintToString(kept);
  EXPECT_EQ(kept[0], "Пара");
  EXPECT_EQ(kept[1].rfind("Пара/001 - ", 0), 0u) << kept[1];
  EXPECT_TRUE(has_video_and_audio(folder / kept[1]));
  EXPECT_TRUE(resumable::load(t.app).empty());
}

// A paused playlist started afresh with the same link (instead of «Продолжить»): the finished
// entry is never deleted, and the second entry's partial file is continued.
TEST_F(DownloadFiles, APausedPlaylistStartedAfreshContinuesItsFiles) {
  test::write_file(www / "afresh.html", playlist_page("Заново", {"clip.mp4", "gate/afresh/big.mp4"}));
  auto folder = dl / "afresh-out";
  stdfs::create_directories(folder);
  auto a = playlist_args("afresh.html", folder, "paused");
  ASSERT_TRUE(download_video(t.app, a).ok());
  ASSERT_TRUE(test::wait_until([&] { return asked("GET /gate/afresh/big.mp4"); }, 60s));
  ASSERT_TRUE(writing(folder)) << testing::PrintToString(entries(folder));
  pause_download(t.app);
  ASSERT_EQ(wait_status("paused", "paused")["status"], "paused");
  EXPECT_TRUE(test::wait_no_processes(folder.string()));
  std::uintmax_t partial = 0;
  for (auto& p : entries(folder))
    if (p.extension() == ".part") partial = stdfs::file_size(p);
  ASSERT_GT(partial, 0u);

  server().open_gate("afresh");
  auto asked_before = server().requests().size();
  auto f = run(playlist_args("afresh.html", folder, "afresh"));
  ASSERT_EQ(f["status"], "done") << f.dump();
  EXPECT_EQ(f["file_count"], 2);
  auto kept = names(folder);
  ASSERT_EQ(kept.size(), 3u) << testing::PrintToString(kept);
  EXPECT_EQ(kept[0], "Заново");
  for (auto i : {1, 2}) EXPECT_TRUE(has_video_and_audio(folder / kept[static_cast<std::size_t>(i)])) << kept[i];
  EXPECT_TRUE(asked("GET /gate/afresh/big.mp4 bytes=" + std::to_string(partial) + "-", asked_before))
      << testing::PrintToString(server().requests());
  EXPECT_TRUE(resumable::load(t.app).empty());
}

// A finished playlist, then a later job in the same folder for the same playlist plus one more
// entry, cancelled while it downloads the new entry: the earlier job's files stay as they were, the
// entries the later run finished stay beside them under the next free name, and only the new
// entry's partial file goes.
TEST_F(DownloadFiles, ACancelKeepsTheFilesOfAnEarlierJob) {
  test::write_file(www / "two.html", playlist_page("Плейлист", {"clip.mp4", "clip2.mp4"}));
  test::write_file(www / "three.html", playlist_page("Плейлист", {"clip.mp4", "clip2.mp4", "gate/later/big.mp4"}));
  auto folder = dl / "out";
  stdfs::create_directories(folder);
  auto first = playlist_args("two.html", folder, "first");
  ASSERT_EQ(run(first)["status"], "done");
  auto finished = entries(folder);
  ASSERT_EQ(finished.size(), 3u);

  auto later = playlist_args("three.html", folder, "later");
  ASSERT_TRUE(download_video(t.app, later).ok());
  // The server has sent the new entry's first half and holds the rest: the download is under way.
  auto asked = [&] {
    auto requests = server().requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const std::string& r) { return r.rfind("GET /gate/later/big.mp4", 0) == 0; });
  };
  ASSERT_TRUE(test::wait_until(asked, 60s)) << "the third entry was never asked for";
  auto writing = [&] {
    auto all = entries(folder);
    return std::any_of(all.begin(), all.end(), [](const stdfs::path& p) { return p.extension() == ".part"; });
  };
  ASSERT_TRUE(test::wait_until(writing, 60s)) << testing::PrintToString(entries(folder));
  cancel_download(t.app);
  auto f = test::wait_final(*t.events, "later");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["status"], "cancelled");
  EXPECT_TRUE(test::wait_no_processes(folder.string()));
  t.app.runtime().wait_idle();
  auto after = entries(folder);
  auto second = folder / "Плейлист (2)";
  std::vector<stdfs::path> want = finished;
  for (auto& p : finished) want.push_back(p == folder / "Плейлист" ? second : second / p.filename());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(after, want);
  for (auto& file : after)
    if (stdfs::is_regular_file(file)) {
      EXPECT_EQ(test::probe_streams(file).size(), 2u) << file;
    }
  EXPECT_TRUE(resumable::load(t.app).empty());
}

}  // namespace
}  // namespace kx::downloader
