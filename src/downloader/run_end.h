#pragma once
// What a download keeps when a run of it ends: one decision from what the run saw, so that a whole
// download is never lost to a later step and a failed run is continued by the same link again.
#include <cstdint>

namespace kx::downloader {

struct RunSeen {
  bool cancelled = false;
  bool exited_cleanly = false;   // yt-dlp exited with 0 and no error line
  std::uint32_t entries = 1;     // the videos of the link (a playlist's count)
  std::uint32_t finished = 0;    // of them, those whose final file is on disk
  bool unfinished_left = false;  // partial files, or files of the entry that was under way
};

enum class RunEnd {
  // The media is whole: "done", whatever a later step (cover, metadata, subtitles) said. The files
  // take their final names, what is left of the steps goes, and the job is forgotten.
  Done,
  // The media is not whole, and the run left files to continue: they and the job stay as they are,
  // so the same link again continues them.
  Continue,
  // The media is not whole and nothing is left to continue: the whole files (a playlist's finished
  // entries) take their final names, the leftovers go, and the job is forgotten.
  Failed,
  // The unfinished files go, the finished ones take their final names, and the job is forgotten.
  Cancelled,
};

RunEnd decide_run_end(const RunSeen& seen);

}  // namespace kx::downloader
