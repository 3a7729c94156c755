// yt-dlp reports about ten times a second; the page shows at most one "downloading" step every two
// seconds, as the shell sends them, since every shown step costs a repaint of the window. Any other
// status (paused, merging, done, error, cancelled) is passed on at once, after the step it follows, so
// no end or pause is ever late or out of order.
import type { DownloadProgress } from './types';

export const PROGRESS_FRAME_MS = 2000;

export function progressFrames(deliver: (p: DownloadProgress) => void, frameMs = PROGRESS_FRAME_MS) {
  let pending: DownloadProgress | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const takePending = () => {
    const p = pending;
    pending = null;
    if (p) deliver(p);
    return p !== null;
  };
  const tick = () => {
    // A frame that had something to show opens the next one; a quiet frame ends the run.
    timer = takePending() ? setTimeout(tick, frameMs) : null;
  };
  const stopTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    push(p: DownloadProgress) {
      if (p.status !== 'downloading' || (pending && pending.job_id !== p.job_id)) {
        stopTimer();
        takePending();
      }
      if (p.status !== 'downloading') {
        deliver(p);
        return;
      }
      if (timer === null) {
        // The first step after a quiet spell shows at once.
        deliver(p);
        timer = setTimeout(tick, frameMs);
      } else pending = p;
    },
    stop() {
      stopTimer();
      pending = null;
    },
  };
}
