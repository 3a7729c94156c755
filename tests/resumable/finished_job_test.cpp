// A stored job whose run finished although the job could not be forgotten: what its files show.
#include "resumable/finished_job.h"

#include <gtest/gtest.h>

#include "resumable/resumable.h"
#include "support/test_app.h"

namespace kx::resumable {
namespace {

namespace stdfs = std::filesystem;

// A tag is "kx-" and eight lowercase hexadecimal digits; names in another form do not count as
// tagged.
constexpr const char* kTag = "kx-0a1b2c3d";

TEST(FinishedJob, WhatTheFilesShow) {
  struct Case {
    const char* what;
    std::vector<std::string> recorded;  // names in the folder; "/" for one outside it
    std::vector<std::string> files;     // in the folder; a name ending in "/" is a folder, "@" a link
    std::string want;                   // the finished file, "" for none
    bool audio = false;
    bool playlist = false;
    std::string title;
    // Rows use kTag unless they give ""; that stands for a job stored without a tag, for which no
    // finished file is reported even when its title matches.
    std::string tag = kTag;
  };
  // The tag sits between title and extension, as in "Клип.kx-0a1b2c3d.f1.mp4"; the final name
  // drops both the tag and the stream part and becomes "Клип.mp4".
  const std::string t = std::string(".") + kTag;
  // Each row sets the recorded names against what the folder holds. From "Клип.kx-0a1b2c3d.f1.mp4"
  // both "Клип.mp4" and "Клип (2).mp4" are accepted, but "Клип 2.mp4" and "Клип (x).mp4" are not,
  // as only a number in brackets marks a name moved on from a taken one.
  for (const Case& c : {
           Case{"a merge whose streams were recorded, its file without the tag", {"Клип" + t + ".f1.mp4", "Клип" + t + ".f2.m4a"},
                {"Клип.mp4", "Другое.mp4"}, "Клип.mp4"},
           Case{"…its file under a number", {"Клип" + t + ".f1.mp4"}, {"Клип.txt", "Клип (2).mp4"}, "Клип (2).mp4"},
           Case{"a file of the job still under its tag", {"Клип" + t + ".f1.mp4"}, {"Клип.mp4", "Клип" + t + ".f2.m4a.part"}, ""},
           Case{"nothing under a final name", {"Клип" + t + ".f1.mp4"}, {"Клип 2.mp4", "Клип (x).mp4", "Клип.f1.mp4"}, ""},
           Case{"an audio download is done as MP3", {"Песня" + t + ".webm"}, {"Песня.mp3"}, "Песня.mp3", true},
           Case{"…and not by its source", {"Песня" + t + ".webm"}, {"Песня.webm"}, "", true},
           Case{"a plain WebM link stays WebM", {"Ролик" + t + ".webm"}, {"Ролик.webm"}, "Ролик.webm"},
           Case{"a stream's own extension is no final name", {"Клип" + t + ".f2.m4a"}, {"Клип.m4a"}, ""},
           Case{"a playlist's folder", {"Список" + t + "/001 - a.mp4"}, {"Список/"}, "Список", false, true},
           Case{"a file where the playlist's folder would be", {"Список" + t + "/001 - a.mp4"}, {"Список"}, "", false, true},
           Case{"nothing recorded: a title kept as it is", {}, {"Клип.mp4"}, "Клип.mp4", false, false, "Клип"},
           Case{"nothing recorded: a title yt-dlp changes", {}, {"Клип: новое.mp4"}, "", false, false, "Клип: новое"},
           Case{"a job stored before tags", {"Клип.f1.mp4"}, {"Клип.mp4"}, "", false, false, "Клип", ""},
           Case{"a link under the final name", {"Клип" + t + ".f1.mp4"}, {"Клип.mp4@"}, ""},
           Case{"a recorded file outside the folder", {"/Клип" + t + ".f1.mp4"}, {"Клип.mp4"}, ""},
       }) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto folder = dir / "out";
    stdfs::create_directories(folder);
    // The links of the table point to this real file, so a link is turned down for being a link
    // and not for leading nowhere.
    test::write_file(dir / "elsewhere.mp4", "x");
    for (auto& f : c.files) {
      if (f.ends_with("/")) {
        stdfs::create_directories(folder / f);
        // The folder gets an entry, so the playlist row does not rest on an empty folder.
        test::write_file(folder / f / "001 - a.mp4", "video");
      } else if (f.ends_with("@")) {
        // The "@" is only the table's mark and is cut off: "Клип.mp4@" makes a link called
        // "Клип.mp4".
        stdfs::create_symlink(dir / "elsewhere.mp4", folder / f.substr(0, f.size() - 1));
      } else {
        test::write_file(folder / f, "video");
      }
    }
    StoredNames job;
    job.output_dir = folder.string();
    job.audio_only = c.audio;
    job.playlist = c.playlist;
    job.file_tag = c.tag;
    // An empty title in the table leaves the job's title unset, which is not the same as a title
    // that is "".
    if (!c.title.empty()) job.title = c.title;
    // The leading "/" is removed before joining, because dir / "/x" would discard dir and give the
    // absolute path "/x".
    for (auto& r : c.recorded)
      job.recorded.push_back(r.starts_with("/") ? (dir / r.substr(1)).string() : (folder / r).string());
    auto got = finished_file(job);
    // "No file" is compared with nullopt, since folder / "" would be a path and not an absence.
    if (c.want.empty()) EXPECT_EQ(got, std::nullopt);
    else EXPECT_EQ(got, folder / c.want);
  }
}

// The banner offers no job whose run finished; the store lets it go, and the file stays.
TEST(FinishedJob, IsNotListedAndLeavesTheStore) {
  test::TestApp t;
  auto folder = t.dir / "out";
  test::write_file(folder / "Клип.mp4", "video");
  test::write_file(folder / (std::string("Другое.") + kTag + ".mp4.part"), "partial");
  ResumableJob done;
  done.id = "done";
  done.url = "u";
  done.output_dir = folder.string();
  // No file in the folder carries this tag and no destinations are recorded, so the job can be
  // recognised as finished only by its title, which matches "Клип.mp4".
  done.file_tag = "kx-00000001";
  done.title = "Клип";
  done.created_at = 1;
  // Shares the folder with the finished job, but its own tag is still on a .part file there, so it
  // has to stay on offer.
  ResumableJob paused = done;
  paused.id = "paused";
  paused.url = "u2";
  paused.title = "Другое";
  paused.file_tag = kTag;
  ASSERT_TRUE(save(t.app, {done, paused}).ok());
  // Has to exist before the listing, which is the call that writes the line checked below.
  test::LogRecorder logs;
  auto listed = list_resumable(t.app);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "paused");
  // Listing also rewrites the store: the finished job is gone from it, and the paused one comes
  // back equal in all its fields.
  EXPECT_EQ(load(t.app), std::vector<ResumableJob>{paused});
  EXPECT_EQ(logs.matching("list_resumable: задание done уже скачано (" + (folder / "Клип.mp4").string() + ")").size(), 1u);
  EXPECT_EQ(test::read_file(folder / "Клип.mp4"), "video");
}

}  // namespace
}  // namespace kx::resumable
