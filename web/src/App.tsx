import { useRef, useState } from 'preact/hooks';
import type { DownloadParams, HistoryEntry, ResumableJob } from './types';
import { linksWait, queueWaitsForStart, userFetching } from './lifecycle';
import { fileNameOf, toolName } from './text';
import { statusLine } from './pageStatus';
import * as open from './openers';
import { Spinner } from './icons';
import { newJobId, newQueueId, useHistorySizes, useLifecycle, useNativeEvents } from './hooks/useLifecycle';
import { useHandlers } from './hooks/useHandlers';
import { refreshTitle, useTools } from './hooks/useTools';
import { useAppUpdate } from './hooks/useAppUpdate';
import { useAtRest } from './hooks/useAtRest';
import { useClipboardHint } from './hooks/useClipboardHint';
import { useDropLinks } from './hooks/useDropLinks';
import { cookieActions } from './hooks/cookies';
import { TitleBar } from './components/TitleBar';
import { BrandRow, COOKIE_BROWSERS } from './components/BrandRow';
import { ErrorBanner } from './components/Banner';
import { ToolBanners } from './components/ToolBanners';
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
import { ClipboardHint } from './components/ClipboardHint';
import { DropOverlay } from './components/DropOverlay';
import { pure } from './components/pure';
import * as store from './storage';
import type { UiSettings } from './types';

// Each part of the page renders again only when its own props change: a progress step then redraws
// the status line and the download card alone.
const Parts = {
  TitleBar: pure(TitleBar),
  BrandRow: pure(BrandRow),
  ResumableBanner: pure(ResumableBanner),
  UpdateCard: pure(UpdateCard),
  UpdateErrorBanner: pure(UpdateErrorBanner),
  ToolBanners: pure(ToolBanners),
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

export function App() {
  const { life: l, dispatch, getLife } = useLifecycle();
  const beat = useNativeEvents(dispatch, getLife);
  useHistorySizes(l.history, dispatch);
  const { tools, updateYtDlp, recheckDeps } = useTools(dispatch);
  const app = useAppUpdate();
  const atRest = useAtRest();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [logsOpen, setLogsOpen] = useState(false);

  const submitLink = (link: string) => dispatch({ type: 'submitLink', link, id: newQueueId(), now: Date.now() });
  const submitBatch = (links: string[]) =>
    dispatch({ type: 'submitBatch', links, ids: links.map(() => newQueueId()), now: Date.now() });
  const clip = useClipboardHint(l.settings.clipboardWatcher, l.currentUrl, () => getLife().currentUrl);
  // The root takes drag-and-drop for the whole window.
  const rootRef = useRef<HTMLDivElement>(null);
  const drop = useDropLinks(rootRef, submitLink, submitBatch);

  const saveSettings = (settings: UiSettings) => {
    store.saveSettings(settings);
    dispatch({ type: 'env', patch: { settings } });
    recheckDeps('check_dependencies recheck failed:');
  };
  const cookies = cookieActions(dispatch);

  // Handlers handed to the page's parts keep one identity for the page's life (see Parts).
  const on = useHandlers({
    refresh: () => void updateYtDlp(),
    openSettings: () => setSettingsOpen(true),
    closeSettings: () => setSettingsOpen(false),
    saveSettings,
    showLogs: () => setLogsOpen(true),
    closeLogs: () => setLogsOpen(false),
    changeCookies: cookies.changeCookies,
    pickCookies: () => void cookies.pickCookies(),
    clearCookies: cookies.clearCookies,
    goHome: () => dispatch({ type: 'goHome' }),
    resumeStored: (job: ResumableJob) => dispatch({ type: 'resumeStored', job }),
    forgetStored: (job: ResumableJob) => dispatch({ type: 'forgetStored', job }),
    installAppUpdate: () => void app.install(),
    snoozeAppUpdate: app.snooze,
    checkAppUpdate: () => void app.check(true),
    closeAppUpdateError: app.closeError,
    submitLink,
    submitBatch,
    cancelFetch: () => dispatch({ type: 'cancelFetch' }),
    queueStart: () => dispatch({ type: 'queueStart' }),
    queueRemove: (id: string) => dispatch({ type: 'queueRemove', id }),
    queueClear: () => dispatch({ type: 'queueClear' }),
    dismissError: () => dispatch({ type: 'dismissError' }),
    downloadFromCard: (params: DownloadParams) => dispatch({ type: 'downloadFromCard', params, jobId: newJobId() }),
    cancelDownload: () => dispatch({ type: 'cancel' }),
    openDownloadFolder: () => open.openFolder(getLife().download.dir),
    dismissCard: () => dispatch({ type: 'dismissCard' }),
    pause: () => dispatch({ type: 'pause' }),
    resume: () => dispatch({ type: 'resume', jobId: newJobId() }),
    openFile: open.openFile,
    openHistoryFolder: (e: HistoryEntry) => open.openFolder(e.outputDir),
    openHistorySource: open.openHistorySource,
    openHistoryFile: open.openHistoryFile,
    historyRemove: (index: number) => dispatch({ type: 'historyRemove', index }),
    clearHistory: () => void open.confirmClearHistory().then((yes) => yes && dispatch({ type: 'historyClear' })),
    findClipboardLink: () => {
      const link = clip.take();
      if (link) submitLink(link);
    },
    hideClipboardLink: clip.hide,
  });

  const status = statusLine(l);
  const d = l.download;
  const inDownload = l.view === 'progress' && d.progress.status === 'downloading';
  const step = inDownload ? beat.current % 4 : undefined;
  const q = l.queue;

  return (
    <div class={`app density-regular${atRest ? ' at-rest' : ''}${inDownload ? ' in-download' : ''}`} ref={rootRef}>
      <Parts.TitleBar
        onRefresh={on.refresh}
        refreshing={tools.refreshing}
        refreshTitle={refreshTitle(tools.ytdlpVersion, tools.ytdlpCheck)}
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
          ytdlpVersion={tools.ytdlpVersion || null}
          onGoHome={on.goHome}
        />
        {l.resumableJobs.length > 0 && (
          <Parts.ResumableBanner jobs={l.resumableJobs} onResume={on.resumeStored} onForget={on.forgetStored} />
        )}
        <Parts.UpdateCard
          info={app.update.info}
          phase={app.update.phase}
          progress={app.update.progress}
          onInstall={on.installAppUpdate}
          onSnooze={on.snoozeAppUpdate}
        />
        <Parts.UpdateErrorBanner
          phase={app.update.phase}
          error={app.update.error}
          onRetry={on.checkAppUpdate}
          onClose={on.closeAppUpdateError}
        />
        <Parts.ToolBanners deps={l.deps} refreshing={tools.refreshing} onRefresh={on.refresh} />
        <Parts.UrlBar
          onFetch={on.submitLink}
          onBatch={on.submitBatch}
          isLoading={userFetching(l)}
          onCancel={on.cancelFetch}
          isBusy={linksWait(l)}
        />
        {q.items.length > 0 && (
          <Parts.QueuePanel
            items={q.items}
            armed={q.armed}
            showStart={queueWaitsForStart(l)}
            onStart={on.queueStart}
            onRemove={on.queueRemove}
            onClear={on.queueClear}
          />
        )}
        {l.errorText && <ErrorBanner text={l.errorText} onClose={on.dismissError} />}
        {l.fetch.loading && l.view === 'input' && (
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
            ffmpegName={toolName(l.deps, 'ffmpeg')}
            onClose={on.goHome}
          />
        )}
        {l.view === 'progress' && (
          <Parts.DownloadCard
            progress={d.progress}
            beat={step}
            videoTitle={d.title}
            onCancel={on.cancelDownload}
            onOpenFolder={on.openDownloadFolder}
            onNewDownload={on.goHome}
            onDismiss={on.dismissCard}
            onPause={on.pause}
            onResume={on.resume}
            onOpenFile={on.openFile}
          />
        )}
        {l.view === 'input' && !l.fetch.loading && l.history.length === 0 && !l.errorText && <Parts.HowToCards />}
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
      {drop.dragOver && <DropOverlay onClose={drop.hide} />}
      {clip.link && <ClipboardHint link={clip.link} onFind={on.findClipboardLink} onHide={on.hideClipboardLink} />}
      <Parts.SettingsModal
        open={settingsOpen}
        settings={l.settings}
        onClose={on.closeSettings}
        onSave={on.saveSettings}
        onShowLogs={on.showLogs}
        appUpdatePhase={app.update.phase}
        appUpdateVersion={app.update.info?.new_version ?? null}
        appUpdateLastChecked={app.update.lastChecked}
        appUpdateError={app.update.error}
        onCheckAppUpdate={on.checkAppUpdate}
      />
      <Parts.LogViewer open={logsOpen} onClose={on.closeLogs} />
    </div>
  );
}
