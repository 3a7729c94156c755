import { useCallback, useEffect, useReducer, useRef } from 'preact/hooks';
import type {
  AppUpdateInfo,
  AppUpdateProgress,
  DependencyStatus,
  DownloadParams,
  DownloadProgress,
  HistoryEntry,
  QueueItem,
  ResumableJob,
  UiSettings,
  VideoInfo,
  View,
  YtDlpUpdateCheck,
} from './types';
import * as store from './storage';
import { KEYS } from './storage';
import { askYesNo, invoke, listen, openUrl, pickFile, readClipboard, showAlert } from './shell';
import { notifyDesktop } from './notify';
import { extractLinks } from './links';
import { autoChoice, buildFormatSelector } from './formats';
import { fileNameOf, formatVersionDate, isMeaningfulSize, isTerminal, mapAppUpdateError, pickSizeLabel, stripErrorPrefix } from './text';
import { Icon, Spinner } from './icons';
import { TitleBar } from './components/TitleBar';
import { BrandRow, COOKIE_BROWSERS, type StatusKind } from './components/BrandRow';
import { ErrorBanner } from './components/Banner';
import { UrlBar } from './components/UrlBar';
import { HowToCards } from './components/HowToCards';
import { VideoCard } from './components/VideoCard';
import { DownloadCard } from './components/DownloadCard';
import { QueuePanel } from './components/QueuePanel';
import { ResumableBanner } from './components/ResumableBanner';
import { HistoryList } from './components/HistoryList';
import { TroubleshootPanel } from './components/TroubleshootPanel';
import { SettingsModal } from './components/SettingsModal';
import { LogViewer } from './components/LogViewer';
import { UpdateCard, UpdateErrorBanner } from './components/UpdateCard';

export const AUTO_CHECK_DELAY_MS = 4000;
export const AUTO_CHECK_INTERVAL_MS = 21_600_000;
export const SNOOZE_MS = 86_400_000;

export interface RootState {
  view: View;
  loading: boolean;
  errorText: string;
  info: VideoInfo | null;
  currentUrl: string;
  currentDir: string;
  cookiesBrowser: string;
  cookiesFile: string;
  ytdlpVersion: string;
  ytdlpCheck: YtDlpUpdateCheck | null;
  refreshing: boolean;
  dragOver: boolean;
  settings: UiSettings;
  settingsOpen: boolean;
  logsOpen: boolean;
  deps: DependencyStatus | null;
  queueItems: QueueItem[];
  armed: boolean;
  kicked: boolean;
  autoRunning: boolean;
  clipboardLink: string | null;
  lastClipboardText: string;
  appUpdateInfo: AppUpdateInfo | null;
  appUpdatePhase: string;
  appUpdateProgress: AppUpdateProgress | null;
  appUpdateError: string;
  appUpdateLastChecked: number | null;
  updateInFlight: boolean;
  resumableJobs: ResumableJob[];
  progress: DownloadProgress;
  videoTitle: string;
  downloadDir: string;
  downloadFormat: string;
  downloadChannel: string;
  downloadFormatLabel: string;
  downloadSizeLabel: string;
  history: HistoryEntry[];
  completionHandled: boolean;
  currentJobId: string | null;
  resumeParams: DownloadParams | null;
  resumableId: string | null;
}

const freshProgress = (jobId?: string): DownloadProgress => ({
  ...(jobId ? { job_id: jobId } : {}),
  percent: 0,
  speed: '',
  eta: '',
  downloaded: '',
  total: '',
  status: 'downloading',
});

function initialState(): RootState {
  const settings = store.loadSettings();
  const queue = store.loadQueue();
  return {
    view: 'input',
    loading: false,
    errorText: '',
    info: null,
    currentUrl: '',
    currentDir: store.initialCurrentDir(settings),
    cookiesBrowser: store.readText(KEYS.cookiesBrowser) ?? '',
    cookiesFile: store.readText(KEYS.cookiesFile) ?? '',
    ytdlpVersion: '',
    ytdlpCheck: null,
    refreshing: false,
    dragOver: false,
    settings,
    settingsOpen: false,
    logsOpen: false,
    deps: null,
    queueItems: queue.items,
    armed: queue.armed,
    kicked: false,
    autoRunning: false,
    clipboardLink: null,
    lastClipboardText: '',
    appUpdateInfo: null,
    appUpdatePhase: 'idle',
    appUpdateProgress: null,
    appUpdateError: '',
    appUpdateLastChecked: null,
    updateInFlight: false,
    resumableJobs: [],
    progress: freshProgress(),
    videoTitle: '',
    downloadDir: '',
    downloadFormat: 'mp4',
    downloadChannel: '',
    downloadFormatLabel: '',
    downloadSizeLabel: '',
    history: store.loadHistory(),
    completionHandled: false,
    currentJobId: null,
    resumeParams: null,
    resumableId: null,
  };
}

export function newJobId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

export function newQueueId(): string {
  return `${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
}

const orNull = (s: string) => (s ? s : null);

export function isBusy(s: Pick<RootState, 'view' | 'progress'>): boolean {
  return s.view === 'progress' && ['downloading', 'merging', 'paused'].includes(s.progress.status);
}

export function statusLine(s: RootState): { text: string; kind: StatusKind } {
  const st = s.progress.status;
  let kind: StatusKind = 'ready';
  if (s.view === 'progress' && st === 'downloading') kind = 'busy';
  else if (s.errorText || st.startsWith('error')) kind = 'error';
  let text: string;
  if (s.view === 'progress') {
    if (st === 'done') text = 'готово';
    else if (st === 'merging') text = 'обработка…';
    else if (st === 'paused') text = 'пауза';
    else if (st === 'cancelled') text = 'отменено';
    else if (st.startsWith('error')) text = 'ошибка';
    else text = `скачивание · ${Math.round(s.progress.percent)}%`;
  } else if (s.loading) text = 'анализ…';
  else if (s.info) text = 'видео найдено';
  else text = s.history.length ? `готов · ${s.history.length} в истории` : 'готов';
  return { text, kind };
}

export function refreshTitle(version: string, check: YtDlpUpdateCheck | null): string {
  let t = version ? `Последнее обновление yt-dlp — ${formatVersionDate(version)}` : 'Проверить обновление yt-dlp';
  if (check?.has_update && check.latest) t += ` · доступно ${formatVersionDate(check.latest)}`;
  return t;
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

function useRootState() {
  const ref = useRef<RootState | null>(null);
  if (ref.current === null) ref.current = initialState();
  const [, force] = useReducer((n: number) => n + 1, 0);
  const set = useCallback((patch: Partial<RootState> | ((s: RootState) => Partial<RootState>)) => {
    const cur = ref.current!;
    const p = typeof patch === 'function' ? patch(cur) : patch;
    ref.current = { ...cur, ...p };
    force(0);
  }, []);
  return { s: ref.current, set, get: () => ref.current! };
}

export function App() {
  const { s, set, get } = useRootState();
  const fetchSeq = useRef(0);
  const dragCount = useRef(0);

  // ---------- history ----------
  const setHistory = (list: HistoryEntry[]) => {
    const cut = list.slice(0, store.HISTORY_LIMIT);
    set({ history: cut });
    store.saveHistory(cut);
  };

  // ---------- navigation ----------
  const goHome = () => {
    if (isBusy(get())) return;
    set({ view: 'input', info: null, currentUrl: '', errorText: '', loading: false });
  };
  const dismissCard = () => set({ view: 'input' });

  // ---------- metadata ----------
  const fetchArgs = (url: string) => {
    const r = get();
    return {
      url,
      cookiesBrowser: orNull(r.cookiesBrowser),
      cookiesFile: orNull(r.cookiesFile),
      proxy: orNull(r.settings.proxy),
    };
  };

  const fetchVideoInfo = async (link: string) => {
    const seq = ++fetchSeq.current;
    set({ loading: true, errorText: '' });
    try {
      const info = await invoke<VideoInfo>('get_video_info', fetchArgs(link));
      if (seq !== fetchSeq.current) return;
      set({ info, currentUrl: link, view: 'info' });
    } catch (e) {
      if (seq !== fetchSeq.current) return;
      const text = String(e);
      if (!/запрос отмен[её]н/i.test(text)) set({ errorText: text });
    } finally {
      // Only the newest fetch owns the loading flag.
      if (seq === fetchSeq.current) set({ loading: false });
    }
  };

  const cancelFetch = () => {
    invoke('cancel_fetch_info').catch((e) => console.error('Cancel fetch failed:', e));
  };

  // ---------- queue ----------
  const enqueueLink = (url: string) => {
    set((r) => ({ queueItems: [...r.queueItems, { id: newQueueId(), url, addedAt: Date.now() }], armed: true }));
  };

  const submitLink = (link: string) => {
    if (isBusy(get())) enqueueLink(link);
    else void fetchVideoInfo(link);
  };

  const submitBatch = (links: string[]) => {
    if (links.length === 0) return;
    if (isBusy(get())) {
      links.forEach(enqueueLink);
      return;
    }
    void fetchVideoInfo(links[0]);
    links.slice(1).forEach(enqueueLink);
  };

  // ---------- downloads ----------
  const startDownload = async (link: string, params: DownloadParams, jobId: string = newJobId()): Promise<boolean> => {
    const r = get();
    set({
      completionHandled: false,
      // An end seen before this start must not let the queue start beside it.
      kicked: false,
      currentJobId: jobId,
      resumeParams: params,
      currentUrl: link,
      videoTitle: params.title || link,
      downloadDir: params.outputDir,
      currentDir: params.outputDir,
      downloadFormat: params.isAudioOnly ? 'mp3' : 'mp4',
      downloadChannel: params.channel,
      downloadFormatLabel: params.formatLabel,
      downloadSizeLabel: params.fileSizeLabel,
      progress: freshProgress(jobId),
      view: 'progress',
    });
    store.writeText(KEYS.lastDir, params.outputDir);
    try {
      const confirmed = await invoke<string>('download_video', {
        jobId,
        url: link,
        formatId: params.formatId,
        outputDir: params.outputDir,
        isAudioOnly: params.isAudioOnly,
        cookiesBrowser: orNull(r.cookiesBrowser),
        cookiesFile: orNull(r.cookiesFile),
        downloadPlaylist: params.downloadPlaylist,
        subtitlesLangs: orNull(params.subtitlesLangs),
        concurrentFragments: r.settings.concurrentFragments,
        proxy: orNull(r.settings.proxy),
        title: orNull(params.title),
      });
      const id = typeof confirmed === 'string' && confirmed ? confirmed : jobId;
      set({ currentJobId: id, resumableId: id });
      return true;
    } catch (e) {
      set((cur) => ({ progress: { ...cur.progress, job_id: jobId, status: `error: ${e}` } }));
      return false;
    }
  };

  const downloadFromCard = (params: DownloadParams) => {
    const r = get();
    if (!r.info || !r.currentUrl) return;
    void startDownload(r.currentUrl, { ...params, title: params.title || r.info.title });
  };

  const pauseCurrent = () => {
    invoke('pause_download').catch((e) => console.error('Pause failed:', e));
  };

  const resumeCurrent = () => {
    const r = get();
    if (!r.resumeParams || !r.currentUrl) {
      console.warn('Resume без сохранённых параметров загрузки — ignore');
      return;
    }
    void startDownload(
      r.currentUrl,
      { ...r.resumeParams, title: r.videoTitle || r.resumeParams.title },
      r.resumableId ?? r.currentJobId ?? newJobId(),
    );
  };

  const cancelCurrent = () => {
    const r = get();
    if (r.progress.status === 'paused') {
      if (r.resumableId) {
        invoke('clear_resumable', { id: r.resumableId }).catch((e) => console.error('clear_resumable failed:', e));
      }
      set((cur) => ({ resumableId: null, progress: { ...cur.progress, status: 'cancelled' } }));
      return;
    }
    invoke('cancel_download').catch((e) => console.error('Cancel failed:', e));
  };

  const openFile = (path: string) => {
    invoke('open_file', { path }).catch((e) => showAlert(`Не удалось открыть файл: ${e}`));
  };

  const openFolder = (path: string) => {
    invoke('open_in_explorer', { path }).catch((e) => console.error('Open folder failed:', e));
  };

  const runQueueItem = async (item: QueueItem): Promise<boolean> => {
    const r = get();
    const dir = r.settings.defaultDir || r.currentDir;
    if (r.deps && !r.deps.ffmpeg) {
      set({
        errorText:
          'Очередь приостановлена: ffmpeg недоступен. Восстановите bundled-файл или укажите ffmpeg.exe в Настройках.',
      });
      return false;
    }
    if (!dir) {
      set({
        errorText:
          'Очередь приостановлена: выберите «Папку по умолчанию» в Настройках, иначе непонятно куда сохранять следующие видео.',
      });
      return false;
    }
    const seq = ++fetchSeq.current;
    set({ loading: true });
    try {
      let info: VideoInfo;
      try {
        info = await invoke<VideoInfo>('get_video_info', fetchArgs(item.url));
      } catch (e) {
        if (seq === fetchSeq.current) set({ errorText: `Очередь: ${e}` });
        return false;
      }
      if (seq !== fetchSeq.current) return false;
      const choice = autoChoice(info.formats ?? [], info.raw_formats);
      if (!choice) {
        set({ errorText: `Очередь: для ${item.url} не нашли подходящий формат` });
        return false;
      }
      const { option, cap } = choice;
      const isAudio = !option.has_video;
      const formatId = isAudio ? option.format_id : buildFormatSelector(option.height || cap, get().settings.defaultCodec);
      set({ info, loading: false });
      return await startDownload(
        item.url,
        {
          formatId,
          outputDir: dir,
          isAudioOnly: isAudio,
          downloadPlaylist: false,
          subtitlesLangs: '',
          channel: info.uploader,
          formatLabel: isAudio ? 'MP3' : `MP4 · ${option.label}`,
          fileSizeLabel: '',
          title: info.title,
        },
        item.id,
      );
    } finally {
      if (seq === fetchSeq.current) set({ loading: false });
    }
  };

  // ---------- resumable jobs ----------
  const resumeStoredJob = async (job: ResumableJob) => {
    set((r) => ({ resumableJobs: r.resumableJobs.filter((j) => j.id !== job.id) }));
    const ok = await startDownload(
      job.url,
      {
        formatId: job.format_id,
        outputDir: job.output_dir,
        isAudioOnly: job.is_audio_only,
        downloadPlaylist: job.download_playlist,
        subtitlesLangs: job.subtitles_langs,
        channel: '',
        formatLabel: '',
        fileSizeLabel: '',
        title: job.title ?? '',
      },
      job.id,
    );
    if (!ok) {
      set((r) => (r.resumableJobs[0]?.id === job.id ? {} : { resumableJobs: [job, ...r.resumableJobs.filter((j) => j.id !== job.id)] }));
    }
  };

  const forgetStoredJob = (job: ResumableJob) => {
    set((r) => ({ resumableJobs: r.resumableJobs.filter((j) => j.id !== job.id) }));
    invoke('clear_resumable', { id: job.id }).catch((e) => console.warn('clear_resumable failed:', e));
  };

  // ---------- tools and updates ----------
  const recheckDeps = (label: string | null) => {
    invoke<DependencyStatus>('check_dependencies').then(
      (deps) => set({ deps }),
      (e) => {
        if (label) console.error(label, e);
      },
    );
  };

  const updateYtDlp = async () => {
    if (get().refreshing) return;
    set({ refreshing: true });
    try {
      const v = String(await invoke<string>('update_yt_dlp'));
      set({ ytdlpVersion: v, ytdlpCheck: { current: v, latest: v, has_update: false } });
      recheckDeps(null);
    } catch (e) {
      showAlert(`Не удалось обновить yt-dlp: ${e}`);
    } finally {
      set({ refreshing: false });
    }
  };

  const checkAppUpdate = async (manual: boolean) => {
    if (get().updateInFlight) return;
    set({ updateInFlight: true, appUpdateError: '', appUpdatePhase: 'checking' });
    try {
      const info = await invoke<AppUpdateInfo>('check_app_update');
      const now = Date.now();
      store.saveLastAttempt(now);
      set({ appUpdateLastChecked: now, appUpdateInfo: info });
      if (info?.available && info.new_version) {
        const snoozed = !manual && store.snoozeHolds(info.new_version, now);
        set({ appUpdatePhase: snoozed ? 'idle' : 'available' });
      } else {
        store.clearSnooze();
        set({ appUpdatePhase: manual ? 'upToDate' : 'idle' });
      }
    } catch (e) {
      console.warn('check_app_update failed:', e);
      const now = Date.now();
      store.saveLastAttempt(now);
      set({ appUpdateLastChecked: now });
      if (manual) set({ appUpdateError: mapAppUpdateError(e), appUpdatePhase: 'error' });
      else set({ appUpdatePhase: 'idle' });
    } finally {
      set({ updateInFlight: false });
    }
  };

  const runAppUpdateInstall = async () => {
    if (get().updateInFlight) return;
    set({
      updateInFlight: true,
      appUpdateError: '',
      appUpdateProgress: { stage: 'downloading', downloaded: 0, total: null },
      appUpdatePhase: 'downloading',
    });
    try {
      await invoke('install_app_update');
    } catch (e) {
      console.error('install_app_update failed:', e);
      set({ appUpdateError: mapAppUpdateError(e), appUpdatePhase: 'error', appUpdateProgress: null, updateInFlight: false });
    }
  };

  const snoozeAppUpdate = () => {
    const v = get().appUpdateInfo?.new_version;
    if (v) store.saveSnooze({ version: v, until: Date.now() + SNOOZE_MS });
    set({ appUpdatePhase: 'idle' });
  };

  const saveSettings = (settings: UiSettings) => {
    store.saveSettings(settings);
    set(settings.defaultDir ? { settings, currentDir: settings.defaultDir } : { settings });
    recheckDeps('check_dependencies recheck failed:');
  };

  // ---------- cookies ----------
  const changeCookies = (v: string) => {
    set({ cookiesBrowser: v });
    store.storeOrRemove(KEYS.cookiesBrowser, v);
  };
  const pickCookies = async () => {
    try {
      const p = await pickFile('Выберите cookies.txt', 'Cookies (Netscape)', ['txt']);
      if (p) {
        set({ cookiesFile: p });
        store.writeText(KEYS.cookiesFile, p);
      }
    } catch (e) {
      console.error('Cookies file picker error:', e);
    }
  };
  const clearCookies = () => {
    set({ cookiesFile: '' });
    store.removeKey(KEYS.cookiesFile);
  };

  // ---------- start-up ----------
  useEffect(() => {
    const unlisteners: Promise<() => void>[] = [];
    let timer: ReturnType<typeof setTimeout> | undefined;

    unlisteners.push(
      listen<DownloadProgress>('download-progress', (payload) => {
        const r = get();
        const next = applyProgress(r.progress, payload, r.currentJobId);
        if (next) set({ progress: next });
      }),
    );
    invoke<string>('yt_dlp_version').then(
      (v) => set({ ytdlpVersion: String(v ?? '').trim() }),
      () => set({ ytdlpVersion: '' }),
    );
    unlisteners.push(
      listen<string>('yt-dlp-updated', (payload) => {
        const v = String(payload ?? '').trim();
        set({ ytdlpVersion: v, ytdlpCheck: { current: v, latest: v, has_update: false } });
        recheckDeps(null);
      }),
    );
    invoke<DependencyStatus>('check_dependencies').then(
      (deps) => set({ deps }),
      (e) => console.error('check_dependencies failed:', e),
    );
    const last = store.loadLastAttempt();
    set({ appUpdateLastChecked: last });
    if (last === null || Date.now() - last >= AUTO_CHECK_INTERVAL_MS) {
      timer = setTimeout(() => void checkAppUpdate(false), AUTO_CHECK_DELAY_MS);
    }
    unlisteners.push(
      listen<AppUpdateProgress>('app-update-progress', (p) => set({ appUpdateProgress: p, appUpdatePhase: p.stage })),
    );
    invoke<ResumableJob[]>('list_resumable').then(
      (jobs) => set({ resumableJobs: Array.isArray(jobs) ? jobs : [] }),
      (e) => console.warn('list_resumable failed:', e),
    );
    return () => {
      if (timer) clearTimeout(timer);
      unlisteners.forEach((u) => u.then((f) => f()));
    };
  }, []);

  // The queue store follows every change of the list.
  useEffect(() => store.saveQueue(s.queueItems), [s.queueItems]);

  // Compare with the latest release whenever the version changes; drop outdated replies.
  useEffect(() => {
    const v = s.ytdlpVersion;
    if (!v) return;
    invoke<YtDlpUpdateCheck>('check_yt_dlp_update', { sidecarVersion: v }).then(
      (check) => {
        if (get().ytdlpVersion === v) set({ ytdlpCheck: check });
      },
      () => {},
    );
  }, [s.ytdlpVersion]);

  // Sizes of history entries that name a file but have no size yet.
  useEffect(() => {
    const list = s.history;
    const todo = list.map((e, i) => ({ e, i })).filter(({ e }) => e.filePath && !isMeaningfulSize(e.fileSize));
    if (todo.length === 0) return;
    let live = true;
    Promise.all(
      todo.map(({ e }) =>
        invoke<string | null>('get_file_size_label', { path: e.filePath }).then(
          (v) => (typeof v === 'string' && isMeaningfulSize(v) ? v : null),
          () => null,
        ),
      ),
    ).then((sizes) => {
      if (!live || get().history !== list) return;
      let changed = false;
      const next = list.slice();
      sizes.forEach((size, k) => {
        if (size) {
          next[todo[k].i] = { ...next[todo[k].i], fileSize: size };
          changed = true;
        }
      });
      if (changed) setHistory(next);
    });
    return () => {
      live = false;
    };
  }, [s.history]);

  // End of a download, handled once per start.
  useEffect(() => {
    const r = get();
    if (r.view !== 'progress' || r.completionHandled) return;
    const st = r.progress.status;
    const queued = r.queueItems.length;
    if (st === 'done') {
      set({ completionHandled: true });
      void finishDownload(r, queued);
    } else if (st === 'cancelled' || st.startsWith('error')) {
      set({ completionHandled: true });
      if (st === 'cancelled') {
        void notifyDesktop(queued ? 'Элемент очереди отменён' : 'Скачивание отменено', r.videoTitle || 'Загрузка прервана');
      } else {
        const reason = stripErrorPrefix(st).trim().slice(0, 200);
        void notifyDesktop(queued ? 'Ошибка элемента очереди' : 'Ошибка скачивания', `${r.videoTitle || 'Видео'} · ${reason}`);
      }
    }
  }, [s.view, s.progress.status, s.completionHandled]);

  const finishDownload = async (r: RootState, queued: number) => {
    const p = r.progress;
    let size = pickSizeLabel(p.total, p.downloaded, r.downloadSizeLabel);
    const count = p.file_count ?? 1;
    const file = count === 1 ? p.file_path : undefined;
    if (!size && file) {
      try {
        const v = await invoke<string | null>('get_file_size_label', { path: file });
        if (typeof v === 'string' && isMeaningfulSize(v)) size = v;
      } catch {
        /* no size then */
      }
    }
    const entry: HistoryEntry = {
      title: r.videoTitle,
      format: r.downloadFormat,
      outputDir: r.downloadDir,
      ...(file ? { filePath: file } : {}),
      ...(r.currentUrl ? { videoUrl: r.currentUrl } : {}),
      timestamp: Date.now(),
      ...(r.downloadChannel ? { channel: r.downloadChannel } : {}),
      ...(r.downloadFormatLabel ? { formatLabel: r.downloadFormatLabel } : {}),
      ...(size ? { fileSize: size } : {}),
      fileCount: count,
    };
    setHistory([entry, ...get().history]);
    const label = count > 1 ? `${r.videoTitle || 'Плейлист'} · ${count} файлов` : r.videoTitle || 'Файл сохранён';
    await notifyDesktop(
      queued ? 'Элемент очереди завершён' : 'Скачивание завершено',
      queued ? `${label} · осталось ${queued}` : label,
    );
  };

  // Kick rule: a download that reached its end lets the queue run.
  useEffect(() => {
    const r = get();
    if (r.view === 'progress' && isTerminal(r.progress.status) && !r.kicked) set({ kicked: true });
  }, [s.progress.status, s.view]);

  // Runner rule.
  useEffect(() => {
    const r = get();
    if (!r.armed || !r.kicked || r.queueItems.length === 0 || r.autoRunning) return;
    const item = r.queueItems[0];
    set({ autoRunning: true, kicked: false });
    void runQueueItem(item).then(
      (ok) => {
        set((cur) =>
          ok ? { queueItems: cur.queueItems.filter((q) => q.id !== item.id), autoRunning: false } : { armed: false, autoRunning: false },
        );
      },
      () => set({ armed: false, autoRunning: false }),
    );
  }, [s.queueItems, s.armed, s.kicked]);

  // Clipboard hint.
  useEffect(() => {
    if (!s.settings.clipboardWatcher) {
      if (get().clipboardLink !== null) set({ clipboardLink: null });
      return;
    }
    let live = true;
    const readNow = async () => {
      let text: string;
      try {
        text = (await readClipboard()).trim();
      } catch {
        return;
      }
      if (!live || !text || text === get().lastClipboardText) return;
      const links = extractLinks(text);
      if (links.length === 0 || links[0] === get().currentUrl) return;
      set({ lastClipboardText: text, clipboardLink: links[0] });
    };
    void readNow();
    const onFocus = () => void readNow();
    window.addEventListener('focus', onFocus);
    return () => {
      live = false;
      window.removeEventListener('focus', onFocus);
    };
  }, [s.settings.clipboardWatcher, s.currentUrl]);

  // ---------- dropping links ----------
  const hideOverlay = () => {
    dragCount.current = 0;
    set({ dragOver: false });
  };
  useEffect(() => {
    if (!s.dragOver) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && hideOverlay();
    window.addEventListener('dragend', hideOverlay);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('dragend', hideOverlay);
      window.removeEventListener('keydown', onKey);
    };
  }, [s.dragOver]);

  const takesDrag = (e: DragEvent) => {
    const types = Array.from(e.dataTransfer?.types ?? []);
    return types.includes('text/uri-list') || types.includes('text/plain');
  };
  const onDragEnter = (e: DragEvent) => {
    if (!takesDrag(e)) return;
    e.preventDefault();
    dragCount.current += 1;
    if (!get().dragOver) set({ dragOver: true });
  };
  const onDragOver = (e: DragEvent) => {
    if (!takesDrag(e)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  };
  const onDragLeave = (e: DragEvent) => {
    if (!takesDrag(e)) return;
    e.preventDefault();
    dragCount.current = Math.max(0, dragCount.current - 1);
    if (dragCount.current === 0) set({ dragOver: false });
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    hideOverlay();
    const dt = e.dataTransfer;
    const text = dt?.getData('text/uri-list') || dt?.getData('text/plain') || '';
    const links = extractLinks(text);
    if (links.length === 1) submitLink(links[0]);
    else if (links.length > 1) submitBatch(links);
  };

  // The root takes drag-and-drop for the whole window.
  const rootRef = useRef<HTMLDivElement>(null);
  const dragHandlers = useRef({ onDragEnter, onDragOver, onDragLeave, onDrop });
  dragHandlers.current = { onDragEnter, onDragOver, onDragLeave, onDrop };
  useEffect(() => {
    const el = rootRef.current;
    if (!el) return;
    const pairs: [string, (e: DragEvent) => void][] = [
      ['dragenter', (e) => dragHandlers.current.onDragEnter(e)],
      ['dragover', (e) => dragHandlers.current.onDragOver(e)],
      ['dragleave', (e) => dragHandlers.current.onDragLeave(e)],
      ['drop', (e) => dragHandlers.current.onDrop(e)],
    ];
    pairs.forEach(([n, h]) => el.addEventListener(n, h as EventListener));
    return () => pairs.forEach(([n, h]) => el.removeEventListener(n, h as EventListener));
  }, []);

  // ---------- history actions ----------
  const openHistoryFile = (e: HistoryEntry) => {
    if (!e.filePath) return;
    invoke('open_file', { path: e.filePath }).catch((err) => {
      console.error('Open file failed:', err);
      showAlert(`Не удалось открыть файл: ${err}`);
    });
  };
  const openHistorySource = (e: HistoryEntry) => {
    if (!e.videoUrl) return;
    openUrl(e.videoUrl).catch((err) => {
      console.error('Open URL failed:', err);
      showAlert(`Не удалось открыть ссылку: ${err}`);
    });
  };
  const clearHistory = async () => {
    let yes = false;
    try {
      yes = await askYesNo('Очистить всю историю загрузок?');
    } catch {
      yes = false;
    }
    if (!yes) return;
    set({ history: [] });
    store.clearHistoryStore();
  };

  // ---------- render ----------
  const status = statusLine(s);
  const busy = isBusy(s);
  const showStart = !s.armed || (s.view === 'input' && !s.loading && !s.kicked);

  return (
    <div class="app density-regular" ref={rootRef}>
      <TitleBar
        onRefresh={() => void updateYtDlp()}
        refreshing={s.refreshing}
        refreshTitle={refreshTitle(s.ytdlpVersion, s.ytdlpCheck)}
        onOpenSettings={() => set({ settingsOpen: true })}
      />
      <main class="main-col">
        <BrandRow
          statusText={status.text}
          statusKind={status.kind}
          cookiesBrowser={s.cookiesBrowser}
          cookiesBrowsers={COOKIE_BROWSERS}
          onCookiesChange={changeCookies}
          cookiesDisabled={!!s.cookiesFile}
          cookiesFileName={fileNameOf(s.cookiesFile)}
          onPickCookiesFile={() => void pickCookies()}
          onClearCookiesFile={clearCookies}
          ytdlpVersion={s.ytdlpVersion || null}
          onGoHome={goHome}
        />
        {s.resumableJobs.length > 0 && (
          <ResumableBanner jobs={s.resumableJobs} onResume={(j) => void resumeStoredJob(j)} onForget={forgetStoredJob} />
        )}
        <UpdateCard
          info={s.appUpdateInfo}
          phase={s.appUpdatePhase}
          progress={s.appUpdateProgress}
          onInstall={() => void runAppUpdateInstall()}
          onSnooze={snoozeAppUpdate}
        />
        <UpdateErrorBanner
          phase={s.appUpdatePhase}
          error={s.appUpdateError}
          onRetry={() => void checkAppUpdate(true)}
          onClose={() => set({ appUpdateError: '', appUpdatePhase: 'idle' })}
        />
        {s.deps && !s.deps.yt_dlp && (
          <ErrorBanner text="yt-dlp не найден. Без него скачивание невозможно — возможно, антивирус удалил bundled-файл. Скачайте актуальную версию из официального релиза одной кнопкой:">
            <button type="button" class="btn-primary btn-sm" disabled={s.refreshing} onClick={() => void updateYtDlp()}>
              {s.refreshing ? (
                <>
                  <Spinner size={14} /> Скачиваем…
                </>
              ) : (
                <>
                  <Icon name="download" size={14} /> Скачать yt-dlp
                </>
              )}
            </button>
          </ErrorBanner>
        )}
        {s.deps && s.deps.yt_dlp && !s.deps.ffmpeg && (
          <ErrorBanner text="ffmpeg не найден рядом с приложением. Скачивание видео в высоком качестве (мерж видео + аудио) и конвертация в MP3 работать не будут. Переустановите приложение, чтобы восстановить bundled ffmpeg." />
        )}
        <UrlBar onFetch={submitLink} onBatch={submitBatch} isLoading={s.loading} onCancel={cancelFetch} isBusy={busy} />
        {s.queueItems.length > 0 && (
          <QueuePanel
            items={s.queueItems}
            armed={s.armed}
            showStart={showStart}
            onStart={() => set({ armed: true, kicked: !isBusy(get()) })}
            onRemove={(id) => set((r) => ({ queueItems: r.queueItems.filter((q) => q.id !== id) }))}
            onClear={() => set({ queueItems: [] })}
          />
        )}
        {s.errorText && <ErrorBanner text={s.errorText} onClose={() => set({ errorText: '' })} />}
        {s.loading && s.view === 'input' && (
          <div class="loading-block">
            <Spinner size={32} />
            <span>Получаем информацию о видео…</span>
          </div>
        )}
        {s.view === 'info' && s.info && (
          <VideoCard
            info={s.info}
            videoUrl={s.currentUrl}
            defaultOutputDir={s.currentDir}
            defaultCodec={s.settings.defaultCodec}
            onDownload={downloadFromCard}
            ffmpegAvailable={s.deps ? s.deps.ffmpeg : true}
            onClose={goHome}
          />
        )}
        {s.view === 'progress' && (
          <DownloadCard
            progress={s.progress}
            videoTitle={s.videoTitle}
            onCancel={cancelCurrent}
            onOpenFolder={() => openFolder(s.downloadDir)}
            onNewDownload={goHome}
            onDismiss={dismissCard}
            onPause={pauseCurrent}
            onResume={resumeCurrent}
            onOpenFile={openFile}
          />
        )}
        {s.view === 'input' && !s.loading && s.history.length === 0 && !s.errorText && <HowToCards />}
        <HistoryList
          items={s.history}
          onOpenFolder={(e) => openFolder(e.outputDir)}
          onOpenSource={openHistorySource}
          onOpenFile={openHistoryFile}
          onRemove={(i) => setHistory(get().history.filter((_, k) => k !== i))}
          onClear={() => void clearHistory()}
        />
        <TroubleshootPanel />
      </main>
      {s.dragOver && (
        <div class="drop-overlay" onClick={hideOverlay}>
          <div class="drop-box">
            <Icon name="link" size={48} />
            <div class="drop-title">Отпустите ссылку, чтобы скачать</div>
            <div class="drop-hint">или нажмите Esc / кликните для отмены</div>
          </div>
        </div>
      )}
      {s.clipboardLink && (
        <div class="clip-hint glass">
          <Icon name="link" size={16} />
          <div class="clip-body">
            <div class="clip-title">В буфере ссылка</div>
            <div class="clip-url ellipsis mono" title={s.clipboardLink}>
              {s.clipboardLink}
            </div>
          </div>
          <button
            type="button"
            class="btn-primary btn-sm"
            onClick={() => {
              const link = get().clipboardLink!;
              set({ clipboardLink: null });
              submitLink(link);
            }}
          >
            <Icon name="search" size={14} /> Найти
          </button>
          <button type="button" class="icon-btn" aria-label="Скрыть" title="Скрыть" onClick={() => set({ clipboardLink: null })}>
            <Icon name="close" size={14} />
          </button>
        </div>
      )}
      <SettingsModal
        open={s.settingsOpen}
        settings={s.settings}
        onClose={() => set({ settingsOpen: false })}
        onSave={saveSettings}
        onShowLogs={() => set({ logsOpen: true })}
        appUpdatePhase={s.appUpdatePhase}
        appUpdateVersion={s.appUpdateInfo?.new_version ?? null}
        appUpdateLastChecked={s.appUpdateLastChecked}
        appUpdateError={s.appUpdateError}
        onCheckAppUpdate={() => void checkAppUpdate(true)}
      />
      <LogViewer open={s.logsOpen} onClose={() => set({ logsOpen: false })} />
    </div>
  );
}
