import type { Codec, FormatOption, RawFormat } from './types';

const codecPrefix = (codec: string) => (codec === 'av1' ? 'av01' : 'avc1');

const hasVideoCodec = (f: RawFormat) => !!f.vcodec && f.vcodec !== 'none';
const noCodec = (c: string | null | undefined) => !c || c === 'none';
const isRawVideo = (f: RawFormat) => hasVideoCodec(f) && !!f.height;
const rawSize = (f: RawFormat) => f.filesize ?? f.filesize_approx ?? 0;

/** Greatest raw height for the codec; null means no limit, 0 means no video at all. */
export function maxHeightForCodec(raw: RawFormat[] | null | undefined, codec: string): number | null {
  if (!raw || raw.length === 0) return null;
  const video = raw.filter(isRawVideo);
  if (video.length === 0) return 0;
  const prefix = codecPrefix(codec);
  const ofCodec = video.filter((f) => f.vcodec!.startsWith(prefix));
  const pool = ofCodec.length ? ofCodec : video;
  return Math.max(...pool.map((f) => f.height!));
}

export function recommendedFormatId(options: FormatOption[], raw?: RawFormat[] | null): string | null {
  const video = options.filter((o) => o.has_video);
  if (video.length === 0) return null;
  const cap = heightCap(raw);
  let best: FormatOption | null = null;
  for (const o of video) {
    const h = o.height ?? 0;
    if (h <= cap && (best === null || h > (best.height ?? 0))) best = o;
  }
  return (best ?? video[0]).format_id;
}

/** 1080, lowered to the greatest raw video height not above it. */
export function heightCap(raw?: RawFormat[] | null): number {
  let cap = 1080;
  if (raw && raw.length) {
    const hs = raw.filter(isRawVideo).map((f) => f.height!).filter((h) => h <= 1080);
    if (hs.length) cap = Math.max(...hs);
  }
  return cap;
}

function bytesOf(f: RawFormat, duration: number): number | null {
  if (f.filesize) return f.filesize;
  if (f.filesize_approx) return f.filesize_approx;
  if (f.tbr && duration > 0) return Math.round((f.tbr * 1000 * duration) / 8);
  return null;
}

function largestFirst(list: RawFormat[], byHeight: boolean): RawFormat[] {
  return list
    .map((f, i) => ({ f, i }))
    .sort((a, b) =>
      (byHeight ? (b.f.height ?? 0) - (a.f.height ?? 0) : 0) || rawSize(b.f) - rawSize(a.f) || a.i - b.i,
    )
    .map((x) => x.f);
}

export function videoPartBytes(raw: RawFormat[], target: number, codec: string, duration: number): number | null {
  const cands = raw.filter((f) => hasVideoCodec(f) && noCodec(f.acodec) && !!f.height && f.height <= target);
  const prefix = codecPrefix(codec);
  const ofCodec = cands.filter((f) => f.vcodec!.startsWith(prefix));
  const pool = ofCodec.length ? ofCodec : cands;
  if (pool.length === 0) return null;
  return bytesOf(largestFirst(pool, true)[0], duration);
}

export function audioPartBytes(raw: RawFormat[], duration: number, ext?: string | null): number | null {
  const cands = raw.filter((f) => !!f.acodec && f.acodec !== 'none' && noCodec(f.vcodec));
  if (cands.length === 0) return null;
  let pool = cands;
  if (ext) {
    const withExt = cands.filter((f) => f.ext === ext);
    if (withExt.length) pool = withExt;
  }
  return bytesOf(largestFirst(pool, false)[0], duration);
}

export function estimateFormatBytes(
  opt: FormatOption,
  raw: RawFormat[] | null | undefined,
  codec: string,
  duration: number | null | undefined,
): number | null {
  const approx = opt.filesize_approx ?? null;
  if (!raw || raw.length === 0) return approx;
  const dur = duration ?? 0;
  if (!opt.has_video) return audioPartBytes(raw, dur, null);
  if (!opt.height) return approx;
  const v = videoPartBytes(raw, opt.height, codec, dur);
  const a = audioPartBytes(raw, dur, 'm4a');
  if (v === null && a === null) return approx;
  return (v ?? 0) + (a ?? 0);
}

export function formatApproxSize(bytes: number | null | undefined): string {
  if (!bytes) return '—';
  if (bytes >= 1073741824) return `≈ ${(bytes / 1073741824).toFixed(2).replace('.', ',')} ГБ`;
  if (bytes >= 1048576) return `≈ ${Math.round(bytes / 1048576)} МБ`;
  return `≈ ${Math.round(bytes / 1024)} КБ`;
}

export function buildFormatSelector(height: number, codec: string): string {
  const h = String(height);
  const p = codecPrefix(codec);
  return (
    `bestvideo[height<=${h}][vcodec^=${p}]+bestaudio[ext=m4a]/` +
    `bestvideo[height<=${h}][ext=mp4]+bestaudio[ext=m4a]/` +
    `bestvideo[height<=${h}]+bestaudio[ext=m4a]/` +
    `bestvideo[height<=${h}]+bestaudio/best[height<=${h}]/` +
    // also a file whose height yt-dlp does not know (a plain link to a video file)
    `best[height<=?${h}]`
  );
}

/** The label of the one option offered when no raw format tells its height. */
const UNKNOWN_HEIGHT_LABEL = 'Исходное качество';

/** The video options the card offers under the raw height limit. */
export function videoOptions(formats: FormatOption[], raw: RawFormat[] | null | undefined, codec: Codec): FormatOption[] {
  const video = formats.filter((o) => o.has_video);
  if (video.length === 0) return [];
  // Every stream says it holds no picture (a plain link to an audio file): there is no video to offer.
  if (raw && raw.length > 0 && raw.every((f) => f.vcodec === 'none')) return [];
  const limit = maxHeightForCodec(raw, codec);
  const within = video.filter((o) => limit === null || (o.height ?? 0) <= limit);
  if (within.length) return within;
  let lowest = video[0];
  for (const o of video) if ((o.height ?? 0) < (lowest.height ?? 0)) lowest = o;
  // Every option is taller than the video: the lowest one, named by the real height when the raw
  // formats tell it, or by no height when a format of unknown codec may be the video itself.
  if (limit && lowest.height) {
    return [{ ...lowest, height: limit, label: lowest.label.replace(`${lowest.height}p`, `${limit}p`) }];
  }
  const unknown = (raw ?? []).filter((f) => !f.vcodec);
  if (limit === 0 && unknown.length) {
    // The file comes as the site has it (a .webm stays a .webm): named by its own extension when
    // every stream that may be it agrees on one.
    const exts = new Set(unknown.map((f) => f.ext).filter((e) => e));
    const ext = exts.size === 1 ? [...exts][0] : lowest.ext;
    return [{ ...lowest, height: null, ext, label: UNKNOWN_HEIGHT_LABEL }];
  }
  return [lowest];
}

export function audioOptions(formats: FormatOption[]): FormatOption[] {
  return formats.filter((o) => !o.has_video);
}

/**
 * The option a fresh video card selects: the recommended one of its video list, else the first of
 * that list, else the first audio option. The queue starts its links with the same choice.
 */
export function defaultChoice(formats: FormatOption[], raw: RawFormat[] | null | undefined, codec: Codec): FormatOption | null {
  const video = videoOptions(formats, raw, codec);
  const list = video.length ? video : audioOptions(formats);
  const id = recommendedFormatId(list, raw);
  return list.find((o) => o.format_id === id) ?? list[0] ?? null;
}

/** How a chosen option is named on the download card, in the history and in the queue alike. */
export function choiceLabel(option: FormatOption | null): string {
  return option ? `${option.ext.toUpperCase()} · ${option.label}` : 'MP4';
}

export function formatDuration(seconds: number | null | undefined): string {
  const t = Math.max(0, Math.floor(seconds ?? 0));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  const ss = String(s).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

export function formatViews(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1).replace('.', ',')} млн`;
  if (n >= 1000) return `${(n / 1000).toFixed(1).replace('.', ',')} тыс`;
  return String(n);
}

export function formatUploadDate(d: string): string {
  return d.length === 8 ? `${d.slice(6, 8)}.${d.slice(4, 6)}.${d.slice(0, 4)}` : d;
}
