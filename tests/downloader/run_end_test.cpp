// The end of a run, planned from names alone: what the run saw in its folder and printed, to the
// status, the files deleted and renamed, whether the job stays, and the final event.
#include "downloader/run_end.h"

#include <gtest/gtest.h>

namespace kx::downloader {
namespace {

using platform::EntryKind;
using resumable::Listed;

// The one tag in use here: `tagged` writes it into the table's names and `seen.tag` hands it to
// the planner. A name in a table without "T", such as "чужой.mp4", therefore stands for a file
// that isn't the job's.
constexpr const char* kTag = "kx-0a1b2c3d";
const std::string kFolder = "/dl";

// The planner gets printed paths and the current destination as full paths, but listings,
// deletions and renames as names inside the folder. This helper turns the second form into the
// first.
std::string at(const std::string& name) { return kFolder + "/" + name; }
// A name with the job's tag in place of "T".
std::string tagged(std::string name) {
  // "Список.T/001 - a.mp4" becomes "Список.kx-0a1b2c3d/001 - a.mp4". The loop ends because the tag
  // begins with "k", so a replaced spot no longer matches ".T". Any ".T" counts, even the start of
  // a longer word, so a table name must not hold a dot before a capital T for another reason.
  for (std::size_t p; (p = name.find(".T")) != std::string::npos;) name.replace(p + 1, 1, kTag);
  return name;
}

// The name passes through `tagged` here, so rows write "T" and the listing already holds the real
// tag. The size matters only where a test checks the event's total.
Listed file(const std::string& name, std::uint64_t size = 100) { return {tagged(name), EntryKind::file, size, {}}; }
Listed link(const std::string& name) { return {tagged(name), EntryKind::link, 0, {}}; }
// Entries inside carry their bare names. Whoever needs a path from the download folder joins the
// two with "/".
Listed folder(const std::string& name, std::vector<Listed> inside) {
  return {tagged(name), EntryKind::folder, 0, std::move(inside)};
}

// One row: what the run saw, then the plan expected from it. Names are written with "T" and
// relative to the folder; the loop below tags them and makes full paths where the planner takes
// those.
struct Case {
  const char* what;
  Ending ending;
  std::string status;  // as the attempt left it
  bool exited_cleanly;
  bool audio;
  std::vector<Listed> listing;  // none: the folder is away
  // False is not the same as an empty listing: an empty folder that is present can still end as
  // Done, while an absent one gives FolderAway.
  bool present;
  std::vector<std::string> final_paths;  // names in the folder
  std::string under_way;                 // the stream the run was on, or ""
  std::optional<std::pair<std::uint32_t, std::uint32_t>> playlist;
  // Expected.
  RunEnd end;
  std::string want_status;  // "" for the attempt's own
  std::vector<std::string> deletions;
  // Only the source name is tagged by the loop. The target is compared as written, since a final
  // name carries no tag.
  std::vector<std::pair<std::string, std::string>> renames;
  bool keep_job;
  std::string file_path;  // in the final event, "" for the path the run named last
};

// This text and the next both speak of postprocessing, yet the rows expect different ends. A video
// whose path was printed is Done despite the cover's error, while an audio run left with its .m4a,
// or a merge with no printed path, is Continue.
const std::string kPostError = "error: yt-dlp ошибка: ERROR: Postprocessing: audio conversion failed";
const std::string kCoverError = "error: yt-dlp ошибка: ERROR: Postprocessing: Conversion failed!";
const std::string kNetError = "error: yt-dlp ошибка: ERROR: unable to download video data";
const std::string kNotWholeStatus = std::string("error: ") + kNotWhole;

TEST(RunEndPlan, FromWhatTheRunSaw) {
  // Neighbouring rows differ in one fact that turns the end. With a "002 - b.mp4.part" in the
  // playlist's folder the run can continue, so the job stays and the folder keeps its tag; without
  // it the run is Failed, the job goes and the folder gets its final name. When "Клип.mp4" is
  // already taken, the video and its subtitles both move to "Клип (2)", so they still belong
  // together.
  const std::vector<Case> cases = {
      {"a merge that ended well", Ending::Exited, "done", true, false,
       {file("Клип.T.mp4", 1000)}, true, {"Клип.T.mp4"}, "", {},
       RunEnd::Done, "done", {}, {{"Клип.T.mp4", "Клип.mp4"}}, false, "Клип.mp4"},
      {"the cover could not be added to the whole file", Ending::Exited, kCoverError, false, false,
       {file("Клип.T.mp4"), file("Клип.T.jpg")}, true, {"Клип.T.mp4"}, "", {},
       RunEnd::Done, "done", {"Клип.T.jpg"}, {{"Клип.T.mp4", "Клип.mp4"}}, false, "Клип.mp4"},
      {"an MP3 that ffmpeg could not write: the source stays, the half-written MP3 goes", Ending::Exited, kPostError,
       false, true, {file("Подкаст.T.m4a"), file("Подкаст.T.mp3")}, true, {"Подкаст.T.m4a"}, "Подкаст.T.m4a", {},
       RunEnd::Continue, "", {"Подкаст.T.mp3"}, {}, true, "Подкаст.T.m4a"},
      {"the source printed in place of the MP3, no error said", Ending::Exited, "done", true, true,
       {file("Подкаст.T.m4a")}, true, {"Подкаст.T.m4a"}, "", {},
       RunEnd::Continue, kNotWholeStatus, {}, {}, true, "Подкаст.T.m4a"},
      {"the MP3 that was asked for", Ending::Exited, "done", true, true,
       {file("Подкаст.T.mp3")}, true, {"Подкаст.T.mp3"}, "Подкаст.T.m4a", {},
       RunEnd::Done, "done", {}, {{"Подкаст.T.mp3", "Подкаст.mp3"}}, false, "Подкаст.mp3"},
      {"a merge that failed keeps its streams", Ending::Exited, kPostError, false, false,
       {file("Клип.T.f1.mp4"), file("Клип.T.f2.m4a"), file("Клип.T.temp.mp4")}, true, {}, "Клип.T.f2.m4a", {},
       RunEnd::Continue, "", {}, {}, true, ""},
      {"cut by the network half way", Ending::Exited, kNetError, false, false,
       {file("Клип.T.mp4.part")}, true, {}, "Клип.T.mp4", {},
       RunEnd::Continue, "", {}, {}, true, ""},
      {"a playlist whose second video is missing keeps the first", Ending::Exited, kNetError, false, false,
       {folder("Список.T", {file("001 - a.mp4")})}, true, {"Список.T/001 - a.mp4"}, "", std::pair{2u, 2u},
       RunEnd::Failed, "", {}, {{"Список.T", "Список"}}, false, "Список/001 - a.mp4"},
      {"a playlist cut in its second video", Ending::Exited, kNetError, false, false,
       {folder("Список.T", {file("001 - a.mp4"), file("002 - b.mp4.part")})}, true, {"Список.T/001 - a.mp4"},
       "Список.T/002 - b.mp4", std::pair{2u, 2u},
       RunEnd::Continue, "", {}, {}, true, "Список.T/001 - a.mp4"},
      {"failed before writing anything", Ending::Exited, kNetError, false, false,
       {file("чужой.mp4")}, true, {}, "", {},
       RunEnd::Failed, "", {}, {}, false, ""},
      {"yt-dlp succeeded and printed nothing", Ending::Exited, "done", true, false,
       {}, true, {}, "", {},
       RunEnd::Done, "done", {}, {}, false, ""},
      {"cancelled half way", Ending::Cancelled, "done", false, false,
       {file("Клип.T.mp4.part"), file("Клип.T.jpg"), file("Клип.mp4")}, true, {}, "Клип.T.mp4", {},
       RunEnd::Cancelled, "cancelled", {"Клип.T.mp4.part", "Клип.T.jpg"}, {}, false, ""},
      {"cancelled in a playlist's second video", Ending::Cancelled, "done", false, false,
       {folder("Список.T", {file("001 - a.mp4"), file("002 - b.mp4.part")}), folder("Список", {})}, true,
       {"Список.T/001 - a.mp4"}, "Список.T/002 - b.mp4", std::pair{2u, 2u},
       RunEnd::Cancelled, "cancelled", {"Список.T/002 - b.mp4.part"}, {{"Список.T", "Список (2)"}}, false, ""},
      {"paused", Ending::Paused, "done", false, false,
       {file("Клип.T.mp4.part")}, true, {}, "Клип.T.mp4", {},
       RunEnd::Paused, "paused", {}, {}, true, "Клип.T.mp4"},
      {"the folder was renamed away during the merge", Ending::Exited, kPostError, false, false,
       {}, false, {}, "Клип.T.f2.m4a", {},
       RunEnd::FolderAway, "", {}, {}, true, ""},
      {"cancelled while the folder is away", Ending::Cancelled, "done", false, false,
       {}, false, {}, "Клип.T.mp4", {},
       RunEnd::FolderAway, "cancelled", {}, {}, false, ""},
      {"the final name is held: (2)", Ending::Exited, "done", true, false,
       {file("Клип.mp4"), file("Клип.T.mp4"), file("Клип.T.ru.srt")}, true, {"Клип.T.mp4"}, "", {},
       RunEnd::Done, "done", {}, {{"Клип.T.mp4", "Клип (2).mp4"}, {"Клип.T.ru.srt", "Клип (2).ru.srt"}}, false,
       "Клип (2).mp4"},
      {"a link under the job's name is left alone", Ending::Cancelled, "done", false, false,
       {link("Клип.T.mp4.part"), folder("Список.T", {link("001 - a.mp4.part")})}, true, {}, "Клип.T.mp4", {},
       RunEnd::Cancelled, "cancelled", {}, {{"Список.T", "Список"}}, false, ""},
      {"a resumed job whose yt-dlp could not start", Ending::NotStarted, "error: Не удалось запустить yt-dlp: x", false,
       false, {file("Клип.T.mp4.part")}, true, {}, "", {},
       RunEnd::Continue, "", {}, {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunSeen seen;
    seen.job_id = "job";
    seen.ending = c.ending;
    seen.status = c.status;
    seen.exited_cleanly = c.exited_cleanly;
    seen.audio_only = c.audio;
    seen.tag = kTag;
    seen.folder = kFolder;
    seen.listing.present = c.present;
    seen.listing.entries = c.listing;
    for (auto& f : c.final_paths) seen.final_paths.push_back(at(tagged(f)));
    // The last printed path wins, so this must come before the fallback below. In the row of the
    // finished MP3 the path is the .mp3, although the stream under way was the .m4a.
    if (!c.final_paths.empty()) seen.file_path = seen.final_paths.back();
    if (!c.under_way.empty()) {
      seen.current_destination = at(tagged(c.under_way));
      seen.unfinished_entry = seen.current_destination;
      // With nothing printed, the stream under way stands in. The path stays unset only when the
      // row has neither.
      if (!seen.file_path) seen.file_path = seen.current_destination;
    }
    seen.playlist = c.playlist;
    // 42 is neither 0 nor 100, so the checks below can tell progress carried over from the 100 of
    // a finished run.
    seen.last_progress.percent = 42;
    seen.last_progress.downloaded = "1.0 KiB";
    seen.last_total = "2.0 KiB";
    auto plan = plan_run_end(seen);
    EXPECT_EQ(plan.end, c.end);
    EXPECT_EQ(plan.status, c.want_status.empty() ? c.status : c.want_status);
    std::vector<std::string> deletions;
    for (auto& d : c.deletions) deletions.push_back(tagged(d));
    // The vectors are compared in order too: the cancelled row expects the .part before the .jpg,
    // as they are listed.
    EXPECT_EQ(plan.files.deletions, deletions);
    resumable::NameRenames renames;
    for (auto& [from, to] : c.renames) renames.emplace_back(tagged(from), to);
    EXPECT_EQ(plan.files.renames, renames);
    EXPECT_EQ(plan.keep_job, c.keep_job);
    // Links are expected from the listing itself, at the top and one level down, whatever the
    // ending. Their names are tagged already. A cancelled "001 - a.mp4.part" that is a link shows
    // up here and not among the deletions.
    std::vector<std::string> links;
    for (auto& l : c.listing) {
      if (l.kind == EntryKind::link) links.push_back(l.name);
      for (auto& i : l.inside)
        if (i.kind == EntryKind::link) links.push_back(l.name + "/" + i.name);
    }
    EXPECT_EQ(plan.files.links, links);
    // The final event.
    const auto& e = plan.event;
    EXPECT_EQ(e.job_id, "job");
    EXPECT_EQ(e.status, plan.status);
    // Chosen by the ending and not by `plan.end`, because a cancel while the folder is away plans
    // FolderAway but still sends a "cancelled" event.
    if (c.ending == Ending::Cancelled) {
      // A copy of the last progress, without a file.
      EXPECT_FALSE(e.file_path);
      EXPECT_EQ(e.percent, 42);
      continue;
    }
    if (c.ending == Ending::Paused) {
      // A paused event names the stream under way; the row's own `file_path` is not read here.
      EXPECT_EQ(e.file_path, seen.current_destination);
      EXPECT_EQ(e.percent, 42);
      continue;
    }
    // When the row names no path, the event must repeat what the run had, including no path at all
    // for a run that printed and started nothing.
    EXPECT_EQ(e.file_path, c.file_path.empty() ? seen.file_path : at(tagged(c.file_path)));
    EXPECT_EQ(e.downloaded, "1.0 KiB");
    // The planned status decides, not the one the attempt left. The cover row comes in as an error
    // and must show 100, while the .m4a printed in place of an MP3 comes in as "done" and must
    // stay at 42.
    if (plan.status == "done") {
      EXPECT_EQ(e.percent, 100);
      EXPECT_EQ(e.file_count, static_cast<std::uint32_t>(c.final_paths.size()));
    } else {
      EXPECT_EQ(e.percent, 42);
      EXPECT_FALSE(e.file_count);
      EXPECT_EQ(e.total, "2.0 KiB");
    }
    if (c.playlist) {
      EXPECT_EQ(e.playlist_total, c.playlist->second);
    }
  }
}

// The size in the "done" event is the finished files' as the listing saw them.
TEST(RunEndPlan, TheDoneEventCountsTheFinishedFiles) {
  RunSeen seen;
  seen.job_id = "list";
  seen.status = "done";
  seen.exited_cleanly = true;
  seen.tag = kTag;
  seen.folder = kFolder;
  // 1024 + 2048 = 3072 bytes, which is the "3.0 KiB" expected below. `last_total` is left unset,
  // so the sum can come only from these entries.
  seen.listing = {true, {folder("Список.T", {file("001 - a.mp4", 1024), file("002 - b.mp4", 2048)})}};
  seen.final_paths = {at(tagged("Список.T/001 - a.mp4")), at(tagged("Список.T/002 - b.mp4"))};
  seen.file_path = seen.final_paths.back();
  seen.playlist = std::pair{2u, 2u};
  auto plan = plan_run_end(seen);
  ASSERT_EQ(plan.end, RunEnd::Done);
  EXPECT_EQ(plan.event.total, "3.0 KiB");
  EXPECT_EQ(plan.event.file_count, 2u);
  // The path given was inside the tagged folder. The event must follow the folder's rename, or it
  // would name a path that no longer exists.
  EXPECT_EQ(plan.event.file_path, at("Список/002 - b.mp4"));
  EXPECT_EQ(plan.event.playlist_index, 2u);
}

// Before a run continues a job: only a conversion's half-written result goes.
TEST(RunEndPlan, BeforeARunOnlyAHalfWrittenResultGoes) {
  // Hides the outer `Case` inside this test, as fewer facts are needed before a run.
  struct Case {
    const char* what;
    bool audio;
    std::vector<Listed> listing;
    std::vector<std::string> deletions;
  };
  // An MP3 goes only when a source with the same stem lies beside it: "001 - a.mp3" has "001 -
  // a.webm", while "002 - b.mp3" has none and stays. Files in a playlist's folder count as the
  // job's through the folder's tag. An untagged "Песня.mp3" stays even beside a tagged
  // "Песня.T.mp4".
  const std::vector<Case> cases = {
      {"an MP3 beside its source", true, {file("Песня.T.mp4"), file("Песня.T.mp3"), file("Песня.T.jpg")}, {"Песня.T.mp3"}},
      {"an MP3 alone is whole", true, {file("Песня.T.mp3")}, {}},
      {"in a playlist's folder", true, {folder("Список.T", {file("001 - a.mp3"), file("001 - a.webm"), file("002 - b.mp3")})},
       {"Список.T/001 - a.mp3"}},
      {"a merged video beside its streams is whole", false, {file("Клип.T.f1.mp4"), file("Клип.T.mp4")}, {}},
      {"someone else's MP3", true, {file("Песня.mp3"), file("Песня.T.mp4")}, {}},
  };
  for (const auto& c : cases) {
    resumable::FolderListing listing{true, c.listing};
    auto plan = plan_before_run(listing, kTag, kFolder, c.audio);
    std::vector<std::string> want;
    for (auto& d : c.deletions) want.push_back(tagged(d));
    EXPECT_EQ(plan.deletions, want) << c.what;
    // Final names are given at the end of a run, so the files it is about to continue must keep
    // their tagged names.
    EXPECT_TRUE(plan.renames.empty()) << c.what;
  }
}

}  // namespace
}  // namespace kx::downloader
