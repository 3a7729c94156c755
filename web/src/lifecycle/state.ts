// The lifecycle's state, its events and the effects it asks for: data only, shared by its parts.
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
} from '../types';

export type Result<T> = { ok: true; value: T } | { ok: false; error: string };

/** What a running command reports back to, as data; App adds the result. */
export type ReplyTag =
  | { type: 'fetchReply'; seq: number }
  | { type: 'downloadReply'; jobId: string; url: string; dir: string }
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

/** A finished download waiting for its size before its history entry is written. */
export interface PendingFinish {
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
}

/** Links waiting their turn, and the item the queue is starting. */
export interface QueuePart {
  items: QueueItem[];
  armed: boolean;
  /** The queue item being started (its fetch or its download_video in flight); null when none. */
  run: string | null;
  /** The number of the fetch that asks for that item's metadata, while it runs. */
  fetchSeq: number | null;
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
  /** The end of this start has been recorded (history, notice); later ends of it are echoes. */
  completionHandled: boolean;
  resumeParams: DownloadParams | null;
  resumableId: string | null;
  /** The stored job the current start came from, returned to the banner when the start fails. */
  resuming: ResumableJob | null;
  finishing: Record<string, PendingFinish>;
}

/**
 * Whose the free worker is: the queue's after an end, or after «Запустить» with nothing at work;
 * the user's once they start a fetch or a download themselves.
 */
export type Turn = 'user' | 'queue';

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
  turn: Turn;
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
  | { type: 'downloadReply'; jobId: string; url: string; dir: string; result: Result<string> }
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
  queueNoFfmpeg: (ffmpeg: string) =>
    `Очередь приостановлена: ffmpeg недоступен. Восстановите bundled-файл или укажите ${ffmpeg} в Настройках.`,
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
    turn: 'user',
    fetch: { loading: false, seq: 0, url: '' },
    queue: { items: init.queue.items, armed: init.queue.armed, run: null, fetchSeq: null },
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

export type Fx = Effect[];

export const orNull = (s: string) => (s ? s : null);

export const withFetch = (s: LifeState, patch: Partial<FetchPart>): LifeState => ({ ...s, fetch: { ...s.fetch, ...patch } });
export const withQueue = (s: LifeState, patch: Partial<QueuePart>): LifeState => ({ ...s, queue: { ...s.queue, ...patch } });
export const withDownload = (s: LifeState, patch: Partial<DownloadPart>): LifeState => ({
  ...s,
  download: { ...s.download, ...patch },
});

/** An error about `of` that no longer holds goes away. */
export const clearError = (s: LifeState, of: LifeState['errorOf']): LifeState =>
  s.errorOf === of && s.errorText ? { ...s, errorText: '', errorOf: null } : s;

/** Ends the fetches sent so far: the user's cancel, or a queue row taken out while it fetches. */
export const CANCEL_FETCH: Effect = {
  type: 'invoke',
  cmd: 'cancel_fetch_info',
  args: {},
  onError: { level: 'error', text: 'Cancel fetch failed:' },
};
