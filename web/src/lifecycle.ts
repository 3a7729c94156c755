// The page's download lifecycle: fetch, download, queue, resume and history, decided in one place.
// next(state, event) gives the next state and the effects to carry out; command replies come back
// as events. No DOM, timers or shell calls here, so every interleaving can be replayed in a test.
import type {
  DependencyStatus,
  DownloadParams,
  DownloadProgress,
  HistoryEntry,
  QueueItem,
  ResumableJob,
  UiSettings,
  VideoInfo,
  View,
} from './types';
import { HISTORY_LIMIT, KEYS, historyText, queueText } from './storage';
import { autoChoice, buildFormatSelector } from './formats';
import { isMeaningfulSize, isTerminal, pickSizeLabel, stripErrorPrefix } from './text';

export type Result<T> = { ok: true; value: T } | { ok: false; error: string };

/** What a running command reports back to, as data; App adds the result. */
export type ReplyTag =
  | { type: 'fetchReply'; seq: number }
  | { type: 'downloadReply'; jobId: string }
  | { type: 'sizeReply'; jobId: string };

export type Effect =
  | {
      type: 'invoke';
      cmd: string;
      args: Record<string, unknown>;
      reply?: ReplyTag;
      /** Console line for a rejection of a call whose answer is not needed. */
      onError?: { level: 'error' | 'warn'; text: string };
    }
  | { type: 'notify'; title: string; body: string }
  | { type: 'store'; key: string; value: string | null }
  | { type: 'log'; level: 'error' | 'warn'; text: string };

/** Ends the fetches sent so far: the user's cancel, or a queue row taken out while it fetches. */
const CANCEL_FETCH: Effect = { type: 'invoke', cmd: 'cancel_fetch_info', args: {}, onError: { level: 'error', text: 'Cancel fetch failed:' } };

/** A finished download waiting for its size before its history entry is written. */
interface PendingFinish {
  entry: HistoryEntry;
  label: string;
  queued: number;
}

/** The metadata fetch: one at a time, and only the newest one's reply counts. */
export interface FetchPart {
  loading: boolean;
  /** Number of the newest fetch; older replies are stale. */
  seq: number;
  /** The link of the newest fetch. */
  url: string;
  /** Which fetch is the queue's (null: the newest fetch is the user's or none runs). */
  queueSeq: number | null;
}

/** Links waiting their turn, and the runner that takes them one by one. */
export interface QueuePart {
  items: QueueItem[];
  armed: boolean;
  /** An end happened with nothing else at work: the runner may take the next link. */
  kicked: boolean;
  /** The queue item being started (fetch or download_video in flight); null when none. */
  run: string | null;
}

/** The current download: what its card shows and what its end records. */
export interface DownloadPart {
  jobId: string | null;
  progress: DownloadProgress;
  title: string;
  dir: string;
  format: string;
  channel: string;
  formatLabel: string;
  sizeLabel: string;
  completionHandled: boolean;
  resumeParams: DownloadParams | null;
  resumableId: string | null;
  /** The stored job the current start came from, returned to the banner when the start fails. */
  resuming: ResumableJob | null;
  finishing: Record<string, PendingFinish>;
}

export interface LifeState {
  view: View;
  errorText: string;
  /** What the shown error is about, so that it goes once that has recovered (null: anything else). */
  errorOf: 'queue' | 'refusal' | null;
  info: VideoInfo | null;
  currentUrl: string;
  currentDir: string;
  cookiesBrowser: string;
  cookiesFile: string;
  settings: UiSettings;
  deps: DependencyStatus | null;
  resumableJobs: ResumableJob[];
  history: HistoryEntry[];
  fetch: FetchPart;
  queue: QueuePart;
  download: DownloadPart;
}

export type LifeEvent =
  | { type: 'submitLink'; link: string; id: string; now: number }
  | { type: 'submitBatch'; links: string[]; ids: string[]; now: number }
  | { type: 'cancelFetch' }
  | { type: 'fetchReply'; seq: number; result: Result<VideoInfo> }
  | { type: 'downloadFromCard'; params: DownloadParams; jobId: string }
  | { type: 'downloadReply'; jobId: string; result: Result<string> }
  | { type: 'progress'; payload: DownloadProgress; now: number }
  | { type: 'sizeReply'; jobId: string; result: Result<string | null> }
  | { type: 'pause' }
  | { type: 'resume'; jobId: string }
  | { type: 'cancel' }
  | { type: 'queueStart' }
  | { type: 'queueRemove'; id: string }
  | { type: 'queueClear' }
  | { type: 'resumableListed'; jobs: ResumableJob[] }
  | { type: 'resumeStored'; job: ResumableJob }
  | { type: 'forgetStored'; job: ResumableJob }
  | { type: 'goHome' }
  | { type: 'dismissCard' }
  | { type: 'dismissError' }
  | { type: 'historyRemove'; index: number }
  | { type: 'historyClear' }
  | { type: 'historySizes'; basis: HistoryEntry[]; sizes: (string | null)[] }
  | { type: 'env'; patch: Partial<Pick<LifeState, 'cookiesBrowser' | 'cookiesFile' | 'settings' | 'deps'>> };

export const TEXT = {
  busyDownload: 'Сейчас идёт другая загрузка. Продолжите эту, когда она закончится.',
  busyFetch: 'Дождитесь, пока закончится запрос информации о видео.',
  queueNoFfmpeg:
    'Очередь приостановлена: ffmpeg недоступен. Восстановите bundled-файл или укажите ffmpeg.exe в Настройках.',
  queueNoDir:
    'Очередь приостановлена: выберите «Папку по умолчанию» в Настройках, иначе непонятно куда сохранять следующие видео.',
} as const;

export const freshProgress = (jobId?: string): DownloadProgress => ({
  ...(jobId ? { job_id: jobId } : {}),
  percent: 0,
  speed: '',
  eta: '',
  downloaded: '',
  total: '',
  status: 'downloading',
});

export function initialLife(init: {
  settings: UiSettings;
  currentDir: string;
  cookiesBrowser: string;
  cookiesFile: string;
  queue: { items: QueueItem[]; armed: boolean };
  history: HistoryEntry[];
}): LifeState {
  return {
    view: 'input',
    errorText: '',
    errorOf: null,
    info: null,
    currentUrl: '',
    currentDir: init.currentDir,
    cookiesBrowser: init.cookiesBrowser,
    cookiesFile: init.cookiesFile,
    settings: init.settings,
    deps: null,
    resumableJobs: [],
    history: init.history,
    fetch: { loading: false, seq: 0, url: '', queueSeq: null },
    queue: { items: init.queue.items, armed: init.queue.armed, kicked: false, run: null },
    download: {
      jobId: null,
      progress: freshProgress(),
      title: '',
      dir: '',
      format: 'mp4',
      channel: '',
      formatLabel: '',
      sizeLabel: '',
      completionHandled: false,
      resumeParams: null,
      resumableId: null,
      resuming: null,
      finishing: {},
    },
  };
}
/** yt-dlp of the current job is at work (from the start request until a pause or an end). */
export function isRunning(s: Pick<LifeState, 'download'>): boolean {
  const st = s.download.progress.status;
  return s.download.jobId !== null && (st === 'downloading' || st === 'merging');
}

/** Links queue and the card stays while this holds; a dismissed card's download still counts. */
function isBusy(s: Pick<LifeState, 'view' | 'download'>): boolean {
  return isRunning(s) || (s.view === 'progress' && s.download.progress.status === 'paused');
}

/**
 * A link given now waits in the queue: a download runs or is paused, or the queue is starting its next
 * item. The user's own fetch does not count: their newer link replaces it.
 */
export function linksWait(s: Pick<LifeState, 'view' | 'download' | 'queue'>): boolean {
  return isBusy(s) || s.queue.run !== null;
}

/** The user's own metadata fetch runs (the queue's fetch is not theirs to cancel). */
export function userFetching(s: Pick<LifeState, 'fetch'>): boolean {
  return s.fetch.loading && s.fetch.queueSeq === null;
}

/** Applies one download-progress payload; null means it belongs to another job. */
export function applyProgress(prev: DownloadProgress, payload: DownloadProgress, currentJobId: string | null): DownloadProgress | null {
  if (payload.job_id && currentJobId && payload.job_id !== currentJobId) return null;
  const keep = payload.status === 'done' || payload.status === 'merging' || payload.status.startsWith('error');
  const pick = (v: string | undefined, old: string) => {
    const t = (v ?? '').trim();
    return t ? t : keep ? old : '';
  };
  return { ...payload, total: pick(payload.total, prev.total), downloaded: pick(payload.downloaded, prev.downloaded) };
}

const orNull = (s: string) => (s ? s : null);

const withFetch = (s: LifeState, patch: Partial<FetchPart>): LifeState => ({ ...s, fetch: { ...s.fetch, ...patch } });
const withQueue = (s: LifeState, patch: Partial<QueuePart>): LifeState => ({ ...s, queue: { ...s.queue, ...patch } });
const withDownload = (s: LifeState, patch: Partial<DownloadPart>): LifeState => ({ ...s, download: { ...s.download, ...patch } });

type Step = { state: LifeState; effects: Effect[] };

export function next(state: LifeState, event: LifeEvent): Step {
  const effects: Effect[] = [];
  const s = settle(reduce(state, event, effects), effects);
  // The queue and history stores follow every change of their lists.
  if (s.queue.items !== state.queue.items) effects.push({ type: 'store', key: KEYS.queue, value: queueText(s.queue.items) });
  if (s.history !== state.history) effects.push({ type: 'store', key: KEYS.history, value: historyText(s.history) });
  return { state: s, effects };
}

function reduce(s: LifeState, e: LifeEvent, fx: Effect[]): LifeState {
  switch (e.type) {
    case 'submitLink':
      // A newer fetch ends the running one, so only the user's own fetch may give way to their newer link.
      if (linksWait(s)) return enqueue(s, [e.link], [e.id], e.now);
      return startFetch(s, e.link, fx);
    case 'submitBatch': {
      if (e.links.length === 0) return s;
      if (linksWait(s)) return enqueue(s, e.links, e.ids, e.now);
      const fetched = startFetch(s, e.links[0], fx);
      return enqueue(fetched, e.links.slice(1), e.ids.slice(1), e.now);
    }
    case 'cancelFetch':
      fx.push(CANCEL_FETCH);
      return s;
    case 'fetchReply':
      return fetchReply(s, e.seq, e.result, fx);
    case 'downloadFromCard': {
      if (!s.info || !s.currentUrl) return s;
      const refused = refuseStart(s);
      if (refused) return refuse(s, refused);
      return startDownload(s, s.currentUrl, { ...e.params, title: e.params.title || s.info.title }, e.jobId, fx);
    }
    case 'downloadReply':
      return downloadReply(s, e.jobId, e.result, fx);
    case 'progress': {
      const p = applyProgress(s.download.progress, e.payload, s.download.jobId);
      if (!p) return s;
      return ended(withDownload(s, { progress: p }), e.now, fx);
    }
    case 'sizeReply': {
      const pending = s.download.finishing[e.jobId];
      if (!pending) return s;
      const { [e.jobId]: _, ...rest } = s.download.finishing;
      const size = e.result.ok && typeof e.result.value === 'string' && isMeaningfulSize(e.result.value) ? e.result.value : null;
      return writeHistory(
        withDownload(s, { finishing: rest }),
        { ...pending, entry: size ? { ...pending.entry, fileSize: size } : pending.entry },
        fx,
      );
    }
    case 'pause':
      fx.push({ type: 'invoke', cmd: 'pause_download', args: {}, onError: { level: 'error', text: 'Pause failed:' } });
      return s;
    case 'resume': {
      const d = s.download;
      if (!d.resumeParams || !s.currentUrl) {
        fx.push({ type: 'log', level: 'warn', text: 'Resume без сохранённых параметров загрузки — ignore' });
        return s;
      }
      const refused = refuseStart(s);
      if (refused) return refuse(s, refused);
      const params = { ...d.resumeParams, title: d.title || d.resumeParams.title };
      return startDownload(s, s.currentUrl, params, d.resumableId ?? d.jobId ?? e.jobId, fx);
    }
    case 'cancel': {
      if (s.download.progress.status !== 'paused') {
        if (!isRunning(s)) return s;
        fx.push({ type: 'invoke', cmd: 'cancel_download', args: {}, onError: { level: 'error', text: 'Cancel failed:' } });
        return s;
      }
      // A paused download has already ended on the native side: only its stored job remains.
      if (s.download.resumableId)
        fx.push({
          type: 'invoke',
          cmd: 'clear_resumable',
          args: { id: s.download.resumableId },
          onError: { level: 'error', text: 'clear_resumable failed:' },
        });
      return ended(withDownload(s, { resumableId: null, progress: { ...s.download.progress, status: 'cancelled' } }), 0, fx);
    }
    case 'queueStart':
      // During the user's own fetch or a download the queue is armed and waits for its end.
      return clearError(withQueue(s, { armed: true, kicked: !isBusy(s) && !s.fetch.loading }), 'queue');
    case 'queueRemove':
      return dropQueued(s, s.queue.items.filter((q) => q.id !== e.id), fx);
    case 'queueClear':
      return s.queue.items.length ? dropQueued(s, [], fx) : s;
    case 'resumableListed':
      return { ...s, resumableJobs: e.jobs };
    case 'resumeStored': {
      // A job already taken from the banner (a second click on its button) has nothing left to start.
      if (!s.resumableJobs.some((j) => j.id === e.job.id)) return s;
      const refused = refuseStart(s);
      if (refused) return refuse(s, refused);
      const job = e.job;
      const left = { ...s, resumableJobs: s.resumableJobs.filter((j) => j.id !== job.id) };
      const params: DownloadParams = {
        formatId: job.format_id,
        outputDir: job.output_dir,
        isAudioOnly: job.is_audio_only,
        downloadPlaylist: job.download_playlist,
        subtitlesLangs: job.subtitles_langs,
        channel: '',
        formatLabel: '',
        fileSizeLabel: '',
        title: job.title ?? '',
      };
      return startDownload(withDownload(left, { resuming: job }), job.url, params, job.id, fx);
    }
    case 'forgetStored':
      fx.push({
        type: 'invoke',
        cmd: 'clear_resumable',
        args: { id: e.job.id },
        onError: { level: 'warn', text: 'clear_resumable failed:' },
      });
      return { ...s, resumableJobs: s.resumableJobs.filter((j) => j.id !== e.job.id) };
    case 'goHome':
      if (isBusy(s)) return s;
      // A fetch in flight keeps its flag: its reply still comes, and no download may start beside it.
      return { ...s, view: 'input', info: null, currentUrl: '', errorText: '', errorOf: null };
    case 'dismissCard':
      return { ...s, view: 'input' };
    case 'dismissError':
      return { ...s, errorText: '', errorOf: null };
    case 'historyRemove':
      return { ...s, history: s.history.filter((_, k) => k !== e.index) };
    case 'historyClear':
      return { ...s, history: [] };
    case 'historySizes': {
      if (s.history !== e.basis) return s;
      let changed = false;
      const list = s.history.map((entry, i) => {
        const size = e.sizes[i];
        if (!size || !isMeaningfulSize(size) || isMeaningfulSize(entry.fileSize)) return entry;
        changed = true;
        return { ...entry, fileSize: size };
      });
      return changed ? { ...s, history: list } : s;
    }
    case 'env': {
      const dir = e.patch.settings?.defaultDir;
      return { ...s, ...e.patch, ...(dir ? { currentDir: dir } : {}) };
    }
  }
}

const refuse = (s: LifeState, text: string): LifeState => ({ ...s, errorText: text, errorOf: 'refusal' });

/** The queue waits for «Запустить» and says why. */
const queueStops = (s: LifeState, text: string): LifeState => ({ ...withQueue(s, { armed: false }), errorText: text, errorOf: 'queue' });

/** An error about `of` that no longer holds goes away. */
const clearError = (s: LifeState, of: LifeState['errorOf']): LifeState =>
  s.errorOf === of && s.errorText ? { ...s, errorText: '', errorOf: null } : s;

/** Why a download may not start now, or null. Only one download_video at a time, never beside a fetch. */
function refuseStart(s: LifeState): string | null {
  if (isRunning(s) || s.queue.run !== null) return TEXT.busyDownload;
  if (s.fetch.loading) return TEXT.busyFetch;
  return null;
}

/** The queue's list after a removal; the item whose fetch runs takes its fetch with it. */
function dropQueued(s: LifeState, items: QueueItem[], fx: Effect[]): LifeState {
  const run = s.queue.run;
  if (run !== null && s.fetch.queueSeq !== null && !items.some((q) => q.id === run))
    fx.push(CANCEL_FETCH);
  const t = withQueue(s, { items });
  return items.length ? t : clearError(t, 'queue');
}

function enqueue(s: LifeState, links: string[], ids: string[], now: number): LifeState {
  if (links.length === 0) return s;
  const items = links.map((url, i) => ({ id: ids[i], url, addedAt: now }));
  return withQueue(s, { items: [...s.queue.items, ...items], armed: true });
}

function fetchArgs(s: LifeState, url: string) {
  return {
    url,
    cookiesBrowser: orNull(s.cookiesBrowser),
    cookiesFile: orNull(s.cookiesFile),
    proxy: orNull(s.settings.proxy),
  };
}

/** Asks for a link's metadata as the newest fetch. */
function askInfo(s: LifeState, link: string, fx: Effect[]): LifeState {
  const seq = s.fetch.seq + 1;
  fx.push({ type: 'invoke', cmd: 'get_video_info', args: fetchArgs(s, link), reply: { type: 'fetchReply', seq } });
  return withFetch(s, { seq, url: link, loading: true });
}

function startFetch(s: LifeState, link: string, fx: Effect[]): LifeState {
  // The user is now driving: an earlier end no longer lets the queue take the window.
  const asked = askInfo(s, link, fx);
  return withQueue({ ...asked, fetch: { ...asked.fetch, queueSeq: null }, errorText: '', errorOf: null }, { kicked: false });
}

function fetchReply(s: LifeState, seq: number, result: Result<VideoInfo>, fx: Effect[]): LifeState {
  if (seq !== s.fetch.seq) return s;
  const base = withFetch(s, { loading: false });
  if (s.fetch.queueSeq !== seq) {
    if (result.ok) return { ...base, info: result.value, currentUrl: s.fetch.url, view: 'info' };
    return /запрос отмен[её]н/i.test(result.error) ? base : { ...base, errorText: result.error, errorOf: null };
  }
  const item = s.queue.items.find((q) => q.id === s.queue.run);
  const idle = withQueue(withFetch(base, { queueSeq: null }), { run: null });
  const stop = (text: string): LifeState => queueStops(idle, text);
  // The item was taken out while its fetch ran: the runner goes on with the next one.
  if (!item) return withQueue(idle, { kicked: true });
  if (!result.ok) return stop(`Очередь: ${result.error}`);
  const info = result.value;
  const choice = autoChoice(info.formats ?? [], info.raw_formats);
  if (!choice) return stop(`Очередь: для ${item.url} не нашли подходящий формат`);
  const isAudio = !choice.option.has_video;
  const params: DownloadParams = {
    formatId: isAudio ? choice.option.format_id : buildFormatSelector(choice.option.height || choice.cap, s.settings.defaultCodec),
    outputDir: s.settings.defaultDir || s.currentDir,
    isAudioOnly: isAudio,
    downloadPlaylist: false,
    subtitlesLangs: '',
    channel: info.uploader,
    formatLabel: isAudio ? 'MP3' : `MP4 · ${choice.option.label}`,
    fileSizeLabel: '',
    title: info.title,
  };
  return startDownload({ ...withFetch(base, { queueSeq: null }), info }, item.url, params, item.id, fx);
}

function startDownload(s: LifeState, link: string, params: DownloadParams, jobId: string, fx: Effect[]): LifeState {
  fx.push({ type: 'store', key: KEYS.lastDir, value: params.outputDir });
  fx.push({
    type: 'invoke',
    cmd: 'download_video',
    args: {
      jobId,
      url: link,
      formatId: params.formatId,
      outputDir: params.outputDir,
      isAudioOnly: params.isAudioOnly,
      cookiesBrowser: orNull(s.cookiesBrowser),
      cookiesFile: orNull(s.cookiesFile),
      downloadPlaylist: params.downloadPlaylist,
      subtitlesLangs: orNull(params.subtitlesLangs),
      concurrentFragments: s.settings.concurrentFragments,
      proxy: orNull(s.settings.proxy),
      title: orNull(params.title),
    },
    reply: { type: 'downloadReply', jobId },
  });
  return {
    ...clearError(s, 'refusal'),
    currentUrl: link,
    currentDir: params.outputDir,
    view: 'progress',
    // An end seen before this start must not let the queue start beside it.
    queue: { ...s.queue, kicked: false },
    download: {
      ...s.download,
      completionHandled: false,
      jobId,
      resumeParams: params,
      title: params.title || link,
      dir: params.outputDir,
      format: params.isAudioOnly ? 'mp3' : 'mp4',
      channel: params.channel,
      formatLabel: params.formatLabel,
      sizeLabel: params.fileSizeLabel,
      progress: freshProgress(jobId),
    },
  };
}

function downloadReply(s: LifeState, jobId: string, result: Result<string>, fx: Effect[]): LifeState {
  const fromQueue = s.queue.run === jobId;
  const fromStore = s.download.resuming && s.download.resuming.id === jobId ? s.download.resuming : null;
  let t: LifeState = s;
  if (fromQueue) t = withQueue(t, { run: null });
  if (fromStore) t = withDownload(t, { resuming: null });
  if (result.ok) {
    if (fromQueue) t = clearError(withQueue(t, { items: t.queue.items.filter((q) => q.id !== jobId) }), 'queue');
    if (t.download.jobId !== jobId) return t;
    const id = typeof result.value === 'string' && result.value ? result.value : jobId;
    const p = t.download.progress;
    return withDownload(t, { jobId: id, resumableId: id, progress: p.job_id === jobId ? { ...p, job_id: id } : p });
  }
  if (fromQueue) t = withQueue(t, { armed: false });
  if (fromStore && t.resumableJobs[0]?.id !== fromStore.id)
    t = { ...t, resumableJobs: [fromStore, ...t.resumableJobs.filter((j) => j.id !== fromStore.id)] };
  if (t.download.jobId !== jobId) return t;
  return ended(withDownload(t, { progress: { ...t.download.progress, job_id: jobId, status: `error: ${result.error}` } }), 0, fx);
}

/** The end of the current download, handled once per start wherever the card is. */
function ended(s: LifeState, now: number, fx: Effect[]): LifeState {
  const d = s.download;
  const st = d.progress.status;
  // Only a download this page started has an end to record.
  if (d.completionHandled || d.jobId === null || !isTerminal(st)) return s;
  const t = withQueue(withDownload(s, { completionHandled: true }), { kicked: true });
  const queued = s.queue.items.filter((q) => q.id !== d.jobId).length;
  if (st === 'cancelled') {
    fx.push({ type: 'notify', title: queued ? 'Элемент очереди отменён' : 'Скачивание отменено', body: d.title || 'Загрузка прервана' });
    return t;
  }
  if (st !== 'done') {
    const reason = stripErrorPrefix(st).trim().slice(0, 200);
    fx.push({ type: 'notify', title: queued ? 'Ошибка элемента очереди' : 'Ошибка скачивания', body: `${d.title || 'Видео'} · ${reason}` });
    return t;
  }
  const p = d.progress;
  const size = pickSizeLabel(p.total, p.downloaded, d.sizeLabel);
  const count = p.file_count ?? 1;
  const file = count === 1 ? p.file_path : undefined;
  const entry: HistoryEntry = {
    title: d.title,
    format: d.format,
    outputDir: d.dir,
    ...(file ? { filePath: file } : {}),
    ...(s.currentUrl ? { videoUrl: s.currentUrl } : {}),
    timestamp: now,
    ...(d.channel ? { channel: d.channel } : {}),
    ...(d.formatLabel ? { formatLabel: d.formatLabel } : {}),
    ...(size ? { fileSize: size } : {}),
    fileCount: count,
  };
  const label = count > 1 ? `${d.title || 'Плейлист'} · ${count} файлов` : d.title || 'Файл сохранён';
  const pending: PendingFinish = { entry, label, queued };
  if (!size && file) {
    const key = d.jobId ?? '';
    fx.push({ type: 'invoke', cmd: 'get_file_size_label', args: { path: file }, reply: { type: 'sizeReply', jobId: key } });
    return withDownload(t, { finishing: { ...t.download.finishing, [key]: pending } });
  }
  return writeHistory(t, pending, fx);
}

function writeHistory(s: LifeState, f: PendingFinish, fx: Effect[]): LifeState {
  fx.push({
    type: 'notify',
    title: f.queued ? 'Элемент очереди завершён' : 'Скачивание завершено',
    body: f.queued ? `${f.label} · осталось ${f.queued}` : f.label,
  });
  return { ...s, history: [f.entry, ...s.history].slice(0, HISTORY_LIMIT) };
}

/** The queue runner: after an end, and with nothing else at work, the first waiting link starts. */
function settle(s: LifeState, fx: Effect[]): LifeState {
  const q = s.queue;
  if (!q.armed || !q.kicked || q.items.length === 0 || q.run !== null || s.fetch.loading || isRunning(s)) return s;
  const item = q.items[0];
  const t = withQueue(s, { kicked: false });
  if (s.deps && !s.deps.ffmpeg) return queueStops(t, TEXT.queueNoFfmpeg);
  if (!(s.settings.defaultDir || s.currentDir)) return queueStops(t, TEXT.queueNoDir);
  const asked = askInfo(t, item.url, fx);
  return withQueue(withFetch(asked, { queueSeq: asked.fetch.seq }), { run: item.id });
}
