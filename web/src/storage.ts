// The page's stores in the web view's local storage. Reads never fail the
// page: bad or missing values give defaults; failing writes are ignored.
import type { HistoryEntry, QueueItem, UiSettings, UpdateSnooze } from './types';

export const KEYS = {
  history: 'kx-history',
  lastDir: 'kx-last-dir',
  cookiesBrowser: 'kx-cookies-browser',
  cookiesFile: 'kx-cookies-file',
  settings: 'kx-settings-v1',
  queue: 'kx-queue-v1',
  lastAttempt: 'lumok-app-update-last-attempt',
  snooze: 'lumok-app-update-snooze',
} as const;

export const HISTORY_LIMIT = 50;

export const DEFAULT_SETTINGS: UiSettings = {
  defaultDir: '',
  defaultCodec: 'h264',
  concurrentFragments: 4,
  proxy: '',
  clipboardWatcher: false,
};

export function readText(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* storage full or unavailable: the page keeps its in-memory state */
  }
}

export function removeKey(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    /* ignored */
  }
}

/** Writes the text, or removes the key for null. */
export function writeOrRemove(key: string, value: string | null): void {
  if (value === null) removeKey(key);
  else writeText(key, value);
}

function readJson(key: string): unknown {
  const t = readText(key);
  if (t === null) return undefined;
  try {
    return JSON.parse(t);
  } catch {
    return undefined;
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

const optText = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

/** One stored history record read field by field; a missing or mistyped required field drops it,
 *  a mistyped optional one is left out. */
export function readHistoryEntry(v: unknown): HistoryEntry | null {
  if (!isObject(v)) return null;
  const { title, format, outputDir, timestamp } = v;
  if (typeof title !== 'string' || typeof format !== 'string' || typeof outputDir !== 'string') return null;
  if (typeof timestamp !== 'number' || !Number.isFinite(timestamp)) return null;
  const e: HistoryEntry = { title, format, outputDir, timestamp, fileCount: isCount(v.fileCount) && v.fileCount > 0 ? v.fileCount : 1 };
  const optional = { filePath: v.filePath, videoUrl: v.videoUrl, channel: v.channel, formatLabel: v.formatLabel, fileSize: v.fileSize };
  for (const [k, x] of Object.entries(optional)) {
    const t = optText(x);
    if (t !== undefined) e[k as keyof typeof optional] = t;
  }
  return e;
}

export function readQueueItem(v: unknown): QueueItem | null {
  if (!isObject(v) || typeof v.id !== 'string' || !v.id || typeof v.url !== 'string' || !v.url) return null;
  return { id: v.id, url: v.url, addedAt: typeof v.addedAt === 'number' && Number.isFinite(v.addedAt) ? v.addedAt : 0 };
}

function readList<T>(key: string, read: (v: unknown) => T | null): T[] {
  const v = readJson(key);
  if (!Array.isArray(v)) return [];
  const out: T[] = [];
  for (const x of v) {
    const r = read(x);
    if (r !== null) out.push(r);
  }
  return out;
}

export function loadHistory(): HistoryEntry[] {
  return readList(KEYS.history, readHistoryEntry);
}

/** The stored form of the history, capped; null (the key removed) when it is empty. */
export function historyText(list: HistoryEntry[]): string | null {
  return list.length ? JSON.stringify(list.slice(0, HISTORY_LIMIT)) : null;
}

export function saveHistory(list: HistoryEntry[]): void {
  writeOrRemove(KEYS.history, historyText(list));
}

export const FRAGMENT_CHOICES = [1, 2, 4, 8, 16];

/** Defaults overlaid by the stored keys; a field of the wrong kind keeps its default,
 *  since it would otherwise be sent to the native side and fail every download. */
export function loadSettings(): UiSettings {
  const v = readJson(KEYS.settings);
  const s = { ...DEFAULT_SETTINGS };
  if (!isObject(v)) return s;
  if (typeof v.defaultDir === 'string') s.defaultDir = v.defaultDir;
  if (v.defaultCodec === 'h264' || v.defaultCodec === 'av1') s.defaultCodec = v.defaultCodec;
  if (typeof v.concurrentFragments === 'number' && FRAGMENT_CHOICES.includes(v.concurrentFragments))
    s.concurrentFragments = v.concurrentFragments;
  if (typeof v.proxy === 'string') s.proxy = v.proxy;
  if (typeof v.clipboardWatcher === 'boolean') s.clipboardWatcher = v.clipboardWatcher;
  return s;
}

export function saveSettings(s: UiSettings): void {
  writeText(KEYS.settings, JSON.stringify(s));
}

/** Stored links wait for the user; an empty or unreadable store leaves the queue armed. */
export function loadQueue(): { items: QueueItem[]; armed: boolean } {
  const items = readList(KEYS.queue, readQueueItem);
  if (items.length > 0) return { items, armed: false };
  return { items: [], armed: true };
}

/** The stored form of the queue; null (the key removed) when it is empty. */
export function queueText(items: QueueItem[]): string | null {
  return items.length ? JSON.stringify(items) : null;
}

export function saveQueue(items: QueueItem[]): void {
  writeOrRemove(KEYS.queue, queueText(items));
}

/** Writes the text, or removes the key when the text is empty. */
export function storeOrRemove(key: string, value: string): void {
  writeOrRemove(key, value || null);
}

export function loadLastAttempt(): number | null {
  const t = readText(KEYS.lastAttempt);
  const n = t === null || t.trim() === '' ? NaN : Number(t);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function saveLastAttempt(ms: number): void {
  writeText(KEYS.lastAttempt, String(ms));
}

/** True when the stored snooze holds for this version; an unreadable value is removed. */
export function snoozeHolds(version: string, now: number): boolean {
  const t = readText(KEYS.snooze);
  if (t === null) return false;
  let v: unknown;
  try {
    v = JSON.parse(t);
  } catch {
    v = undefined;
  }
  if (!isObject(v) || typeof v.version !== 'string') {
    removeKey(KEYS.snooze);
    return false;
  }
  const until = Number(v.until);
  return v.version === version && Number.isFinite(until) && until > now;
}

export function saveSnooze(s: UpdateSnooze): void {
  writeText(KEYS.snooze, JSON.stringify(s));
}

export function clearSnooze(): void {
  removeKey(KEYS.snooze);
}

export function initialCurrentDir(settings: UiSettings): string {
  const last = readText(KEYS.lastDir);
  return settings.defaultDir || (last && last.trim() ? last : '');
}
