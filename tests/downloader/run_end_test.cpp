// What a download keeps at the end of a run, decided from what the run saw.
#include "downloader/run_end.h"

#include <gtest/gtest.h>

namespace kx::downloader {
namespace {

TEST(RunEnd, TheDecisionFromWhatTheRunSaw) {
  struct Case {
    const char* what;
    RunSeen seen;
    RunEnd want;
  };
  const Case cases[] = {
      {"yt-dlp succeeded", {false, true, 1, 1, false}, RunEnd::Done},
      {"succeeded though nothing was reported in place", {false, true, 1, 0, false}, RunEnd::Done},
      {"a cover or metadata step failed after the file was whole", {false, false, 1, 1, false}, RunEnd::Done},
      {"every video of a playlist whole, one step failed", {false, false, 2, 2, false}, RunEnd::Done},
      {"the file is in place but another is half-written", {false, false, 1, 1, true}, RunEnd::Continue},
      {"cut by the network half way", {false, false, 1, 0, true}, RunEnd::Continue},
      {"a playlist cut in its second video", {false, false, 2, 1, true}, RunEnd::Continue},
      {"a playlist whose second video is missing", {false, false, 2, 1, false}, RunEnd::Failed},
      {"failed before writing anything", {false, false, 1, 0, false}, RunEnd::Failed},
      {"cancelled half way", {true, false, 1, 0, true}, RunEnd::Cancelled},
      {"cancelled in a playlist's second video", {true, false, 2, 1, true}, RunEnd::Cancelled},
      {"cancelled as yt-dlp was ending well", {true, true, 1, 1, false}, RunEnd::Cancelled},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_run_end(c.seen), c.want) << c.what;
}

}  // namespace
}  // namespace kx::downloader
