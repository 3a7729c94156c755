// The queue: links waiting their turn, and the runner that starts them one by one with an automatic
// choice of format. When the runner may take a link is decided in turn.ts.
import type { DownloadParams, QueueItem, VideoInfo } from '../types';
import { buildFormatSelector, choiceLabel, defaultChoice, heightCap } from '../formats';
import { toolName } from '../text';
import type { Fx, LifeState, Result } from './state';
import { CANCEL_FETCH, TEXT, clearError, withQueue } from './state';
import { askInfo, fetchEnded } from './fetch';
import { startDownload } from './download';
import { queueMayTake } from './turn';

export function enqueue(s: LifeState, links: string[], ids: string[], now: number): LifeState {
  if (links.length === 0) return s;
  const items = links.map((url, i) => ({ id: ids[i], url, addedAt: now }));
  return withQueue(s, { items: [...s.queue.items, ...items], armed: true });
}

/** «Запустить»: armed, and the error that stopped the queue goes. */
export const arm = (s: LifeState): LifeState => clearError(withQueue(s, { armed: true }), 'queue');

/** The queue's list after a removal; the item whose fetch runs takes its fetch with it. */
export function dropQueued(s: LifeState, items: QueueItem[], fx: Fx): LifeState {
  const { run, fetchSeq } = s.queue;
  if (run !== null && fetchSeq !== null && !items.some((q) => q.id === run)) fx.push(CANCEL_FETCH);
  const t = withQueue(s, { items });
  return items.length ? t : clearError(t, 'queue');
}

/** The queue waits for «Запустить» and says why. */
const stops = (s: LifeState, text: string): LifeState => ({ ...withQueue(s, { armed: false }), errorText: text, errorOf: 'queue' });

/** The runner: the first waiting link is fetched, when turn.ts lets the queue take the worker. */
export function runNext(s: LifeState, fx: Fx): LifeState {
  if (!queueMayTake(s)) return s;
  const item = s.queue.items[0];
  const t: LifeState = { ...s, turn: 'user' };
  if (s.deps && !s.deps.ffmpeg) return stops(t, TEXT.queueNoFfmpeg(toolName(s.deps, 'ffmpeg')));
  if (!(s.settings.defaultDir || s.currentDir)) return stops(t, TEXT.queueNoDir);
  const asked = askInfo(t, item.url, fx);
  return withQueue(asked, { run: item.id, fetchSeq: asked.fetch.seq });
}

/** The reply of the queue's fetch: its item starts with the automatic choice, or the queue stops. */
export function queueFetched(s: LifeState, result: Result<VideoInfo>, fx: Fx): LifeState {
  const base = withQueue(fetchEnded(s), { fetchSeq: null });
  const item = s.queue.items.find((q) => q.id === s.queue.run);
  const idle = withQueue(base, { run: null });
  // The item was taken out while its fetch ran: the runner goes on with the next one.
  if (!item) return idle;
  if (!result.ok) return stops(idle, `Очередь: ${result.error}`);
  const info = result.value;
  // What the video card would have selected, named as the card names it.
  const codec = s.settings.defaultCodec;
  const choice = defaultChoice(info.formats ?? [], info.raw_formats, codec);
  if (!choice) return stops(idle, `Очередь: для ${item.url} не нашли подходящий формат`);
  const isAudio = !choice.has_video;
  const params: DownloadParams = {
    formatId: isAudio ? choice.format_id : buildFormatSelector(choice.height || heightCap(info.raw_formats), codec),
    outputDir: s.settings.defaultDir || s.currentDir,
    isAudioOnly: isAudio,
    downloadPlaylist: false,
    subtitlesLangs: '',
    channel: info.uploader,
    formatLabel: choiceLabel(choice),
    fileSizeLabel: '',
    title: info.title,
  };
  return startDownload({ ...base, info }, item.url, params, item.id, fx);
}

/** download_video answered for the queue's item: taken off the list, or the queue stops at it. */
export function queueStartReplied(s: LifeState, jobId: string, ok: boolean): LifeState {
  if (s.queue.run !== jobId) return s;
  const t = withQueue(s, { run: null });
  if (!ok) return withQueue(t, { armed: false });
  return clearError(withQueue(t, { items: t.queue.items.filter((q) => q.id !== jobId) }), 'queue');
}

