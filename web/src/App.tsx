import { useCallback, useEffect, useReducer, useRef, useState } from 'preact/hooks';
import type {
  AppUpdateInfo,
  AppUpdateProgress,
  DependencyStatus,
  DownloadParams,
  DownloadProgress,
  HistoryEntry,
  ResumableJob,
  UiSettings,
  YtDlpUpdateCheck,
} from './types';
import * as store from './storage';
import { KEYS } from './storage';
import { askYesNo, invoke, listen, openUrl, pickFile, readClipboard, showAlert } from './shell';
import { notifyDesktop } from './notify';
import { extractLinks } from './links';
import { fileNameOf, formatVersionDate, isMeaningfulSize, mapAppUpdateError } from './text';
import { initialLife, isBusy, next, type Effect, type LifeEvent, type LifeState } from './lifecycle';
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
import { pure } from './components/pure';

// Each part of the page renders again only when its own props change: a progress step then redraws
// the status line and the download card alone.
const Parts = {
  TitleBar: pure(TitleBar),
  BrandRow: pure(BrandRow),
  ResumableBanner: pure(ResumableBanner),
  UpdateCard: pure(UpdateCard),
  UpdateErrorBanner: pure(UpdateErrorBanner),
  UrlBar: pure(UrlBar),
  QueuePanel: pure(QueuePanel),
  VideoCard: pure(VideoCard),
  DownloadCard: pure(DownloadCard),
  HowToCards: pure(HowToCards),
  HistoryList: pure(HistoryList),
  TroubleshootPanel: pure(TroubleshootPanel),
  SettingsModal: pure(SettingsModal),
  LogViewer: pure(LogViewer),
};

export const AUTO_CHECK_DELAY_MS = 4000;
export const AUTO_CHECK_INTERVAL_MS = 21_600_000;
export const SNOOZE_MS = 86_400_000;
export const REST_AFTER_MS = 20_000;

/** Page state outside the download lifecycle (tools, updates, dialogs, clipboard, drag). */
export interface RootState {
  ytdlpVersion: string;
  ytdlpCheck: YtDlpUpdateCheck | null;
  refreshing: boolean;
  dragOver: boolean;
  settingsOpen: boolean;
  logsOpen: boolean;
  clipboardLink: string | null;
  lastClipboardText: string;
  appUpdateInfo: AppUpdateInfo | null;
  appUpdatePhase: string;
  appUpdateProgress: AppUpdateProgress | null;
  appUpdateError: string;
  appUpdateLastChecked: number | null;
  updateInFlight: boolean;
}

function initialState(): RootState {
  return {
    ytdlpVersion: '',
    ytdlpCheck: null,
    refreshing: false,
    dragOver: false,
    settingsOpen: false,
    logsOpen: false,
    clipboardLink: null,
    lastClipboardText: '',
    appUpdateInfo: null,
    appUpdatePhase: 'idle',
    appUpdateProgress: null,
    appUpdateError: '',
    appUpdateLastChecked: null,
    updateInFlight: false,
  };
}

function initialLifeState(): LifeState {
  const settings = store.loadSettings();
  return initialLife({
    settings,
    currentDir: store.initialCurrentDir(settings),
    cookiesBrowser: store.readText(KEYS.cookiesBrowser) ?? '',
    cookiesFile: store.readText(KEYS.cookiesFile) ?? '',
    queue: store.loadQueue(),
    history: store.loadHistory(),
  });
}

export function newJobId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

export function newQueueId(): string {
  return `${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
}

export function statusLine(s: Pick<LifeState, 'view' | 'progress' | 'errorText' | 'loading' | 'info' | 'history'>): {
  text: string;
  kind: StatusKind;
} {
  const st = s.progress.status;
  // The dot tells what the line says: a failed download's record outlives its card, and once the card
  // is gone the line reads «готов», so its error no longer colours the dot.
  const shown = s.view === 'progress';
  let kind: StatusKind = 'ready';
  if (shown && st === 'downloading') kind = 'busy';
  else if (s.errorText || (shown && st.startsWith('error'))) kind = 'error';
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

/** The lifecycle wired to the shell: each event gives the next state, then its effects run in order. */
function useLifecycle() {
  const ref = useRef<LifeState | null>(null);
  if (ref.current === null) ref.current = initialLifeState();
  const [, force] = useReducer((n: number) => n + 1, 0);
  const dispatch = useCallback((event: LifeEvent) => {
    const step = next(ref.current!, event);
    ref.current = step.state;
    force(0);
    step.effects.forEach((fx) => run(fx));
  }, []);
  const run = (fx: Effect) => {
    switch (fx.type) {
      case 'invoke': {
        const call = invoke<unknown>(fx.cmd, fx.args);
        const reply = fx.reply;
        if (reply)
          call.then(
            (value) => dispatch({ ...reply, result: { ok: true, value } } as LifeEvent),
            (e) => dispatch({ ...reply, result: { ok: false, error: String(e) } } as LifeEvent),
          );
        else call.catch((e) => fx.onError && console[fx.onError.level](fx.onError.text, e));
        break;
      }
      case 'notify':
        void notifyDesktop(fx.title, fx.body);
        break;
      case 'store':
        store.writeOrRemove(fx.key, fx.value);
        break;
      case 'log':
        console[fx.level](fx.text);
        break;
    }
  };
  return { life: ref.current, dispatch, getLife: () => ref.current! };
}

/**
 * Stable functions that always call the latest closures given: a handler's identity never changes, so
 * a part whose data did not change is not rendered again for a new handler.
 */
function useHandlers<T extends Record<string, (...args: never[]) => unknown>>(fresh: T): T {
  const latest = useRef(fresh);
  latest.current = fresh;
  const [stable] = useState(
    () => Object.fromEntries(Object.keys(fresh).map((k) => [k, (...args: never[]) => latest.current[k](...args)])) as T,
  );
  return stable;
}

export function App() {
  const { s, set, get } = useRootState();
  const { life: l, dispatch, getLife } = useLifecycle();
  const dragCount = useRef(0);
  // Counts shown progress steps; while a download runs, the dot and the shimmer move with them.
  const beat = useRef(0);

  // ---------- lifecycle actions ----------
  const goHome = () => dispatch({ type: 'goHome' });
  const submitLink = (link: string) => dispatch({ type: 'submitLink', link, id: newQueueId(), now: Date.now() });
  const submitBatch = (links: string[]) =>
    dispatch({ type: 'submitBatch', links, ids: links.map(() => newQueueId()), now: Date.now() });

  const openFile = (path: string) => {
    invoke('open_file', { path }).catch((e) => showAlert(`Не удалось открыть файл: ${e}`));
  };

  const openFolder = (path: string) => {
    invoke('open_in_explorer', { path }).catch((e) => console.error('Open folder failed:', e));
  };

  // ---------- tools and updates ----------
  const recheckDeps = (label: string | null) => {
    invoke<DependencyStatus>('check_dependencies').then(
      (deps) => dispatch({ type: 'env', patch: { deps } }),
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
    dispatch({ type: 'env', patch: { settings } });
    recheckDeps('check_dependencies recheck failed:');
  };

  // ---------- cookies ----------
  const changeCookies = (v: string) => {
    dispatch({ type: 'env', patch: { cookiesBrowser: v } });
    store.storeOrRemove(KEYS.cookiesBrowser, v);
  };
  const pickCookies = async () => {
    try {
      const p = await pickFile('Выберите cookies.txt', 'Cookies (Netscape)', ['txt']);
      if (p) {
        dispatch({ type: 'env', patch: { cookiesFile: p } });
        store.writeText(KEYS.cookiesFile, p);
      }
    } catch (e) {
      console.error('Cookies file picker error:', e);
    }
  };
  const clearCookies = () => {
    dispatch({ type: 'env', patch: { cookiesFile: '' } });
    store.removeKey(KEYS.cookiesFile);
  };

  // ---------- start-up ----------
  useEffect(() => {
    const unlisteners: Promise<() => void>[] = [];
    let timer: ReturnType<typeof setTimeout> | undefined;

    store.saveQueue(getLife().queueItems);
    // The shell paces the steps (one a second at most); each one shown moves the dot and the shimmer.
    unlisteners.push(
      listen<DownloadProgress>('download-progress', (payload) => {
        beat.current += 1;
        dispatch({ type: 'progress', payload, now: Date.now() });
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
    recheckDeps('check_dependencies failed:');
    const last = store.loadLastAttempt();
    set({ appUpdateLastChecked: last });
    if (last === null || Date.now() - last >= AUTO_CHECK_INTERVAL_MS) {
      timer = setTimeout(() => void checkAppUpdate(false), AUTO_CHECK_DELAY_MS);
    }
    unlisteners.push(
      listen<AppUpdateProgress>('app-update-progress', (p) => set({ appUpdateProgress: p, appUpdatePhase: p.stage })),
    );
    invoke<ResumableJob[]>('list_resumable').then(
      (jobs) => dispatch({ type: 'resumableListed', jobs: Array.isArray(jobs) ? jobs : [] }),
      (e) => console.warn('list_resumable failed:', e),
    );
    return () => {
      if (timer) clearTimeout(timer);
      unlisteners.forEach((u) => u.then((f) => f()));
    };
  }, []);

  // The status dot rests while nobody is looking: the window hidden, in the background, or left
  // without input for a while. Every running animation keeps the web view redrawing.
  const [atRest, setAtRest] = useState(false);
  useEffect(() => {
    let idle = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const look = () => setAtRest(idle || document.hidden || !document.hasFocus());
    const touched = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        idle = true;
        look();
      }, REST_AFTER_MS);
      if (idle) idle = false;
      look();
    };
    const inputs = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'focus'];
    inputs.forEach((n) => window.addEventListener(n, touched, { passive: true }));
    window.addEventListener('blur', look);
    document.addEventListener('visibilitychange', look);
    touched();
    return () => {
      if (timer) clearTimeout(timer);
      inputs.forEach((n) => window.removeEventListener(n, touched));
      window.removeEventListener('blur', look);
      document.removeEventListener('visibilitychange', look);
    };
  }, []);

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
    const list = l.history;
    const todo = list.map((e, i) => ({ e, i })).filter(({ e }) => e.filePath && !isMeaningfulSize(e.fileSize));
    if (todo.length === 0) return;
    Promise.all(
      todo.map(({ e }) =>
        invoke<string | null>('get_file_size_label', { path: e.filePath }).then(
          (v) => (typeof v === 'string' ? v : null),
          () => null,
        ),
      ),
    ).then((found) => {
      const sizes: (string | null)[] = list.map(() => null);
      found.forEach((size, k) => (sizes[todo[k].i] = size));
      dispatch({ type: 'historySizes', basis: list, sizes });
    });
  }, [l.history]);

  // Clipboard hint.
  useEffect(() => {
    if (!l.settings.clipboardWatcher) {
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
      if (links.length === 0 || links[0] === getLife().currentUrl) return;
      set({ lastClipboardText: text, clipboardLink: links[0] });
    };
    void readNow();
    const onFocus = () => void readNow();
    window.addEventListener('focus', onFocus);
    return () => {
      live = false;
      window.removeEventListener('focus', onFocus);
    };
  }, [l.settings.clipboardWatcher, l.currentUrl]);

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
  const drag = useHandlers({ dragenter: onDragEnter, dragover: onDragOver, dragleave: onDragLeave, drop: onDrop });
  useEffect(() => {
    const el = rootRef.current;
    if (!el) return;
    const pairs = Object.entries(drag) as [string, EventListener][];
    pairs.forEach(([n, h]) => el.addEventListener(n, h));
    return () => pairs.forEach(([n, h]) => el.removeEventListener(n, h));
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
    if (yes) dispatch({ type: 'historyClear' });
  };

  // Handlers handed to the page's parts keep one identity for the page's life (see Parts).
  const on = useHandlers({
    refresh: () => void updateYtDlp(),
    openSettings: () => set({ settingsOpen: true }),
    closeSettings: () => set({ settingsOpen: false }),
    saveSettings,
    showLogs: () => set({ logsOpen: true }),
    closeLogs: () => set({ logsOpen: false }),
    changeCookies,
    pickCookies: () => void pickCookies(),
    clearCookies,
    goHome,
    resumeStored: (job: ResumableJob) => dispatch({ type: 'resumeStored', job }),
    forgetStored: (job: ResumableJob) => dispatch({ type: 'forgetStored', job }),
    installAppUpdate: () => void runAppUpdateInstall(),
    snoozeAppUpdate,
    checkAppUpdate: () => void checkAppUpdate(true),
    closeAppUpdateError: () => set({ appUpdateError: '', appUpdatePhase: 'idle' }),
    submitLink,
    submitBatch,
    cancelFetch: () => dispatch({ type: 'cancelFetch' }),
    queueStart: () => dispatch({ type: 'queueStart' }),
    queueRemove: (id: string) => dispatch({ type: 'queueRemove', id }),
    queueClear: () => dispatch({ type: 'queueClear' }),
    downloadFromCard: (params: DownloadParams) => dispatch({ type: 'downloadFromCard', params, jobId: newJobId() }),
    cancelDownload: () => dispatch({ type: 'cancel' }),
    openDownloadFolder: () => openFolder(getLife().downloadDir),
    dismissCard: () => dispatch({ type: 'dismissCard' }),
    pause: () => dispatch({ type: 'pause' }),
    resume: () => dispatch({ type: 'resume', jobId: newJobId() }),
    openFile,
    openHistoryFolder: (e: HistoryEntry) => openFolder(e.outputDir),
    openHistorySource,
    openHistoryFile,
    historyRemove: (index: number) => dispatch({ type: 'historyRemove', index }),
    clearHistory: () => void clearHistory(),
  });

  // ---------- render ----------
  const status = statusLine(l);
  const busy = isBusy(l);
  const inDownload = l.view === 'progress' && l.progress.status === 'downloading';
  const step = inDownload ? beat.current % 4 : undefined;
  const showStart = !l.armed || (l.view === 'input' && !l.loading && !l.kicked);

  return (
    <div
      class={`app density-regular${atRest ? ' at-rest' : ''}${inDownload ? ' in-download' : ''}`}
      ref={rootRef}
    >
      <Parts.TitleBar
        onRefresh={on.refresh}
        refreshing={s.refreshing}
        refreshTitle={refreshTitle(s.ytdlpVersion, s.ytdlpCheck)}
        onOpenSettings={on.openSettings}
      />
      <main class="main-col">
        <Parts.BrandRow
          beat={step}
          statusText={status.text}
          statusKind={status.kind}
          cookiesBrowser={l.cookiesBrowser}
          cookiesBrowsers={COOKIE_BROWSERS}
          onCookiesChange={on.changeCookies}
          cookiesDisabled={!!l.cookiesFile}
          cookiesFileName={fileNameOf(l.cookiesFile)}
          onPickCookiesFile={on.pickCookies}
          onClearCookiesFile={on.clearCookies}
          ytdlpVersion={s.ytdlpVersion || null}
          onGoHome={on.goHome}
        />
        {l.resumableJobs.length > 0 && (
          <Parts.ResumableBanner
            jobs={l.resumableJobs}
            onResume={on.resumeStored}
            onForget={on.forgetStored}
          />
        )}
        <Parts.UpdateCard
          info={s.appUpdateInfo}
          phase={s.appUpdatePhase}
          progress={s.appUpdateProgress}
          onInstall={on.installAppUpdate}
          onSnooze={on.snoozeAppUpdate}
        />
        <Parts.UpdateErrorBanner
          phase={s.appUpdatePhase}
          error={s.appUpdateError}
          onRetry={on.checkAppUpdate}
          onClose={on.closeAppUpdateError}
        />
        {l.deps && !l.deps.yt_dlp && (
          <ErrorBanner text="yt-dlp не найден. Без него скачивание невозможно — возможно, антивирус удалил bundled-файл. Скачайте актуальную версию из официального релиза одной кнопкой:">
            <button type="button" class="btn-primary btn-sm" disabled={s.refreshing} onClick={on.refresh}>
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
        {l.deps && l.deps.yt_dlp && !l.deps.ffmpeg && (
          <ErrorBanner text="ffmpeg не найден рядом с приложением. Скачивание видео в высоком качестве (мерж видео + аудио) и конвертация в MP3 работать не будут. Переустановите приложение, чтобы восстановить bundled ffmpeg." />
        )}
        <Parts.UrlBar
          onFetch={on.submitLink}
          onBatch={on.submitBatch}
          isLoading={l.loading}
          onCancel={on.cancelFetch}
          isBusy={busy}
        />
        {l.queueItems.length > 0 && (
          <Parts.QueuePanel
            items={l.queueItems}
            armed={l.armed}
            showStart={showStart}
            onStart={on.queueStart}
            onRemove={on.queueRemove}
            onClear={on.queueClear}
          />
        )}
        {l.errorText && <ErrorBanner text={l.errorText} onClose={() => dispatch({ type: 'dismissError' })} />}
        {l.loading && l.view === 'input' && (
          <div class="loading-block">
            <Spinner size={32} />
            <span>Получаем информацию о видео…</span>
          </div>
        )}
        {l.view === 'info' && l.info && (
          <Parts.VideoCard
            info={l.info}
            videoUrl={l.currentUrl}
            defaultOutputDir={l.currentDir}
            defaultCodec={l.settings.defaultCodec}
            onDownload={on.downloadFromCard}
            ffmpegAvailable={l.deps ? l.deps.ffmpeg : true}
            onClose={on.goHome}
          />
        )}
        {l.view === 'progress' && (
          <Parts.DownloadCard
            progress={l.progress}
            beat={step}
            videoTitle={l.videoTitle}
            onCancel={on.cancelDownload}
            onOpenFolder={on.openDownloadFolder}
            onNewDownload={on.goHome}
            onDismiss={on.dismissCard}
            onPause={on.pause}
            onResume={on.resume}
            onOpenFile={on.openFile}
          />
        )}
        {l.view === 'input' && !l.loading && l.history.length === 0 && !l.errorText && <Parts.HowToCards />}
        <Parts.HistoryList
          items={l.history}
          onOpenFolder={on.openHistoryFolder}
          onOpenSource={on.openHistorySource}
          onOpenFile={on.openHistoryFile}
          onRemove={on.historyRemove}
          onClear={on.clearHistory}
        />
        <Parts.TroubleshootPanel />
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
      <Parts.SettingsModal
        open={s.settingsOpen}
        settings={l.settings}
        onClose={on.closeSettings}
        onSave={on.saveSettings}
        onShowLogs={on.showLogs}
        appUpdatePhase={s.appUpdatePhase}
        appUpdateVersion={s.appUpdateInfo?.new_version ?? null}
        appUpdateLastChecked={s.appUpdateLastChecked}
        appUpdateError={s.appUpdateError}
        onCheckAppUpdate={on.checkAppUpdate}
      />
      <Parts.LogViewer open={s.logsOpen} onClose={on.closeLogs} />
    </div>
  );
}
