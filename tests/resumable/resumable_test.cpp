// The resumable job store.
#include "resumable/resumable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "resumable/job_lock.h"
#include "resumable/owned_files.h"
#include "support/script_server.h"
#include "support/test_app.h"

namespace kx::resumable {
namespace {

namespace stdfs = std::filesystem;

ResumableJob job(std::string id, std::string url, std::string dir) {
  ResumableJob j;
  j.id = std::move(id);
  j.url = std::move(url);
  j.format_id = "best";
  j.output_dir = std::move(dir);
  j.subtitles_langs = "";
  j.created_at = 1700000000;
  return j;
}

stdfs::path file(const test::TestApp& t) { return t.data_dir() / "resumable.json"; }

std::vector<std::string> ids(const json::Json& listed) {
  std::vector<std::string> out;
  for (auto& j : listed) out.push_back(j["id"]);
  return out;
}

std::vector<std::string> ids(const std::vector<ResumableJob>& jobs) {
  std::vector<std::string> out;
  for (auto& j : jobs) out.push_back(j.id);
  return out;
}

TEST(Resumable, FileFormatIsPrettyJsonWithoutFinalLineFeed) {
  test::TestApp t;
  auto a = job("1", "https://x/ü", "/kx-no-such-folder");
  a.title = "Тест \"q\"";
  a.destinations = {"/kx-no-such-folder/a.mp4", "/kx-no-such-folder/b.m4a"};
  a.last_destination = "/kx-no-such-folder/b.m4a";
  auto b = job("2", "u2", "/kx-no-such-folder");
  ASSERT_TRUE(save(t.app, {a, b}).ok());
  EXPECT_EQ(test::read_file(file(t)),
            "[\n"
            "  {\n"
            "    \"id\": \"1\",\n"
            "    \"url\": \"https://x/ü\",\n"
            "    \"format_id\": \"best\",\n"
            "    \"output_dir\": \"/kx-no-such-folder\",\n"
            "    \"is_audio_only\": false,\n"
            "    \"download_playlist\": false,\n"
            "    \"subtitles_langs\": \"\",\n"
            "    \"title\": \"Тест \\\"q\\\"\",\n"
            "    \"last_destination\": \"/kx-no-such-folder/b.m4a\",\n"
            "    \"destinations\": [\n"
            "      \"/kx-no-such-folder/a.mp4\",\n"
            "      \"/kx-no-such-folder/b.m4a\"\n"
            "    ],\n"
            "    \"created_at\": 1700000000\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"2\",\n"
            "    \"url\": \"u2\",\n"
            "    \"format_id\": \"best\",\n"
            "    \"output_dir\": \"/kx-no-such-folder\",\n"
            "    \"is_audio_only\": false,\n"
            "    \"download_playlist\": false,\n"
            "    \"subtitles_langs\": \"\",\n"
            "    \"title\": null,\n"
            "    \"last_destination\": null,\n"
            "    \"destinations\": [],\n"
            "    \"created_at\": 1700000000\n"
            "  }\n"
            "]");
  EXPECT_FALSE(stdfs::exists(t.data_dir() / "resumable.json.tmp"));
  auto loaded = load(t.app);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], a);
  EXPECT_EQ(loaded[1], b);
  ASSERT_TRUE(save(t.app, {}).ok());
  EXPECT_EQ(test::read_file(file(t)), "[]");
}

TEST(Resumable, ListWithoutFileIsEmptyAndCreatesNoFile) {
  test::TestApp t;
  EXPECT_EQ(list_resumable(t.app).dump(), "[]");
  EXPECT_FALSE(stdfs::exists(file(t)));
}

// A job whose folder is away (a drive not plugged in, a share not mounted) stays stored, its files
// with it, and is offered again once the folder is back; the list notes once when it went away, and
// lets the job go after a month away. Lists at given times, no clock of the machine.
TEST(Resumable, AJobWhoseFolderIsAwayWaitsAMonthForItToComeBack) {
  test::TestApp t;
  auto away = t.dir / "away";
  auto kept = t.dir / "kept";
  stdfs::create_directories(kept);
  test::write_file(kept / ("b." + std::string("kx-0a1b2c3d") + ".mp4.part"), "partial");
  auto b = job("b", "u", kept.string());
  b.file_tag = "kx-0a1b2c3d";
  ASSERT_TRUE(save(t.app, {job("a", "u", away.string()), b}).ok());
  constexpr std::uint64_t t0 = 1800000000, day = 24 * 60 * 60;
  auto away_since = [&]() -> std::optional<std::uint64_t> {
    auto a = find_job(t.app, "a");
    return a ? a->folder_away_since : std::nullopt;
  };
  test::LogRecorder logs;

  auto listed = list_resumable(t.app, t0);
  EXPECT_EQ(listed.dump(),
            "[{\"id\":\"b\",\"url\":\"u\",\"format_id\":\"best\",\"output_dir\":" + json::Json(kept.string()).dump() +
                ",\"is_audio_only\":false,\"download_playlist\":false,\"subtitles_langs\":\"\",\"title\":null,"
                "\"last_destination\":null,\"destinations\":[],\"created_at\":1700000000,\"file_tag\":\"kx-0a1b2c3d\"}]");
  EXPECT_EQ(away_since(), t0);
  EXPECT_NE(test::read_file(file(t)).find("\"folder_away_since\": 1800000000"), std::string::npos);
  auto waiting = logs.matching("list_resumable: папки задания a нет (" + away.string() + ")");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].target, "korvex_lib::resumable");

  // Still away a day later: the same file, and nothing more in the log.
  const auto stored = test::read_file(file(t));
  auto lines = logs.lines().size();
  EXPECT_EQ(ids(list_resumable(t.app, t0 + day)), std::vector<std::string>{"b"});
  EXPECT_EQ(test::read_file(file(t)), stored);
  EXPECT_EQ(logs.lines().size(), lines);

  // Back: offered again, and the month starts afresh the next time it goes.
  stdfs::create_directories(away);
  EXPECT_EQ(ids(list_resumable(t.app, t0 + 2 * day)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(away_since(), std::nullopt);
  EXPECT_EQ(logs.matching("list_resumable: папка задания a снова на месте").size(), 1u);
  stdfs::remove(away);
  const std::uint64_t t1 = t0 + 3 * day;
  EXPECT_EQ(ids(list_resumable(t.app, t1)), std::vector<std::string>{"b"});
  EXPECT_EQ(away_since(), t1);
  EXPECT_EQ(ids(list_resumable(t.app, t1 + kFolderAwayLimit - 1)), std::vector<std::string>{"b"});
  EXPECT_EQ(away_since(), t1);

  // A month away: let go, and nothing else changes.
  EXPECT_EQ(ids(list_resumable(t.app, t1 + kFolderAwayLimit)), std::vector<std::string>{"b"});
  EXPECT_EQ(ids(load(t.app)), std::vector<std::string>{"b"});
  EXPECT_EQ(logs.matching("resumable::prune_stale: папки задания a нет").size(), 1u);
  EXPECT_EQ(test::read_file(kept / "b.kx-0a1b2c3d.mp4.part"), "partial");
}

// Each job on its own, from the mark it carries, the time and whether its folder is there.
TEST(Resumable, AwayFoldersTable) {
  constexpr std::uint64_t now = 1800000000;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> since;
    bool present;
    bool kept;
    std::optional<std::uint64_t> since_after;
  };
  for (const Case& c : {
           Case{"there, never away", std::nullopt, true, true, std::nullopt},
           Case{"back after being away", now - 5, true, true, std::nullopt},
           Case{"back after more than a month", now - 2 * kFolderAwayLimit, true, true, std::nullopt},
           Case{"first found away", std::nullopt, false, true, now},
           Case{"away a moment short of a month", now - kFolderAwayLimit + 1, false, true, now - kFolderAwayLimit + 1},
           Case{"away a month", now - kFolderAwayLimit, false, false, std::nullopt},
           Case{"away since a time the clock has not reached", now + 1000, false, true, now + 1000},
       }) {
    SCOPED_TRACE(c.what);
    auto j = job("j", "u", "/x");
    j.folder_away_since = c.since;
    std::vector<ResumableJob> jobs = {j};
    bool changed = sweep_away_folders(jobs, now, [&](const ResumableJob&) { return c.present; });
    ASSERT_EQ(jobs.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(jobs[0].folder_away_since, c.since_after);
    }
    EXPECT_EQ(changed, !c.kept || c.since != c.since_after);
  }
}

TEST(Resumable, DamagedFilesLoadAsEmptyWithAWarning) {
  test::TestApp t;
  const std::string good =
      R"({"id":"1","url":"u","format_id":"f","output_dir":"/kx-no-such-folder","is_audio_only":false,"download_playlist":false,"subtitles_langs":"")";
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"[" + good + "}]", "missing field `created_at`"},
      {"[" + good + R"(,"created_at":1,"destinations":null}])", "invalid type: null, expected a sequence"},
      {"[" + good + R"(,"created_at":1.5}])", "invalid type: floating point `1.5`, expected u64"},
      {"[" + good + R"(,"created_at":-1}])", "invalid value: integer `-1`, expected u64"},
      {"[" + good + R"(,"created_at":1,"id":"2"}])", "duplicate field `id`"},
      {R"([{"id":"1","url":"u","format_id":"f","output_dir":"/kx-no-such-folder","is_audio_only":"no"}])",
       "invalid type: string \"no\", expected a boolean"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[1]", "expected struct ResumableJob"},
      {"[] x", ""},
      {std::string("[]\0x", 4), "control character (NUL)"},
  };
  for (auto& c : cases) {
    test::write_file(file(t), c.text);
    test::LogRecorder logs;
    EXPECT_TRUE(load(t.app).empty()) << c.text;
    auto warn = logs.matching("resumable.json повреждён (");
    ASSERT_EQ(warn.size(), 1u) << c.text;
    EXPECT_EQ(warn[0].target, "korvex_lib::resumable");
    EXPECT_NE(warn[0].message.find(c.reason), std::string::npos) << warn[0].message;
    EXPECT_NE(warn[0].message.find(") — стартую с пустого списка"), std::string::npos);
  }
  // Missing or not UTF-8: empty without a word.
  test::write_file(file(t), "[\xff]");
  test::LogRecorder quiet;
  EXPECT_TRUE(load(t.app).empty());
  stdfs::remove(file(t));
  EXPECT_TRUE(load(t.app).empty());
  EXPECT_TRUE(quiet.matching("resumable").empty());
}

TEST(Resumable, ExtraKeysAreReadAndGoneAfterTheNextSave) {
  test::TestApp t;
  test::write_file(file(t),
                   R"([{"id":"1","url":"u","format_id":"f","output_dir":"/kx-no-such-folder","is_audio_only":true,)"
                   R"("download_playlist":false,"subtitles_langs":"ru","extra":[1,{"x":2}],"extra":3,"created_at":5}])");
  auto jobs = load(t.app);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].is_audio_only);
  EXPECT_TRUE(jobs[0].destinations.empty());
  EXPECT_FALSE(jobs[0].title.has_value());
  record_destinations(t.app, "1", {"/kx-no-such-folder/x"});
  EXPECT_EQ(test::read_file(file(t)).find("extra"), std::string::npos);
}

TEST(Resumable, RecordDestinationWritesOnlyOnChange) {
  test::TestApp t;
  ASSERT_TRUE(save(t.app, {job("1", "u", "/kx-no-such-folder"), job("1", "v", "/kx-no-such-folder")}).ok());
  record_destinations(t.app, "1", {"/kx-no-such-folder/a"});
  record_destinations(t.app, "1", {"/kx-no-such-folder/b"});
  auto jobs = load(t.app);
  EXPECT_EQ(jobs[0].destinations, (std::vector<std::string>{"/kx-no-such-folder/a", "/kx-no-such-folder/b"}));
  EXPECT_EQ(jobs[0].last_destination, "/kx-no-such-folder/b");
  EXPECT_TRUE(jobs[1].destinations.empty());  // only the first job with the id
  // The same path again: no write at all (the file is not even replaced).
  test::write_file(file(t), test::read_file(file(t)) + " ");
  auto before = test::read_file(file(t));
  record_destinations(t.app, "1", {"/kx-no-such-folder/b"});
  EXPECT_EQ(test::read_file(file(t)), before);
  // A known path that is not the last: only last_destination moves.
  record_destinations(t.app, "1", {"/kx-no-such-folder/a"});
  jobs = load(t.app);
  EXPECT_EQ(jobs[0].destinations, (std::vector<std::string>{"/kx-no-such-folder/a", "/kx-no-such-folder/b"}));
  EXPECT_EQ(jobs[0].last_destination, "/kx-no-such-folder/a");
  // Unknown id: untouched.
  before = test::read_file(file(t));
  record_destinations(t.app, "nope", {"/kx-no-such-folder/c"});
  remove(t.app, "nope");
  EXPECT_EQ(test::read_file(file(t)), before);
  // remove drops every job with the id.
  remove(t.app, "1");
  EXPECT_EQ(test::read_file(file(t)), "[]");
}

// An ended job is announced before the file is written; a reader that comes in between waits for
// the write and never sees the job, and the other jobs stay as they were.
TEST(Resumable, RemoveEndedAnnouncesBeforeTheWriteAndReadersWaitForIt) {
  test::TestApp t;
  ASSERT_TRUE(save(t.app, {job("ended", "u", "/kx-no-such-folder"), job("paused", "v", "/kx-no-such-folder")}).ok());
  std::string at_announce;
  std::vector<ResumableJob> read_meanwhile;
  std::thread reader;
  remove_ended(t.app, "ended", [&] {
    at_announce = test::read_file(file(t));
    reader = std::thread([&] { read_meanwhile = load(t.app); });
  });
  reader.join();
  EXPECT_EQ(parse(at_announce)->size(), 2u);  // not yet written
  ASSERT_EQ(read_meanwhile.size(), 1u);
  EXPECT_EQ(read_meanwhile[0].id, "paused");
  ASSERT_EQ(load(t.app).size(), 1u);
  // An unknown id: announced all the same, the file untouched.
  auto before = test::read_file(file(t));
  bool announced = false;
  remove_ended(t.app, "nope", [&] { announced = true; });
  EXPECT_TRUE(announced);
  EXPECT_EQ(test::read_file(file(t)), before);
}

TEST(Resumable, SaveFailuresAreReturnedAndLoggedByTheirCallers) {
  test::TestApp t;
  ASSERT_TRUE(save(t.app, {job("1", "u", "/kx-no-such-folder")}).ok());
  const auto stored = test::read_file(file(t));
  // A folder in the way of the temporary file.
  stdfs::create_directories(t.data_dir() / "resumable.json.tmp");
  test::LogRecorder logs;
  record_destinations(t.app, "1", {"/x"});
  ASSERT_EQ(logs.matching("resumable::record_destination: Запись ").size(), 1u);
  EXPECT_EQ(load(t.app).at(0).destinations, std::vector<std::string>{"/x"});  // kept for the run
  remove(t.app, "1");
  ASSERT_EQ(logs.matching("resumable::remove: Запись ").size(), 1u);
  EXPECT_TRUE(load(t.app).empty());
  auto r = save(t.app, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Запись " + (t.data_dir() / "resumable.json.tmp").string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(test::read_file(file(t)), stored);  // the old list stays on disk
  // The rename fails when resumable.json is a folder: the temporary file stays.
  stdfs::remove_all(t.data_dir() / "resumable.json.tmp");
  stdfs::remove(file(t));
  stdfs::create_directories(file(t) / "sub");
  r = save(t.app, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Переименование " + file(t).string() + ": ", 0), 0u) << r.error();
  EXPECT_TRUE(stdfs::exists(t.data_dir() / "resumable.json.tmp"));
}

TEST(Resumable, UpsertReplacesTheSameUrlAndFolder) {
  test::TestApp t;
  upsert(t.app, job("a", "u", "/kx-no-such-folder"));
  upsert(t.app, job("b", "u", "/var"));
  upsert(t.app, job("c", "u", "/kx-no-such-folder"));
  auto jobs = load(t.app);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "b");
  EXPECT_EQ(jobs[1].id, "c");
  // A damaged file is replaced by a list that holds only the new job.
  test::write_file(file(t), "[{\"id\":1}]");
  upsert(t.app, job("d", "u", "/kx-no-such-folder"));
  jobs = load(t.app);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "d");
}

// A resume keeps the job's file tag; a new job gets a tag no stored job and no file of its folder
// holds; a new job for the link and folder of a stored one (failed, or paused and started afresh)
// takes it over with its tag, so that yt-dlp continues its files, and deletes nothing.
TEST(Resumable, UpsertKeepsTheTagOfTheSameLinkAndFolder) {
  test::TestApp t;
  auto dir = t.dir / "out";
  auto first = upsert(t.app, job("a", "u", dir.string()));
  ASSERT_EQ(first.file_tag.size(), 11u);
  EXPECT_EQ(first.file_tag.rfind("kx-", 0), 0u);
  EXPECT_EQ(upsert(t.app, job("a", "u", dir.string())).file_tag, first.file_tag);
  auto other = upsert(t.app, job("b", "v", dir.string()));
  EXPECT_NE(other.file_tag, first.file_tag);
  record_destinations(t.app, "a", {(dir / ("Клип." + first.file_tag + ".mp4")).string()});
  test::write_file(dir / ("Клип." + first.file_tag + ".mp4.part"), "a");
  test::write_file(dir / ("Клип." + other.file_tag + ".mp4.part"), "b");
  test::write_file(dir / "Клип.mp4", "done before");
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto before = names();
  auto replacing = upsert(t.app, job("c", "u", dir.string()));
  EXPECT_EQ(replacing.file_tag, first.file_tag);
  EXPECT_EQ(replacing.destinations, std::vector<std::string>{(dir / ("Клип." + first.file_tag + ".mp4")).string()});
  EXPECT_EQ(names(), before);
  auto jobs = load(t.app);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], other);
  EXPECT_EQ(jobs[1], replacing);
}

// resumable.json cannot be written (a full or read-only data disk): the list is kept for the run, so
// that a job paused and resumed within it keeps its tag and continues its own files; the first
// write that succeeds stores what was kept.
TEST(Resumable, AListThatCouldNotBeWrittenIsKeptForTheRun) {
  test::TestApp t;
  auto dir = t.dir / "out";
  stdfs::create_directories(dir);
  stdfs::create_directories(t.data_dir() / "resumable.json.tmp");  // in the way of every write
  test::LogRecorder logs;
  auto started = upsert(t.app, job("a", "u", dir.string()));
  ASSERT_EQ(logs.matching("resumable::save: Запись ").size(), 1u);
  EXPECT_FALSE(stdfs::exists(file(t)));
  record_destinations(t.app, "a", {(dir / "a.mp4").string()});
  EXPECT_EQ(ids(list_resumable(t.app)), std::vector<std::string>{"a"});
  auto resumed = upsert(t.app, job("a", "u", dir.string()));
  EXPECT_EQ(resumed.file_tag, started.file_tag);
  EXPECT_EQ(resumed.destinations, std::vector<std::string>{(dir / "a.mp4").string()});

  stdfs::remove(t.data_dir() / "resumable.json.tmp");
  auto other = upsert(t.app, job("b", "v", dir.string()));
  auto on_disk = parse(test::read_file(file(t)));
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  EXPECT_EQ(*on_disk, (std::vector<ResumableJob>{resumed, other}));
}

// A job whose run holds its lock (in another copy of the application, or in this one under a
// reloaded page) is not offered, and neither «Забыть» nor a new download of its link and folder
// touches its files or its record. Once the run has let go, both work as before.
TEST(Resumable, ARunningJobIsNeitherListedNorClearedNorReplaced) {
  test::TestApp t;
  auto dir = t.dir / "out";
  auto running = upsert(t.app, job("run", "u", dir.string()));
  upsert(t.app, job("paused", "v", dir.string()));
  auto part = dir / ("Клип." + running.file_tag + ".mp4.part");
  test::write_file(part, "x");
  {
    JobLock run(t.app, "run");
    ASSERT_EQ(run.outcome(), JobLock::Outcome::Held);
    test::LogRecorder logs;
    EXPECT_EQ(ids(list_resumable(t.app)), std::vector<std::string>{"paused"});
    clear_resumable(t.app, "run");
    EXPECT_TRUE(stdfs::exists(part));
    EXPECT_EQ(logs.matching("clear_resumable: задание run выполняется").size(), 1u);
    auto replacing = upsert(t.app, job("new", "u", dir.string()));
    EXPECT_NE(replacing.file_tag, running.file_tag);
    EXPECT_TRUE(stdfs::exists(part));
    EXPECT_EQ(ids(load(t.app)), (std::vector<std::string>{"run", "paused", "new"}));
    EXPECT_EQ(find_job(t.app, "run"), running);
  }
  EXPECT_EQ(ids(list_resumable(t.app)), (std::vector<std::string>{"run", "paused", "new"}));
  clear_resumable(t.app, "run");
  EXPECT_FALSE(stdfs::exists(part));
  EXPECT_EQ(ids(load(t.app)), (std::vector<std::string>{"paused", "new"}));
}

// Whatever stands in `dir` put back as it was before a swapper was killed: the folder at its name.
void put_back(const stdfs::path& folder) {
  stdfs::path aside = folder.string() + ".aside";
  if (stdfs::is_symlink(folder)) stdfs::remove(folder);
  if (stdfs::exists(aside)) stdfs::rename(aside, folder);
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Another local user who can write into the download folder swaps a job's playlist folder for a link
// to a folder of their choice, again and again, while «Забыть» lists and deletes it: nothing in the
// linked folder is deleted or renamed.
TEST(Resumable, AForgetStaysInsideTheFolderWhileItsFolderIsSwappedForALink) {
  test::TestApp t;
  auto dir = t.dir / "out";
  auto victim = t.dir / "victim";
  const std::vector<std::string> names = {"001 - a.mp4", "002 - b.jpg", "002 - b.mp4.part", "002 - b.mp4.part-Frag1"};
  for (auto& n : names) test::write_file(victim / n, "чужое");
  auto count = t.dir / "swaps";
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto j = job("list-" + std::to_string(round), "u", dir.string());
    j.download_playlist = true;
    auto stored = upsert(t.app, j);
    auto own = dir / ("Список." + stored.file_tag);
    for (auto& n : names) test::write_file(own / n, "своё");
    {
      auto swapper = test::start_script_server("folder_swapper.py", {own.string(), victim.string(), count.string()});
      clear_resumable(t.app, stored.id);
    }
    put_back(own);
    EXPECT_EQ(names_in(victim), names);
    for (auto& n : names) EXPECT_EQ(test::read_file(victim / n), "чужое") << n;
    EXPECT_FALSE(find_job(t.app, stored.id));
    stdfs::remove_all(dir);
  }
  ASSERT_TRUE(stdfs::exists(count)) << "the link never stood in the folder's place";
  EXPECT_GT(std::stoi(test::read_file(count)), 0);
}

// A link planted under a job's names (a file of it, its playlist folder) is left alone and logged,
// and what it points to is not touched.
TEST(Resumable, ALinkUnderAJobsNameIsLeftAlone) {
  test::TestApp t;
  auto dir = t.dir / "out";
  auto victim = t.dir / "victim";
  for (auto n : {"photo.jpg", "film.mp4.part", "001 - a.mp4.part"}) test::write_file(victim / n, "чужое");
  stdfs::create_directories(dir);
  auto video = upsert(t.app, job("video", "u", dir.string()));
  auto list_job = job("list", "v", dir.string());
  list_job.download_playlist = true;
  auto list = upsert(t.app, list_job);
  auto part = dir / ("Клип." + video.file_tag + ".mp4.part");
  auto cover = dir / ("Клип." + video.file_tag + ".jpg");
  auto folder = dir / ("Список." + list.file_tag);
  stdfs::create_symlink(victim / "film.mp4.part", part);
  stdfs::create_symlink(victim / "photo.jpg", cover);
  stdfs::create_symlink(victim, folder);
  test::LogRecorder logs;
  clear_resumable(t.app, "video");
  clear_resumable(t.app, "list");
  EXPECT_EQ(names_in(victim), (std::vector<std::string>{"001 - a.mp4.part", "film.mp4.part", "photo.jpg"}));
  for (auto& p : {part, cover, folder}) EXPECT_TRUE(stdfs::is_symlink(p)) << p;
  EXPECT_EQ(names_in(dir).size(), 3u) << testing::PrintToString(names_in(dir));
  EXPECT_EQ(logs.matching("ссылка").size(), 3u);
  EXPECT_TRUE(load(t.app).empty());
}

// A tag read from the file goes into yt-dlp's output template and picks what a clean-up deletes:
// one that is not exactly the application's own form is refused, and its job touches no file.
TEST(Resumable, AForeignFileTagIsRefusedAndItsJobTouchesNoFile) {
  test::TestApp t;
  auto dir = t.dir / "out";
  auto partial = dir / "v.mp4.part";
  test::write_file(partial, "x");
  const std::vector<std::string> foreign = {"kx-00000000/../../x", "kx-0a1b2c3d/", "KX-0A1B2C3D", "kx-0A1B2C3D",
                                            "kx-0a1b2c3",          "kx-0a1b2c3d4", "kx-0a1b2c3g", "",
                                            std::string("kx-0a1b2c3d\0", 12)};
  for (const auto& tag : foreign) {
    auto bad = job("bad", "u", dir.string());
    bad.destinations = {(dir / "v.mp4").string()};
    auto text = json::Json::array({to_json(bad), to_json(job("good", "v", dir.string()))});
    text[0]["file_tag"] = tag;
    test::write_file(file(t), text.dump());
    test::LogRecorder logs;
    EXPECT_EQ(ids(load(t.app)), std::vector<std::string>{"good"}) << tag;
    auto refused = logs.matching("resumable.json: задание \"bad\" с чужой меткой файлов ");
    ASSERT_EQ(refused.size(), 1u) << tag;
    EXPECT_EQ(refused[0].level, log::Level::Warn);
    EXPECT_EQ(ids(list_resumable(t.app)), std::vector<std::string>{"good"}) << tag;
    clear_resumable(t.app, "bad");
    EXPECT_TRUE(stdfs::exists(partial)) << tag;
    // Resumed under its id, the job starts afresh under a tag of the application's own.
    EXPECT_TRUE(is_file_tag(upsert(t.app, job("bad", "u", dir.string())).file_tag)) << tag;
    EXPECT_TRUE(stdfs::exists(partial)) << tag;
  }
}

// The tag is stored last and only when the job has one, so a file of jobs without tags reads and
// writes as before.
TEST(Resumable, TheFileTagIsAnAddedKey) {
  auto tagged = job("1", "u", "/kx-no-such-folder");
  tagged.file_tag = "kx-0a1b2c3d";
  auto plain = job("2", "u", "/kx-no-such-folder");
  auto text = serialize({tagged, plain});
  EXPECT_NE(text.find("\"created_at\": 1700000000,\n    \"file_tag\": \"kx-0a1b2c3d\"\n  }"), std::string::npos) << text;
  EXPECT_EQ(text.find("file_tag"), text.rfind("file_tag"));
  auto back = parse(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (std::vector<ResumableJob>{tagged, plain}));
  // The time a folder was found away comes back as it was; a fraction there damages the file.
  tagged.folder_away_since = 1800000000;
  text = serialize({tagged});
  EXPECT_NE(text.find("\"file_tag\": \"kx-0a1b2c3d\",\n    \"folder_away_since\": 1800000000\n  }"), std::string::npos) << text;
  back = parse(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, std::vector<ResumableJob>{tagged});
  auto fraction = text;
  fraction.replace(fraction.find("1800000000\n"), 10, "1.5");
  EXPECT_FALSE(parse(fraction).ok());
}

// A job stored before file tags is given one once, the first time the store is loaded with its
// folder there: its destinations and the partial files around them take the tagged names, so that
// the same link continues them and «Забыть» knows them. Nothing else in the folder, and nothing
// outside it, changes name.
TEST(Resumable, AJobStoredBeforeTagsTakesATagWithItsFilesOnce) {
  test::TestApp t;
  auto dir = t.dir / "out";
  for (auto name : {"video.f1.mp4", "video.f1.mp4.part", "video.f1.mp4.ytdl", "video.f1.mp4.part-Frag1",
                    "video.f1.mp4.part-Frag22.part", "audio.m4a.part", "keep.mp4", "Video.f1.mp4.part-Frag1",
                    "xvideo.f1.mp4.part-Frag1"})
    test::write_file(dir / name, name);
  stdfs::create_directories(dir / "video.f1.mp4.part-Frag9");  // a folder is not the job's file
  auto j = job("1", "u", dir.string());
  j.destinations = {(dir / "video.f1.mp4").string()};
  j.last_destination = (dir / "audio.m4a").string();
  ASSERT_TRUE(save(t.app, {j}).ok());
  auto converted = load(t.app);
  ASSERT_EQ(converted.size(), 1u);
  const auto tag = converted[0].file_tag;
  ASSERT_TRUE(is_file_tag(tag)) << tag;
  EXPECT_EQ(converted[0].destinations, std::vector<std::string>{(dir / ("video." + tag + ".f1.mp4")).string()});
  EXPECT_EQ(converted[0].last_destination, (dir / ("audio." + tag + ".m4a")).string());
  std::vector<std::string> want = {"Video.f1.mp4.part-Frag1", "audio." + tag + ".m4a.part", "keep.mp4",
                                   "video." + tag + ".f1.mp4", "video." + tag + ".f1.mp4.part",
                                   "video." + tag + ".f1.mp4.part-Frag1", "video." + tag + ".f1.mp4.part-Frag22.part",
                                   "video." + tag + ".f1.mp4.ytdl", "video.f1.mp4.part-Frag9",
                                   "xvideo.f1.mp4.part-Frag1"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir), want);
  EXPECT_EQ(test::read_file(dir / ("video." + tag + ".f1.mp4.part")), "video.f1.mp4.part");
  // Once: stored with its tag, and the same on every later load.
  EXPECT_EQ(parse(test::read_file(file(t)))->at(0).file_tag, tag);
  EXPECT_EQ(load(t.app).at(0).file_tag, tag);
  EXPECT_EQ(names_in(dir), want);
  // «Забыть»: the unfinished files go; the one whole-looking stream is taken for the file.
  clear_resumable(t.app, "1");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"Video.f1.mp4.part-Frag1", "keep.mp4", "video.f1.mp4",
                                                     "video.f1.mp4.part-Frag9", "xvideo.f1.mp4.part-Frag1"}));
  EXPECT_TRUE(load(t.app).empty());
}

// Destinations of a job stored before tags that lie outside its folder (a hand-edited list, a path
// through a link) are never renamed or deleted, and a job whose folder is away waits for it untagged.
TEST(Resumable, AJobStoredBeforeTagsTouchesNothingOutsideItsFolder) {
  test::TestApp t;
  auto dir = t.dir / "out";
  auto other = t.dir / "other";
  for (auto p : {dir / "own.mp4.part", dir / "Плейлист" / "01.mp4.part", dir / "a" / "b" / "deep.mp4",
                 other / "x.mp4", other / "x.mp4.part", t.dir / "up.mp4"})
    test::write_file(p, "x");
  stdfs::create_directory_symlink(other, dir / "link");
  auto j = job("h", "u", dir.string());
  j.download_playlist = true;
  j.destinations = {(other / "x.mp4").string(), (dir / ".." / "up.mp4").string(), (dir / "link" / "x.mp4").string(),
                    (dir / "a" / "b" / "deep.mp4").string(), "x.mp4", (dir / "Плейлист" / "01.mp4").string(),
                    (dir / "own.mp4").string()};
  auto away = job("away", "v", (t.dir / "away").string());
  away.destinations = {(t.dir / "away" / "v.mp4").string()};
  ASSERT_TRUE(save(t.app, {j, away}).ok());
  auto loaded = load(t.app);
  ASSERT_EQ(loaded.size(), 2u);
  auto tag = loaded[0].file_tag;
  EXPECT_TRUE(stdfs::exists(dir / ("Плейлист." + tag) / "01.mp4.part"));
  EXPECT_FALSE(stdfs::exists(dir / "Плейлист"));  // emptied by the move
  EXPECT_TRUE(stdfs::exists(dir / ("own." + tag + ".mp4.part")));
  EXPECT_EQ(loaded[1], away);
  clear_resumable(t.app, "h");
  for (auto p : {other / "x.mp4", other / "x.mp4.part", t.dir / "up.mp4", dir / "a" / "b" / "deep.mp4"})
    EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a", "link"}));
}

TEST(Resumable, ClearResumableLogsCleansAndRemoves) {
  test::TestApp t;
  auto dir = t.dir / "out";
  test::write_file(dir / "a.mp4.part", "x");
  auto j = job("1", "https://x", dir.string());
  j.destinations = {(dir / "a.mp4").string()};
  ASSERT_TRUE(save(t.app, {j, job("2", "v", dir.string())}).ok());
  test::LogRecorder logs;
  clear_resumable(t.app, "1");
  EXPECT_FALSE(stdfs::exists(dir / "a.mp4.part"));
  auto line = logs.matching("clear_resumable: ");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].message, "clear_resumable: id=1 url=https://x last_dest=—");
  EXPECT_EQ(line[0].target, "korvex_lib::resumable");
  ASSERT_EQ(load(t.app).size(), 1u);
  // Unknown id: the file stays as it is, only a debug line (not written).
  auto before = test::read_file(file(t));
  test::LogRecorder quiet;
  clear_resumable(t.app, "zzz");
  EXPECT_EQ(test::read_file(file(t)), before);
  EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
}  // namespace kx::resumable
