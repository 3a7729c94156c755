// Small text rules of the download card, history and update prompts.

import type { DependencyStatus } from './types';

export function isMeaningfulText(s: string | null | undefined): boolean {
  const t = (s ?? '').trim().toLowerCase();
  if (!t) return false;
  return t !== 'n/a' && t !== 'na' && !t.startsWith('unknown');
}

export function isMeaningfulSize(s: string | null | undefined): boolean {
  const t = (s ?? '').trim();
  if (!t || t === '—') return false;
  return !['unknown', 'n/a', 'na', '-'].includes(t.toLowerCase());
}

const UNIT_RE = /(?:b|kb|mb|gb|кб|мб|гб|kib|mib|gib)/i;
const PLAIN_RE = /^\d[\d.,\s]*(?:b|kb|mb|gb|кб|мб|гб)?$/i;

function sizeFrom(text: string): string | null {
  if (!isMeaningfulSize(text)) return null;
  const at = text.lastIndexOf(' / ');
  if (at >= 0) {
    const tail = text.slice(at + 3).trim();
    if (isMeaningfulSize(tail)) return tail;
  }
  if ((/\d/.test(text) && UNIT_RE.test(text)) || PLAIN_RE.test(text)) return text;
  return null;
}

export function pickSizeLabel(total?: string | null, downloaded?: string | null, estimate?: string | null): string | null {
  for (const s of [total, downloaded, estimate]) {
    if (!s || !s.trim()) continue;
    const r = sizeFrom(s.trim());
    if (r) return r;
  }
  const e = (estimate ?? '').trim();
  return isMeaningfulSize(e) ? e : null;
}

/** Drops one leading "error:" and the blanks after it. */
export function stripErrorPrefix(status: string): string {
  return status.replace(/^error:\s*/i, '');
}

/** The text after `prefix`, unless the native side already put that same prefix in front. */
export function withPrefix(prefix: string, text: unknown): string {
  const t = String(text);
  return t.startsWith(prefix) ? t : prefix + t;
}

export function isTerminal(status: string): boolean {
  return status === 'done' || status === 'cancelled' || status.startsWith('error');
}

export function formatAge(timestamp: number, now: number): string {
  const min = Math.floor((now - timestamp) / 60000);
  if (min < 1) return 'только что';
  if (min < 60) return `${min} мин назад`;
  const h = Math.floor(min / 60);
  if (h < 24) return `${h} ч назад`;
  return `${Math.floor(h / 24)} дн. назад`;
}

export function formatElapsed(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export function formatVersionDate(version: string): string {
  const m = /^(\d{4})\.(\d{2})\.(\d{2})$/.exec(version.trim());
  return m ? `${m[3]}.${m[2]}.${m[1].slice(2)}` : version;
}

export function formatUpdateBytes(n: number | null | undefined): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return '0 Б';
  const units = ['Б', 'КБ', 'МБ', 'ГБ'];
  let p = 0;
  let v = n;
  while (v >= 1024 && p < 3) {
    v /= 1024;
    p++;
  }
  return `${v >= 10 || p === 0 ? Math.round(v) : v.toFixed(1)} ${units[p]}`;
}

export function updatePercent(p: { downloaded?: number | null; total?: number | null } | null | undefined): number | null {
  if (!p || !p.total || p.total <= 0) return null;
  return Math.min(100, Math.max(0, Math.round(((p.downloaded ?? 0) / p.total) * 100)));
}

export function mapAppUpdateError(error: unknown): string {
  const t = (error == null ? '' : String(error)).toLowerCase();
  const has = (...ws: string[]) => ws.some((w) => t.includes(w));
  if (has('signature', 'verification', 'public key')) return 'Проверка подписи обновления не пройдена. Файл не был установлен.';
  if (has('updater unavailable', 'pubkey', 'endpoint')) return 'Канал обновлений приложения пока не настроен.';
  if (has('network', 'request', 'connection', 'dns', 'timed out', 'http'))
    return 'Не удалось связаться с сервером обновлений. Проверьте интернет и попробуйте позже.';
  if (has('no longer available')) return 'Это обновление больше недоступно. Выполните проверку ещё раз.';
  return 'Не удалось обновить приложение. Попробуйте позже или откройте логи в настройках.';
}

export function formatLastChecked(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getDate())}.${p(d.getMonth() + 1)}, ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function fileNameOf(path: string): string {
  const i = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  return path.slice(i + 1);
}

/** A tool's file name on this system ("ffmpeg", or "ffmpeg.exe" on Windows), as the native side tells it. */
export function toolName(deps: Pick<DependencyStatus, 'ffmpeg_name' | 'yt_dlp_name'> | null | undefined, tool: 'ffmpeg' | 'yt-dlp'): string {
  return (tool === 'ffmpeg' ? deps?.ffmpeg_name : deps?.yt_dlp_name) ?? tool;
}
