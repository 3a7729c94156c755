import { Icon } from '../icons';
import { openUrl, windowOps } from '../shell';
import { MAKER_SITE_URL, siteDomain } from '../config';

interface Props {
  onRefresh?: () => void;
  refreshing: boolean;
  refreshTitle?: string;
  onOpenSettings?: () => void;
}

type WindowOp = 'minimize' | 'toggleMaximize' | 'close';

function runWindowOp(op: WindowOp) {
  windowOps[op]().catch((e) => console.error(`Window ${op} failed:`, e));
}

// Presses directly on the strip move the window; presses on its buttons do not.
function onDragPress(e: MouseEvent) {
  if (e.button !== 0) return;
  const target = e.target as Element | null;
  if (target?.closest('button, a, input, select')) return;
  if (e.detail >= 2) {
    runWindowOp('toggleMaximize');
    return;
  }
  windowOps.startDragging().catch((err) => console.error('Window startDragging failed:', err));
}

export function TitleBar({ onRefresh, refreshing, refreshTitle, onOpenSettings }: Props) {
  const openSite = () => {
    openUrl(MAKER_SITE_URL).catch((e) => console.error('Open URL failed:', e));
  };
  return (
    <header class="titlebar">
      <div class="titlebar-drag" data-drag-region onMouseDown={onDragPress}>
        <span class="brand-dot" />
        <button
          type="button"
          class="titlebar-site"
          title={MAKER_SITE_URL}
          aria-label={`Открыть ${MAKER_SITE_URL}`}
          onClick={openSite}
        >
          {siteDomain(MAKER_SITE_URL).toUpperCase()}
        </button>
        <span class="titlebar-sep">·</span>
        <span class="titlebar-tagline">ВИДЕО КАЧАЕТ</span>
      </div>
      <div class="titlebar-actions">
        {onRefresh && (
          <button
            type="button"
            class={refreshing ? 'tb-refresh spinning' : 'tb-refresh'}
            aria-label="Обновить yt-dlp"
            title={refreshTitle || 'Обновить yt-dlp'}
            onClick={onRefresh}
          >
            <Icon name="refresh" size={14} />
            <span>Обновить yt-dlp</span>
          </button>
        )}
        {onOpenSettings && (
          <button type="button" class="tb-icon" aria-label="Настройки" title="Настройки" onClick={onOpenSettings}>
            <Icon name="gear" size={16} />
          </button>
        )}
        <span class="tb-divider" />
        <button type="button" class="win-btn" aria-label="Свернуть" onClick={() => runWindowOp('minimize')}>
          <Icon name="minimize" size={14} />
        </button>
        <button type="button" class="win-btn" aria-label="Развернуть" onClick={() => runWindowOp('toggleMaximize')}>
          <Icon name="maximize" size={12} />
        </button>
        <button type="button" class="win-btn win-close" aria-label="Закрыть" onClick={() => runWindowOp('close')}>
          <Icon name="close" size={14} />
        </button>
      </div>
    </header>
  );
}
