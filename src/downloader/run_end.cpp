#include "downloader/run_end.h"

namespace kx::downloader {

RunEnd decide_run_end(const RunSeen& seen) {
  if (seen.cancelled) return RunEnd::Cancelled;
  if (seen.exited_cleanly) return RunEnd::Done;
  // yt-dlp reports a failed cover, metadata or subtitle step as an error and still puts the file in
  // its place: every video of the link there, and nothing half-written beside them, is a whole download.
  if (seen.finished > 0 && seen.finished >= seen.entries && !seen.unfinished_left) return RunEnd::Done;
  return seen.unfinished_left ? RunEnd::Continue : RunEnd::Failed;
}

}  // namespace kx::downloader
