// Who may start work, in one place. One worker serves the page: one metadata fetch or one
// download_video at a time. The user's own fetch gives way to their newer link; anything else
// that comes while the worker is taken waits in the queue or is refused with a reason. The queue
// takes the free worker only when it is its turn.
import type { Effect, LifeEvent, LifeState, Turn } from './state';
import { TEXT } from './state';

/** yt-dlp of the current job is at work (from the start request until a pause or an end). */
export function isRunning(s: Pick<LifeState, 'download'>): boolean {
  const st = s.download.progress.status;
  return s.download.jobId !== null && (st === 'downloading' || st === 'merging');
}

/** Links queue and the card stays while this holds; a dismissed card's download still counts. */
export function holdsCard(s: Pick<LifeState, 'view' | 'download'>): boolean {
  return isRunning(s) || (s.view === 'progress' && s.download.progress.status === 'paused');
}

/**
 * A link given now waits in the queue: a download runs or is paused, or the queue is starting its next
 * item. The user's own fetch does not count: their newer link replaces it.
 */
export function linksWait(s: Pick<LifeState, 'view' | 'download' | 'queue'>): boolean {
  return holdsCard(s) || s.queue.run !== null;
}

/** The user's own metadata fetch runs (the queue's fetch is not theirs to cancel). */
export function userFetching(s: Pick<LifeState, 'fetch' | 'queue'>): boolean {
  return s.fetch.loading && s.queue.fetchSeq === null;
}

/**
 * The user's own fetch already asks for this link (the second click of a double-click that landed
 * before the button turned into «Отмена»): it goes on, and its card comes once.
 */
export function fetchesAlready(s: Pick<LifeState, 'fetch' | 'queue'>, link: string): boolean {
  return userFetching(s) && s.fetch.url === link;
}

/** Why a download may not start now, or null. Only one download_video at a time, never beside a fetch. */
export function refuseStart(s: LifeState): string | null {
  if (isRunning(s) || s.queue.run !== null) return TEXT.busyDownload;
  if (s.fetch.loading) return TEXT.busyFetch;
  return null;
}

/** A download the user asked for: started when the worker is free, else refused with the reason. */
export function startIfFree(s: LifeState, start: () => LifeState): LifeState {
  const refused = refuseStart(s);
  return refused ? { ...s, errorText: refused, errorOf: 'refusal' } : start();
}

/** The queue takes its next link now: its turn, armed, something waiting and nothing else at work. */
export function queueMayTake(s: LifeState): boolean {
  const q = s.queue;
  return s.turn === 'queue' && q.armed && q.items.length > 0 && q.run === null && !s.fetch.loading && !isRunning(s);
}

/** The queue panel offers «Запустить»: the queue is not armed, or armed and waiting for a hand. */
export function queueWaitsForStart(s: Pick<LifeState, 'queue' | 'view' | 'fetch' | 'turn'>): boolean {
  return !s.queue.armed || (s.view === 'input' && !s.fetch.loading && s.turn !== 'queue');
}

const asked = (fx: Effect[], cmd: string) => fx.some((f) => f.type === 'invoke' && f.cmd === cmd);

/**
 * Whose the free worker is after a step. Whoever starts a fetch or a download takes it (the queue
 * gives its turn up when it takes a link); an end gives it to the queue, as «Запустить» does when
 * nothing is at work, and so does the queue's item taken out while its fetch ran.
 */
export function passTurn(before: LifeState, after: LifeState, event: LifeEvent, fx: Effect[]): Turn {
  if (asked(fx, 'download_video') || asked(fx, 'get_video_info')) return 'user';
  if (!before.download.completionHandled && after.download.completionHandled) return 'queue';
  if (event.type === 'queueStart' && !holdsCard(before) && !before.fetch.loading) return 'queue';
  const queueFetchGone =
    event.type === 'fetchReply' &&
    event.seq === before.queue.fetchSeq &&
    event.seq === before.fetch.seq &&
    !before.queue.items.some((q) => q.id === before.queue.run);
  return queueFetchGone ? 'queue' : after.turn;
}
