import { Icon, Spinner } from '../icons';
import type { AppUpdateInfo, AppUpdateProgress } from '../types';
import { formatUpdateBytes, updatePercent } from '../text';
import { ErrorBanner } from './Banner';

const STAGES = ['downloading', 'verifying', 'verified', 'installing'];

const HEADINGS: Record<string, string> = {
  downloading: 'Скачиваем обновление…',
  verifying: 'Проверяем цифровую подпись…',
  verified: 'Подпись проверена',
  installing: 'Запускаем установку…',
};

interface Props {
  info: AppUpdateInfo | null;
  phase: string;
  progress: AppUpdateProgress | null;
  onInstall: () => void;
  onSnooze: () => void;
}

export function UpdateCard({ info, phase, progress, onInstall, onSnooze }: Props) {
  if (!info?.available || !info.new_version) return null;
  if (phase !== 'available' && !STAGES.includes(phase)) return null;
  const notes = (info.body ?? '').trim();
  const pct = updatePercent(progress);
  const indeterminate = !progress?.total;
  return (
    <section class="card update-card" aria-live="polite">
      <span class="update-icon">
        {phase === 'available' ? (
          <Icon name="download" size={18} />
        ) : phase === 'verified' || phase === 'installing' ? (
          <Icon name="check" size={18} />
        ) : (
          <Spinner size={18} />
        )}
      </span>
      <div class="update-body">
        <div class="update-title">{phase === 'available' ? `Доступна версия ${info.new_version}` : HEADINGS[phase]}</div>
        {phase === 'available' ? (
          <>
            <div class="update-line mono">
              Сейчас {info.current_version} · обновление устанавливается только после проверки подписи
            </div>
            {notes && (
              <details class="update-notes">
                <summary>Что изменилось</summary>
                <pre>{notes}</pre>
              </details>
            )}
          </>
        ) : (
          <>
            <div class="update-bar">
              <div class={indeterminate ? 'update-fill indeterminate' : 'update-fill'} style={{ width: `${pct ?? 35}%` }} />
            </div>
            <div class="update-line mono">
              {phase === 'downloading' &&
                `${formatUpdateBytes(progress?.downloaded)}${progress?.total ? ` из ${formatUpdateBytes(progress.total)}` : ''}`}
              {phase === 'verifying' && 'Установка не начнётся, если файл был изменён'}
              {phase === 'verified' && 'Файл получен из доверенного канала'}
              {phase === 'installing' && 'Подпись проверена · приложение закроется и откроется в новой версии'}
            </div>
          </>
        )}
      </div>
      {phase === 'available' && (
        <div class="update-actions">
          <button type="button" class="btn-primary btn-sm" onClick={onInstall}>
            <Icon name="download" size={14} /> Обновить
          </button>
          <button type="button" class="btn-secondary" onClick={onSnooze}>
            Позже
          </button>
        </div>
      )}
    </section>
  );
}

export function UpdateErrorBanner({ phase, error, onRetry, onClose }: { phase: string; error: string; onRetry: () => void; onClose: () => void }) {
  if (phase !== 'error' || !error) return null;
  return (
    <ErrorBanner text={error} onClose={onClose}>
      <button type="button" class="btn-secondary btn-xs" onClick={onRetry}>
        Повторить
      </button>
    </ErrorBanner>
  );
}
