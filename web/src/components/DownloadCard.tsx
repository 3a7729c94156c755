import { useEffect, useState } from 'preact/hooks';
import { Icon } from '../icons';
import type { DownloadProgress } from '../types';
import { formatElapsed, isMeaningfulText, stripErrorPrefix } from '../text';
import { ErrorBanner } from './Banner';
import { useSettledClick } from '../hooks/useSettledClick';
import { useFocusWhenLost } from '../hooks/useFocusWhenLost';

interface Props {
  progress: DownloadProgress;
  videoTitle: string;
  onCancel: () => void;
  onOpenFolder: () => void;
  onNewDownload: () => void;
  onDismiss: () => void;
  onPause: () => void;
  onResume: () => void;
  onOpenFile: (path: string) => void;
  // The step of the shimmer while a download runs (0..3), none otherwise.
  beat?: number;
}

export function DownloadCard(p: Props) {
  const status = p.progress.status;
  const done = status === 'done';
  const failed = status.startsWith('error');
  const cancelled = status === 'cancelled';
  const merging = status === 'merging';
  const paused = status === 'paused';
  const active = status === 'downloading' || merging;

  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (!merging) {
      setElapsed(0);
      return;
    }
    const start = Date.now();
    // The seconds are read from the clock twice a second, so a shown second is at most half a second
    // late however the timer drifts; a render happens only when the number changes.
    const t = setInterval(() => setElapsed(Math.floor((Date.now() - start) / 1000)), 500);
    return () => clearInterval(t);
  }, [merging]);

  let pill: [string, string];
  if (done) pill = ['готово', 'ok'];
  else if (merging) pill = ['обработка', 'warn'];
  else if (paused) pill = ['пауза', 'warn'];
  else if (failed) pill = ['ошибка', 'err'];
  else if (cancelled) pill = ['отменено', 'err'];
  else pill = [`${Math.round(p.progress.percent)}%`, 'plain'];

  const parts: string[] = [];
  if (merging) {
    parts.push('объединение потоков', `прошло ${formatElapsed(elapsed)}`);
  } else {
    const { speed, eta, downloaded, total } = p.progress;
    // Speed and time left belong to bytes in flight: a paused, cancelled or ended card keeps the last
    // ones in its record but no longer shows them.
    if (status === 'downloading') {
      if (isMeaningfulText(speed)) parts.push(speed);
      if (isMeaningfulText(eta)) parts.push(`осталось ${eta}`);
    }
    // A finished card reports the saved size: the last step may have counted only one of the streams.
    const got = done && isMeaningfulText(total) ? total : downloaded;
    if (isMeaningfulText(got)) parts.push(isMeaningfulText(total) ? `${got} / ${total}` : got);
  }

  // «Пауза» turns into «Продолжить» in its place, and the ended card's buttons take the row's places:
  // a click counts once the row has kept its meaning for a moment (the second click of a
  // double-click never resumes what the first paused). «Отменить» keeps its meaning while the job
  // runs or is paused.
  const row = useSettledClick(active ? 'active' : status);
  const cancel = useSettledClick(active || paused);
  // The keyboard stays on the card's first button when the one it was on went away («Скачать»,
  // «Пауза» turning into «Продолжить»).
  const card = useFocusWhenLost<HTMLElement>('.dl-actions button', active ? 'active' : status);

  const pct = Math.min(100, Math.max(0, p.progress.percent || 0));
  const { playlist_total, playlist_index, file_count, file_path } = p.progress;
  const hide = (
    <button type="button" class="icon-btn" title="Скрыть" aria-label="Скрыть" {...row(p.onDismiss)}>
      <Icon name="close" size={16} />
    </button>
  );

  return (
    <section class={`card download-card${done ? ' is-done' : ''}${failed ? ' is-failed' : ''}`} ref={card}>
      <div class="dl-head">
        <span class="dl-icon">
          <Icon name={done ? 'check' : failed ? 'alert' : 'download'} size={20} />
        </span>
        <div class="dl-title-wrap">
          <div class="dl-title">{p.videoTitle}</div>
          {playlist_total != null && playlist_total > 1 && (
            <div class="dl-sub mono">
              <Icon name="video" size={12} /> Видео {playlist_index ?? '?'} из {playlist_total}
            </div>
          )}
          {done && file_count != null && file_count > 1 && (
            <div class="dl-sub mono">
              <Icon name="video" size={12} /> Сохранено файлов: {file_count}
            </div>
          )}
        </div>
        <span class={`pill-status pill-${pill[1]}`}>{pill[0]}</span>
      </div>
      {parts.length > 0 && <div class="dl-details mono">{parts.join(' · ')}</div>}
      <div class="bar">
        {merging ? (
          <div class="bar-fill indeterminate" />
        ) : (
          <div class={`bar-fill${done ? '' : ' shimmer'}`} data-beat={p.beat} style={{ width: `${pct}%` }} />
        )}
      </div>
      {failed && <ErrorBanner text={stripErrorPrefix(status)} />}
      <div class="dl-actions">
        {active && (
          <button type="button" class="btn-secondary" {...row(p.onPause)}>
            <Icon name="pause" size={14} /> Пауза
          </button>
        )}
        {paused && (
          <button type="button" class="btn-secondary" {...row(p.onResume)}>
            <Icon name="play" size={14} /> Продолжить
          </button>
        )}
        {(active || paused) && (
          <button type="button" class="btn-quiet danger" {...cancel(p.onCancel)}>
            <Icon name="close" size={14} /> Отменить
          </button>
        )}
        {done && (
          <>
            {file_path && (
              <button type="button" class="btn-secondary" {...row(() => p.onOpenFile(file_path))}>
                <Icon name="play" size={14} /> Открыть файл
              </button>
            )}
            <button type="button" class="btn-secondary" {...row(p.onOpenFolder)}>
              <Icon name="folder" size={14} /> Открыть папку
            </button>
            <button type="button" class="btn-secondary" {...row(p.onNewDownload)}>
              <Icon name="download" size={14} /> Скачать ещё
            </button>
            {hide}
          </>
        )}
        {(failed || cancelled) && (
          <>
            <button type="button" class="btn-secondary" {...row(p.onNewDownload)}>
              <Icon name="refresh" size={14} /> Попробовать снова
            </button>
            {hide}
          </>
        )}
      </div>
    </section>
  );
}
