// The output lines read back and the fold that turns them into download-progress.
#include "downloader/progress.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/text.h"
#include "support/test_app.h"

namespace kx::downloader {
namespace {

struct Recorder final : FoldSink {
  std::vector<std::string> destinations;
  std::vector<DownloadProgress> events;
  void record_destination(const std::string& p) override { destinations.push_back(p); }
  void emit(const DownloadProgress& p) override { events.push_back(p); }
};

// The run's marker; a line of the run's own templates begins with it.
const std::string kMark = "[kx0123456789abcdef]";
std::string own(const std::string& rest) { return kMark + rest; }
std::string progress_line(const std::string& object) { return own("[ITEM]/[PROGRESS]" + object); }

TEST(DownloadProgress, KeysInOrderAndAbsentOptionalsLeftOut) {
  DownloadProgress p;
  p.percent = 25;
  p.status = "downloading";
  EXPECT_EQ(p.to_json().dump(), R"({"percent":25.0,"speed":"","eta":"","downloaded":"","total":"","status":"downloading"})");
  p.job_id = "j";
  p.file_path = "/x";
  p.playlist_index = 3;
  p.playlist_total = 10;
  p.file_count = 1;
  EXPECT_EQ(p.to_json().dump(),
            R"({"job_id":"j","percent":25.0,"speed":"","eta":"","downloaded":"","total":"","status":"downloading",)"
            R"("file_path":"/x","playlist_index":3,"playlist_total":10,"file_count":1})");
}

TEST(ProgressObject, ValuesAndTypes) {
  auto v = parse_progress_object(
      R"({"downloaded_bytes": 500, "total_bytes": 1000, "eta": 59, "speed": 1536.0, "percent": 12, "x": [1, {"y": null}], "filename": "a\u00e9\ud83d\ude00.mp4"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->downloaded_bytes, 500u);
  EXPECT_EQ(v->total_bytes, 1000u);
  EXPECT_EQ(v->eta, 59u);
  EXPECT_EQ(v->speed, 1536.0);
  EXPECT_EQ(v->percent, 12.0);
  EXPECT_EQ(v->filename, "a\u00e9\U0001F600.mp4");
  // Fractions, negatives, strings and null are not non-negative integers.
  v = parse_progress_object(R"({"downloaded_bytes": 5.0, "total_bytes": -1, "total_bytes_estimate": "9", "eta": 12.5, "speed": null})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->downloaded_bytes || v->total_bytes || v->total_bytes_estimate || v->eta || v->speed);
  // The last of a key given twice counts; escaped keys are keys.
  v = parse_progress_object(R"({"eta": 1, "eta": "x", "\u0065ta": 7, "total_bytes": 1, "total_bytes": 2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->eta, 7u);
  EXPECT_EQ(v->total_bytes, 2u);
  // Also when the last is an array or an object.
  v = parse_progress_object(R"({"eta": 1, "eta": [2], "filename": "a", "filename": {}, "speed": 5, "speed": {}})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->eta || v->filename || v->speed);
  // "-0" is no count; as a number it keeps its sign.
  v = parse_progress_object(R"({"downloaded_bytes": -0, "percent": -0, "speed": 0})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->downloaded_bytes);
  ASSERT_TRUE(v->percent && v->speed);
  EXPECT_TRUE(std::signbit(*v->percent));
  EXPECT_FALSE(std::signbit(*v->speed));
  // Larger than 64 bits: a float.
  v = parse_progress_object(R"({"downloaded_bytes": 18446744073709551616, "percent": 1e-400})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->downloaded_bytes);
  EXPECT_EQ(v->percent, 0.0);
}

TEST(ProgressObject, NotJsonIsRefused) {
  for (auto t : {"{", "{\"a\":}", "{\"a\":1,}", "{\"a\":1} x", "{\"a\":01}", "{\"a\":1.}", "{\"a\":tru}", "{'a':1}",
                 "{\"a\":\"\x01\"}", "{\"a\":\"\\x\"}", "{\"a\":\"\\ud800\"}", "{\"a\":1e400}", "[1]", "{\"a\":[1,]}",
                 "{\"a\":-}", "{\"a\":+1}"})
    EXPECT_FALSE(parse_progress_object(t)) << t;
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(parse_progress_object("{\"a\":" + deep + "}"));
  // Nesting up to 128 levels, the object itself included, is read.
  auto nested = [](int arrays) { return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; };
  EXPECT_TRUE(parse_progress_object(nested(127)));
  EXPECT_FALSE(parse_progress_object(nested(128)));
  EXPECT_TRUE(parse_progress_object(" {} "));
}

TEST(Labels, EtaSpeedQuotes) {
  EXPECT_EQ(eta_label(59), "00:59");
  EXPECT_EQ(eta_label(3599), "59:59");
  EXPECT_EQ(eta_label(3600), "01:00:00");
  EXPECT_EQ(eta_label(3661), "01:01:01");
  EXPECT_EQ(eta_label(360000), "100:00:00");
  EXPECT_EQ(speed_label(1536.0), "1.5 KiB/s");
  EXPECT_EQ(speed_label(0), "");
  EXPECT_EQ(speed_label(-5), "");
  EXPECT_EQ(speed_label(1e30), "17179869184.00 GiB/s");
  EXPECT_EQ(trim_quotes("\"\"a\"b\"\""), "a\"b");
  EXPECT_EQ(text::trim_view("\u00A0 x y \u3000\t"), "x y");
  EXPECT_EQ(decode_line("a\xffz\r\n\r"), "a\uFFFDz");
}

TEST(Fold, TwoStreamsMergeAndDone) {
  AttemptFold f("j", false, "bv+ba", kMark);
  Recorder r;
  EXPECT_EQ(f.expected_streams, 2u);
  f.on_stdout("[download] Destination: /o/v.f1.mp4", r);
  f.on_stdout(progress_line(R"({"downloaded_bytes":500,"total_bytes":1000})"), r);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].percent, 25);
  EXPECT_EQ(r.events[0].downloaded, "500 B");
  EXPECT_EQ(r.events[0].total, "1000 B");
  EXPECT_EQ(r.events[0].to_json().dump(),
            R"({"job_id":"j","percent":25.0,"speed":"","eta":"","downloaded":"500 B","total":"1000 B","status":"downloading"})");
  f.on_stdout("[download] Destination: \"/o/v.f2.m4a\"", r);
  EXPECT_EQ(f.completed_streams, 1u);
  f.on_stdout(progress_line(R"({"downloaded_bytes":500,"total_bytes":1000})"), r);
  EXPECT_EQ(r.events.back().percent, 75);
  f.on_stdout("[Merger] Merging formats into \"/o/v.mp4\"", r);
  EXPECT_EQ(r.events.back().status, "merging");
  EXPECT_EQ(r.events.back().percent, 99.5);
  EXPECT_EQ(r.events.back().total, "1000 B");
  f.on_stdout(own("[FINAL_PATH]/o/v.mp4"), r);
  f.on_stdout(own("[FINAL_PATH]/o/v.mp4"), r);
  EXPECT_EQ(f.final_paths, std::vector<std::string>{"/o/v.mp4"});
  EXPECT_EQ(f.file_path, "/o/v.mp4");
  EXPECT_EQ(r.destinations, (std::vector<std::string>{"/o/v.f1.mp4", "/o/v.f2.m4a", "/o/v.mp4"}));
  EXPECT_EQ(f.last_total, "1000 B");
}

TEST(Fold, AnEmptyMergedNameIsNoFile) {
  AttemptFold f("j", false, "bv+ba", kMark);
  Recorder r;
  f.on_stdout("[Merger] Merging formats into \"\"", r);
  EXPECT_TRUE(r.destinations.empty());
  EXPECT_FALSE(f.file_path);
  ASSERT_EQ(r.events.size(), 1u);  // still a merger line
  EXPECT_EQ(r.events[0].status, "merging");
}

TEST(Fold, AudioOnlyExtractAudioCountsAStreamAndMerges) {
  AttemptFold f("j", true, "bv+ba", kMark);
  Recorder r;
  EXPECT_EQ(f.expected_streams, 1u);
  f.on_stdout("[download] Destination: /o/a.webm", r);
  f.on_stdout("[ExtractAudio] Destination: /o/a.mp3", r);
  EXPECT_EQ(f.completed_streams, 1u);
  EXPECT_EQ(f.expected_streams, 2u);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].status, "merging");
  EXPECT_EQ(f.file_path, "/o/a.mp3");
  // The same destination again counts nothing.
  f.on_stdout("[ExtractAudio] Destination: /o/a.mp3", r);
  EXPECT_EQ(f.completed_streams, 1u);
}

TEST(Fold, ProgressValuesTotalsAndPercent) {
  Recorder r;
  AttemptFold f("j", false, "best", kMark);
  f.on_stdout(progress_line(R"({"downloaded_bytes":500,"total_bytes":null,"total_bytes_estimate":1000})"), r);
  EXPECT_EQ(r.events.back().percent, 50);
  EXPECT_EQ(r.events.back().total, "1000 B");
  f.on_stdout(progress_line(R"({"downloaded_bytes":500,"percent":12.5})"), r);
  EXPECT_EQ(r.events.back().percent, 12.5);
  EXPECT_EQ(r.events.back().total, "");
  EXPECT_EQ(f.last_total, "1000 B");  // only a non-empty total is remembered
  f.on_stdout(progress_line(R"({"downloaded_bytes":500})"), r);
  EXPECT_EQ(r.events.back().percent, 0);
  f.on_stdout(progress_line(R"({"downloaded_bytes":0,"total_bytes":0,"percent":200})"), r);
  EXPECT_EQ(r.events.back().percent, 99.5);  // at most 99.5 while running
  EXPECT_EQ(r.events.back().total, "0 B");
  f.on_stdout(progress_line(R"({"percent":-3,"speed":1536.0,"eta":3600})"), r);
  EXPECT_EQ(r.events.back().percent, 0);
  EXPECT_EQ(r.events.back().speed, "1.5 KiB/s");
  EXPECT_EQ(r.events.back().eta, "01:00:00");
  for (auto speed : {"0", "-1", "null", "\"5\""}) {
    f.on_stdout(progress_line(std::string(R"({"speed":)") + speed + "}"), r);
    EXPECT_EQ(r.events.back().speed, "") << speed;
  }
  f.on_stdout(progress_line(R"({"eta":12.5})"), r);
  EXPECT_EQ(r.events.back().eta, "");
  // White space around the object; the object runs to the end of the line.
  f.on_stdout(progress_line(R"( {"percent":40}  )"), r);
  EXPECT_EQ(r.events.back().percent, 40);
  const auto events = r.events.size();
  f.on_stdout(progress_line(R"({"percent":40} [PROGRESS]{"percent":90})"), r);
  EXPECT_EQ(r.events.size(), events);
}

TEST(Fold, BrokenProgressLinesAreDroppedOrFallThrough) {
  Recorder r;
  AttemptFold f("j", false, "best", kMark);
  f.on_stdout(progress_line("{\"percent\": 5"), r);
  f.on_stdout(progress_line("not json"), r);
  f.on_stdout(progress_line(""), r);
  EXPECT_TRUE(r.events.empty());
  // yt-dlp's own line is never read as progress; a merger line emits "merging".
  f.on_stdout("[Merger] x [PROGRESS]{\"percent\":1}", r);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].status, "merging");
  // A progress object that names the merger is progress.
  f.on_stdout(progress_line(R"({"percent":1,"filename":"[Merger] [ExtractAudio]"})"), r);
  EXPECT_EQ(r.events.back().status, "downloading");
  EXPECT_EQ(r.events.size(), 2u);
}

TEST(Fold, PlaylistPosition) {
  Recorder r;
  AttemptFold f("j", false, "best", kMark);
  f.on_stdout("[download] Downloading item 3 of 10", r);
  f.on_stdout("[download] Destination: /o/3.mp4", r);
  f.on_stdout(progress_line(R"({"percent":50})"), r);
  EXPECT_EQ(r.events.back().percent, 25);
  EXPECT_EQ(r.events.back().playlist_index, 3u);
  EXPECT_EQ(r.events.back().playlist_total, 10u);
  // The same line again resets nothing.
  f.on_stdout("[download] Destination: /o/3.m4a", r);
  EXPECT_EQ(f.completed_streams, 1u);
  f.on_stdout("[download] Downloading item 3 of 10", r);
  EXPECT_EQ(f.completed_streams, 1u);
  EXPECT_EQ(f.expected_streams, 2u);
  // Another position resets the stream counting.
  f.on_stdout("[download] Downloading video +4 of 10 extra words", r);
  EXPECT_EQ(f.completed_streams, 0u);
  EXPECT_EQ(f.expected_streams, 1u);
  EXPECT_FALSE(f.current_destination);
  EXPECT_EQ(f.playlist, (std::pair<std::uint32_t, std::uint32_t>{4, 10}));
  f.on_stdout("merging [Merger]", r);
  EXPECT_EQ(r.events.back().percent, (300 + 99.5) / 10);
  // Malformed positions change nothing.
  for (auto l : {"Downloading item 5 of 0", "Downloading item 5 from 9", "Downloading item x of 9",
                 "Downloading item 5 of", "Downloading item -5 of 9", "Downloading item 4294967296 of 9"}) {
    f.on_stdout(l, r);
    EXPECT_EQ(f.playlist->first, 4u) << l;
  }
  // The first marker found decides: "video" is looked for first.
  f.on_stdout("Downloading item 7 of 9 ... Downloading video 8 of 9", r);
  EXPECT_EQ(f.playlist->first, 8u);
  // N of 0 would divide by zero; N = 0 counts as the first entry.
  f.on_stdout("Downloading video 0 of 2", r);
  f.on_stdout(progress_line(R"({"percent":50})"), r);
  EXPECT_EQ(r.events.back().percent, 25);
}

// The line printed before each video's download and every progress line begin with the item
// ("N/M", empty for a single video); the first also names the formats chosen.
TEST(OutputLine, ItemAndFormatMarkers) {
  using Position = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Row {
    const char* line;
    Position playlist;
    std::optional<std::uint32_t> streams;
  };
  const Row rows[] = {
      {"[ITEM]2/3[PROGRESS]{}", std::pair{2u, 3u}, std::nullopt},
      {"[ITEM]/[PROGRESS]{}", std::nullopt, std::nullopt},
      {"[ITEM]1/2[FORMAT]v360+audio-English", std::pair{1u, 2u}, 2u},
      {"[ITEM]/[FORMAT]mp4", std::nullopt, 1u},
      {"[ITEM]/[FORMAT]137+140+sub", std::nullopt, 3u},
      {"[ITEM]/[FORMAT]", std::nullopt, std::nullopt},
      {"[ITEM]4/[PROGRESS]{}", std::nullopt, std::nullopt},  // the count unknown
      {"[ITEM]4/0[PROGRESS]{}", std::nullopt, std::nullopt},
      {"[ITEM]x/2[FORMAT]a", std::nullopt, 1u},
      // A file name of the progress object is no position, neither ours nor yt-dlp's line.
      {"[ITEM]/[PROGRESS]{\"filename\":\"Downloading item 5 of 9 [ITEM]5/9\"}", std::nullopt, std::nullopt},
      // Only right after the marker.
      {"x [ITEM]2/3[FORMAT]a+b", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    auto parsed = parse_output_line(own(row.line), kMark);
    EXPECT_EQ(parsed.playlist, row.playlist) << row.line;
    EXPECT_EQ(parsed.streams, row.streams) << row.line;
    // Without the run's marker it is no line of ours.
    parsed = parse_output_line(row.line, kMark);
    EXPECT_FALSE(parsed.streams || parsed.progress) << row.line;
  }
  EXPECT_TRUE(parse_output_line(own("[ITEM]2/3[PROGRESS]{\"percent\":5}"), kMark).progress);
}

// A selector with "+" whose video has one file only: the percentage runs over that one stream.
TEST(Fold, TheFormatsChosenSetTheStreamsCounted) {
  AttemptFold f("j", false, "bestvideo[height<=480]+bestaudio/best[height<=?480]", kMark);
  Recorder r;
  EXPECT_EQ(f.expected_streams, 2u);
  f.on_stdout(own("[ITEM]/[FORMAT]mp4"), r);
  EXPECT_EQ(f.expected_streams, 1u);
  f.on_stdout(progress_line(R"({"status":"downloading","downloaded_bytes":50,"total_bytes":100,"filename":"/o/v.mp4"})"), r);
  EXPECT_EQ(r.events.back().percent, 50);
  f.on_stdout(progress_line(R"({"status":"finished","downloaded_bytes":100,"total_bytes":100,"filename":"/o/v.mp4"})"), r);
  EXPECT_EQ(r.events.back().percent, 99.5);
  // Two streams chosen: each is half.
  AttemptFold two("j", false, "best", kMark);
  two.on_stdout(own("[ITEM]/[FORMAT]v+a"), r);
  two.on_stdout(progress_line(R"({"status":"downloading","downloaded_bytes":100,"total_bytes":100,"filename":"/o/v.fv.mp4"})"), r);
  EXPECT_EQ(r.events.back().percent, 50);
  two.on_stdout(progress_line(R"({"status":"downloading","downloaded_bytes":50,"total_bytes":100,"filename":"/o/v.fa.m4a"})"), r);
  EXPECT_EQ(r.events.back().percent, 75);
}

// A resumed merge: the stream finished before the pause is reported finished with no download;
// it counts as done (never as a file of this run), and the percentage goes on over both.
TEST(Fold, AStreamAlreadyOnDiskCountsAsDone) {
  AttemptFold f("j", false, "best", kMark);
  Recorder r;
  f.on_stdout(own("[ITEM]/[FORMAT]v+a"), r);
  const std::string on_disk = R"({"status":"finished","total_bytes":100,"filename":"/o/x.fv.mp4"})";
  f.on_stdout(progress_line(on_disk), r);
  EXPECT_EQ(r.events.back().percent, 50);
  f.on_stdout(progress_line(on_disk), r);  // told twice, counted once
  f.on_stdout(progress_line(R"({"status":"downloading","downloaded_bytes":40,"total_bytes":100,"filename":"/o/x.fa.m4a"})"), r);
  EXPECT_EQ(r.events.back().percent, 70);
  // The end of the stream being downloaded is not another stream.
  f.on_stdout(progress_line(R"({"status":"finished","downloaded_bytes":100,"total_bytes":100,"filename":"/o/x.fa.m4a"})"), r);
  EXPECT_EQ(f.completed_streams, 1u);
  EXPECT_EQ(r.events.back().percent, 99.5);
  EXPECT_EQ(r.destinations, std::vector<std::string>{"/o/x.fa.m4a"});
}

// Quiet mode hides "Downloading item N of M": the item on each line places the video in the list.
TEST(Fold, PlaylistItemOnEveryLine) {
  AttemptFold f("j", false, "best", kMark);
  Recorder r;
  std::vector<double> percents;
  auto progress = [&](const char* item, const char* file, int done) {
    f.on_stdout(own("[ITEM]") + item + "[PROGRESS]{\"status\":\"downloading\",\"downloaded_bytes\":" +
                    std::to_string(done) + ",\"total_bytes\":100,\"filename\":\"" + file + "\"}",
                r);
    percents.push_back(r.events.back().percent);
    EXPECT_EQ(r.events.back().playlist_total, 2u);
  };
  f.on_stdout(own("[ITEM]1/2[FORMAT]0"), r);
  progress("1/2", "/o/1.mp4", 0);
  EXPECT_EQ(r.events.back().playlist_index, 1u);
  progress("1/2", "/o/1.mp4", 100);
  f.on_stdout(own("[ITEM]2/2[FORMAT]0"), r);
  progress("2/2", "/o/2.mp4", 0);
  EXPECT_EQ(r.events.back().playlist_index, 2u);
  progress("2/2", "/o/2.mp4", 50);
  progress("2/2", "/o/2.mp4", 100);
  EXPECT_EQ(percents, (std::vector<double>{0, 49.75, 50, 75, 99.5}));
}

TEST(Fold, DestinationMarkersAndQuietModeFilename) {
  Recorder r;
  AttemptFold f("j", false, "a+b", kMark);
  // A rest that is empty after trimming (quotes included) gives no path.
  f.on_stdout("[download] Destination:  \"\" ", r);
  EXPECT_FALSE(f.current_destination);
  // An empty rest makes the next marker count.
  f.on_stdout("[ExtractAudio] Destination: /o/x.mp3 [download] Destination: ", r);
  EXPECT_EQ(f.current_destination, "/o/x.mp3 [download] Destination:");
  // Quiet-mode yt-dlp (Debian's 2023.03.04 with --print): the progress "filename" announces streams.
  AttemptFold q("j", false, "a+b", kMark);
  Recorder rq;
  q.on_stdout(progress_line(R"({"status":"downloading","downloaded_bytes":50,"total_bytes":100,"filename":"/o/v.f1.mp4"})"), rq);
  EXPECT_EQ(rq.events.back().percent, 25);
  q.on_stdout(progress_line(R"({"status":"downloading","downloaded_bytes":100,"total_bytes":100,"filename":"/o/v.f1.mp4"})"), rq);
  q.on_stdout(progress_line(R"({"status":"downloading","downloaded_bytes":50,"total_bytes":100,"filename":"/o/v.f2.m4a"})"), rq);
  EXPECT_EQ(rq.events.back().percent, 75);
  EXPECT_EQ(rq.destinations, (std::vector<std::string>{"/o/v.f1.mp4", "/o/v.f2.m4a"}));
  EXPECT_FALSE(rq.events.back().file_path);  // downloading events carry no file path
}

// The printed paths come JSON-quoted, so a line feed, a quote or a backslash in a name survives.
TEST(OutputLine, PrintedPathsAreReadWhole) {
  struct Case {
    std::string line;
    std::optional<std::string> final_path;
    std::optional<std::string> work_path;
  } cases[] = {
      {R"([FINAL_PATH]"/o/two\nlines \"q\"\\/v.mp4")", "/o/two\nlines \"q\"\\/v.mp4", std::nullopt},
      {R"([WORK_PATH]"/o/\u0432\u0438\u0434\u0435\u043e.mp4")", std::nullopt, "/o/видео.mp4"},
      {R"([FINAL_PATH]"")", std::nullopt, std::nullopt},
      {"[FINAL_PATH]/o/bare.mp4", "/o/bare.mp4", std::nullopt},
  };
  for (auto& c : cases) {
    auto out = parse_output_line(own(c.line), kMark);
    EXPECT_EQ(out.final_path, c.final_path) << c.line;
    EXPECT_EQ(out.work_path, c.work_path) << c.line;
  }
}

// A title may hold any of the markers: it reaches the output only inside a line of ours (a file
// name in the progress object or a printed path), and there it is part of the name, nothing more.
TEST(OutputLine, ATitleCannotPassForAMarker) {
  const std::string title = "a [PROGRESS]{} [FINAL_PATH]/x [WORK_PATH]/y [ITEM]5/9[FORMAT]1+2+3 [Merger] [ExtractAudio] "
                            "[download] Destination: /z Downloading item 7 of 9 " + kMark + "[FINAL_PATH]/w";
  const std::string name = "/o/" + title + ".mp4";
  const std::string quoted = json::Json(name).dump();
  struct Row {
    std::string line;
    bool progress;
    std::optional<std::string> final_path;
    std::optional<std::string> work_path;
  };
  const Row rows[] = {
      {progress_line(R"({"status":"downloading","downloaded_bytes":5,"total_bytes":10,"filename":)" + quoted + "}"), true,
       std::nullopt, std::nullopt},
      {own("[FINAL_PATH]" + quoted), false, name, std::nullopt},
      {own("[WORK_PATH]" + quoted), false, std::nullopt, name},
      // Another run's marker, or none: yt-dlp's own line, read for yt-dlp's markers only.
      {"[kxffffffffffffffff][FINAL_PATH]" + quoted, false, std::nullopt, std::nullopt},
      {"[FINAL_PATH]" + quoted, false, std::nullopt, std::nullopt},
      {"[ITEM]/[PROGRESS]{\"percent\":5}", false, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    auto out = parse_output_line(row.line, kMark);
    EXPECT_EQ(out.progress.has_value(), row.progress) << row.line;
    if (out.progress) {
      EXPECT_EQ(out.progress->filename, name);
    }
    EXPECT_EQ(out.final_path, row.final_path) << row.line;
    EXPECT_EQ(out.work_path, row.work_path) << row.line;
    if (row.line.starts_with(kMark)) {
      EXPECT_FALSE(out.destination || out.merged || out.merging || out.playlist || out.streams) << row.line;
    }
  }
}

// A download of that title: every progress line is shown, and one file is reported.
TEST(Fold, ATitleWithMarkersGivesProgressAndOneFile) {
  const std::string name = "/o/[FINAL_PATH] [PROGRESS] [ITEM]1/2 клип.mp4";
  const std::string quoted = json::Json(name).dump();
  AttemptFold f("j", false, "best", kMark);
  Recorder r;
  f.on_stdout(own("[ITEM]/[FORMAT]18"), r);
  for (int done : {25, 50, 100})
    f.on_stdout(progress_line(R"({"status":"downloading","downloaded_bytes":)" + std::to_string(done) +
                              R"(,"total_bytes":100,"filename":)" + quoted + "}"),
                r);
  f.on_stdout(own("[WORK_PATH]" + quoted), r);
  f.on_stdout(own("[FINAL_PATH]" + quoted), r);
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[0].percent, 25);
  EXPECT_EQ(r.events[1].percent, 50);
  EXPECT_EQ(f.final_paths, std::vector<std::string>{name});
  EXPECT_EQ(f.file_path, name);
  EXPECT_FALSE(f.playlist);
}

// Quiet yt-dlp prints nothing while its post-processors run: the line printed before the first of
// them (the merger included) turns the card to "merging" until the end, for every video of a list.
TEST(Fold, PostProcessingIsMergingUntilTheEnd) {
  AttemptFold f("j", false, "best", kMark);
  Recorder r;
  f.on_stdout(own("[ITEM]1/2[FORMAT]v+a"), r);
  f.on_stdout(own(R"([ITEM]1/2[PROGRESS]{"status":"downloading","downloaded_bytes":100,"total_bytes":100,"speed":5000,"eta":1,"filename":"/o/1.fv.mp4"})"), r);
  f.on_stdout(own(R"([ITEM]1/2[PROGRESS]{"status":"downloading","downloaded_bytes":100,"total_bytes":100,"speed":5000,"eta":0,"filename":"/o/1.fa.m4a"})"), r);
  EXPECT_EQ(r.events.back().status, "downloading");
  EXPECT_EQ(r.events.back().percent, 49.75);
  f.on_stdout(own(R"([WORK_PATH]"/o/1.mp4")"), r);
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events.back().status, "merging");
  EXPECT_EQ(r.events.back().percent, 49.75);
  EXPECT_EQ(r.events.back().playlist_index, 1u);
  f.on_stdout(own(R"([FINAL_PATH]"/o/1.mp4")"), r);
  EXPECT_EQ(r.events.size(), 3u);  // nothing new until the next video
  f.on_stdout(own("[ITEM]2/2[FORMAT]v+a"), r);
  f.on_stdout(own(R"([ITEM]2/2[PROGRESS]{"status":"downloading","downloaded_bytes":10,"total_bytes":100,"filename":"/o/2.fv.mp4"})"), r);
  EXPECT_EQ(r.events.back().status, "downloading");
  EXPECT_EQ(r.events.back().percent, 52.5);
}

// Only files this run writes are recorded: yt-dlp reports a file already on disk as "finished"
// with no "downloading" before it, and a cancel must not delete it. The post-processors' work
// file gives their temporary file (and, for audio extracted from a file this run wrote, the MP3).
TEST(Fold, OnlyFilesThisRunWritesAreRecorded) {
  AttemptFold f("j", false, "best", kMark);
  Recorder r;
  f.on_stdout(progress_line(R"({"status":"finished","total_bytes":100,"filename":"/o/old.mp4"})"), r);
  f.on_stdout(progress_line(R"({"filename":"/o/nostatus.mp4"})"), r);
  EXPECT_EQ(r.events.size(), 2u);  // the progress is still shown
  f.on_stdout(own("[WORK_PATH]/o/old.mp4"), r);
  EXPECT_EQ(r.destinations, (std::vector<std::string>{"/o/old.temp.mp4"}));
  AttemptFold audio("j", true, "bestaudio/best", kMark);
  Recorder ra;
  audio.on_stdout(progress_line(R"({"status":"downloading","downloaded_bytes":1,"filename":"/o/a.b.m4a"})"), ra);
  audio.on_stdout(own("[WORK_PATH]/o/a.b.m4a"), ra);
  audio.on_stdout(own("[WORK_PATH]/o/done.mp3"), ra);  // already on disk: only the temporary file
  EXPECT_EQ(ra.destinations, (std::vector<std::string>{"/o/a.b.m4a", "/o/a.b.temp.m4a", "/o/a.b.mp3",
                                                       "/o/a.b.temp.mp3", "/o/done.temp.mp3"}));
  EXPECT_EQ(with_temp_infix("/o.d/name"), "/o.d/name.temp");
  EXPECT_EQ(with_temp_infix("/o/.hidden"), "/o/.hidden.temp");
  EXPECT_EQ(with_extension("/o/x.f1.webm", "mp3"), "/o/x.f1.mp3");
}

TEST(Fold, ErrorTailAndStatus) {
  test::LogRecorder logs;
  AttemptFold f("j", false, "best", kMark);
  f.on_stderr("WARNING: something");
  f.on_stderr("");
  f.on_stderr("ERROR: [youtube] x: Video unavailable");
  EXPECT_EQ(f.status, "error: Видео недоступно (удалено, скрыто автором или заблокировано).");
  f.on_stderr(" ERROR: not at the first character");
  EXPECT_EQ(f.status, "error: Видео недоступно (удалено, скрыто автором или заблокировано).");
  f.on_stderr("ERROR: later wins");
  EXPECT_EQ(f.status, "error: yt-dlp ошибка: ERROR: later wins");
  EXPECT_EQ(logs.matching("yt-dlp stderr: ").size(), 4u);
  EXPECT_EQ(logs.matching("yt-dlp stderr: ERROR: later wins").at(0).level, log::Level::Error);
  EXPECT_EQ(logs.matching("yt-dlp stderr: WARNING").at(0).level, log::Level::Warn);
  EXPECT_EQ(f.error_tail.rfind("WARNING: something\n\nERROR:", 0), 0u);
}

TEST(Fold, ErrorTailKeepsItsLastWholeLines) {
  AttemptFold f("j", false, "best", kMark);
  for (int i = 0; i < 100; ++i) f.on_stderr(std::string(60, 'a' + i % 26) + " строка " + std::to_string(i));
  EXPECT_LE(f.error_tail.size(), AttemptFold::kTailLimit);
  EXPECT_GT(f.error_tail.size(), AttemptFold::kTailLimit - 100);
  EXPECT_EQ(f.error_tail.back(), '\n');
  EXPECT_NE(f.error_tail.find(" строка 99\n"), std::string::npos);
  EXPECT_EQ(f.error_tail.find(" строка 0\n"), std::string::npos);
  // Starts at a line start.
  auto first = f.error_tail.substr(0, f.error_tail.find('\n'));
  EXPECT_EQ(first.size(), 60 + std::string(" строка ").size() + std::to_string(std::stoi(first.substr(first.rfind(' ') + 1))).size());
  // One line longer than the limit empties the tail.
  f.on_stderr(std::string(5000, 'z'));
  EXPECT_EQ(f.error_tail, "");
}

}  // namespace
}  // namespace kx::downloader
