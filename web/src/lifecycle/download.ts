// The current download: its start, its progress, pause, resume and cancel, and the history entry and
// notice its end leaves. The stored jobs of the banner are resumed here too.
import type { DownloadParams, DownloadProgress, HistoryEntry, ResumableJob } from '../types';
import { HISTORY_LIMIT, KEYS } from '../storage';
import { fileNameOf, isMeaningfulSize, isTerminal, pickSizeLabel, stripErrorPrefix } from '../text';
import type { Fx, LifeState, PendingFinish, Result } from './state';
import { clearError, freshProgress, orNull, withDownload } from './state';
import { isRunning } from './turn';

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

export function startDownload(s: LifeState, link: string, params: DownloadParams, jobId: string, fx: Fx): LifeState {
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
    reply: { type: 'downloadReply', jobId, url: link, dir: params.outputDir },
  });
  return {
    ...clearError(s, 'refusal'),
    currentUrl: link,
    currentDir: params.outputDir,
    view: 'progress',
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

/** «Скачать» on the card: the card's link with the card's choice. */
export function downloadFromCard(s: LifeState, params: DownloadParams, jobId: string, fx: Fx): LifeState {
  return startDownload(s, s.currentUrl, { ...params, title: params.title || (s.info?.title ?? '') }, jobId, fx);
}

/** «Продолжить» on the card: the paused job again, under its stored id. */
export function resume(s: LifeState, jobId: string, fx: Fx): LifeState {
  const d = s.download;
  const params = { ...d.resumeParams!, title: d.title || d.resumeParams!.title };
  return startDownload(s, s.currentUrl, params, d.resumableId ?? d.jobId ?? jobId, fx);
}

/** «Продолжить» on the banner: the stored job leaves the banner and starts under its own id. */
export function resumeStored(s: LifeState, job: ResumableJob, fx: Fx): LifeState {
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

export function forgetStored(s: LifeState, job: ResumableJob, fx: Fx): LifeState {
  fx.push({ type: 'invoke', cmd: 'clear_resumable', args: { id: job.id }, onError: { level: 'warn', text: 'clear_resumable failed:' } });
  return { ...s, resumableJobs: s.resumableJobs.filter((j) => j.id !== job.id) };
}

export function downloadReply(
  s: LifeState,
  { jobId, url, dir, result }: { jobId: string; url: string; dir: string; result: Result<string> },
  fx: Fx,
): LifeState {
  const fromStore = s.download.resuming && s.download.resuming.id === jobId ? s.download.resuming : null;
  let t: LifeState = fromStore ? withDownload(s, { resuming: null }) : s;
  if (result.ok) {
    // The download took over every stored job of its link and folder, whichever way it was started:
    // none of them is there to resume any more.
    const left = t.resumableJobs.filter((j) => j.url !== url || j.output_dir !== dir);
    if (left.length !== t.resumableJobs.length) t = { ...t, resumableJobs: left };
    if (t.download.jobId !== jobId) return t;
    const id = typeof result.value === 'string' && result.value ? result.value : jobId;
    const p = t.download.progress;
    return withDownload(t, { jobId: id, resumableId: id, progress: p.job_id === jobId ? { ...p, job_id: id } : p });
  }
  // A refused stored job goes back to the top of the banner.
  if (fromStore && t.resumableJobs[0]?.id !== fromStore.id)
    t = { ...t, resumableJobs: [fromStore, ...t.resumableJobs.filter((j) => j.id !== fromStore.id)] };
  if (t.download.jobId !== jobId) return t;
  return ended(withDownload(t, { progress: { ...t.download.progress, job_id: jobId, status: `error: ${result.error}` } }), 0, fx);
}

export function progress(s: LifeState, payload: DownloadProgress, now: number, fx: Fx): LifeState {
  const p = applyProgress(s.download.progress, payload, s.download.jobId);
  if (!p) return s;
  return ended(withDownload(s, { progress: p }), now, fx);
}

export function cancel(s: LifeState, fx: Fx): LifeState {
  const d = s.download;
  const st = d.progress.status;
  if (st !== 'paused') {
    if (!isRunning(s)) return s;
    fx.push({ type: 'invoke', cmd: 'cancel_download', args: {}, onError: { level: 'error', text: 'Cancel failed:' } });
    return s;
  }
  // A paused download has already ended on the native side: only its stored job remains.
  if (d.resumableId)
    fx.push({ type: 'invoke', cmd: 'clear_resumable', args: { id: d.resumableId }, onError: { level: 'error', text: 'clear_resumable failed:' } });
  return ended(withDownload(s, { resumableId: null, progress: { ...d.progress, status: 'cancelled' } }), 0, fx);
}

/**
 * What the saved file is: the extension of the one file the end names (a plain link to a WebM or MKV
 * file stays what it is), else what was asked for. A label that named the asked-for container names
 * the file's own.
 */
export function savedKind(asked: string, label: string, file: string | undefined): { format: string; formatLabel: string } {
  const ext = /\.([A-Za-z0-9]{2,5})$/.exec(fileNameOf(file ?? ''))?.[1].toLowerCase();
  if (!ext || ext === asked) return { format: asked, formatLabel: label };
  const named = asked.toUpperCase();
  let formatLabel = label;
  if (label === named) formatLabel = ext.toUpperCase();
  else if (label.startsWith(`${named} · `)) formatLabel = `${ext.toUpperCase()}${label.slice(named.length)}`;
  return { format: ext, formatLabel };
}

/** The end of the current download, handled once per start wherever the card is. */
function ended(s: LifeState, now: number, fx: Fx): LifeState {
  const d = s.download;
  const st = d.progress.status;
  // Only a download this page started has an end to record.
  if (d.completionHandled || d.jobId === null || !isTerminal(st)) return s;
  const t = withDownload(s, { completionHandled: true });
  // The notices of a queue item say so, and how many links still wait.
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
  const kind = savedKind(d.format, d.formatLabel, file);
  const entry: HistoryEntry = {
    title: d.title,
    format: kind.format,
    outputDir: d.dir,
    ...(file ? { filePath: file } : {}),
    ...(s.currentUrl ? { videoUrl: s.currentUrl } : {}),
    timestamp: now,
    ...(d.channel ? { channel: d.channel } : {}),
    ...(kind.formatLabel ? { formatLabel: kind.formatLabel } : {}),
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

/** The size of a finished file: its history entry is written now. */
export function sizeReply(s: LifeState, jobId: string, result: Result<string | null>, fx: Fx): LifeState {
  const pending = s.download.finishing[jobId];
  if (!pending) return s;
  const { [jobId]: _, ...rest } = s.download.finishing;
  const size = result.ok && typeof result.value === 'string' && isMeaningfulSize(result.value) ? result.value : null;
  return writeHistory(withDownload(s, { finishing: rest }), { ...pending, entry: size ? { ...pending.entry, fileSize: size } : pending.entry }, fx);
}

function writeHistory(s: LifeState, f: PendingFinish, fx: Fx): LifeState {
  fx.push({
    type: 'notify',
    title: f.queued ? 'Элемент очереди завершён' : 'Скачивание завершено',
    body: f.queued ? `${f.label} · осталось ${f.queued}` : f.label,
  });
  return { ...s, history: [f.entry, ...s.history].slice(0, HISTORY_LIMIT) };
}

/** Sizes found later for history entries, applied only to the list they were asked for. */
export function historySizes(s: LifeState, basis: HistoryEntry[], sizes: (string | null)[]): LifeState {
  if (s.history !== basis) return s;
  let changed = false;
  const list = s.history.map((entry, i) => {
    const size = sizes[i];
    if (!size || !isMeaningfulSize(size) || isMeaningfulSize(entry.fileSize)) return entry;
    changed = true;
    return { ...entry, fileSize: size };
  });
  return changed ? { ...s, history: list } : s;
}
