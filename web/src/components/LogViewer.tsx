import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../icons';
import { invoke } from '../shell';
import { ErrorBanner } from './Banner';
import { useDialogFocus } from './dialogFocus';
import { openLogsFolder } from './SettingsModal';

export const LOG_LINES = 200;
const POLL_MS = 500;
const BOTTOM_SLACK = 40;

export function LogViewer({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [lines, setLines] = useState<string[] | null>(null);
  const [error, setError] = useState('');
  const [autoscroll, setAutoscroll] = useState(true);
  const boxRef = useRef<HTMLPreElement>(null);
  // Where the last follow put the view; a box found above it was scrolled up by the user, even when
  // the scroll event has not arrived yet.
  const followedTo = useRef<number | null>(null);

  useEffect(() => {
    if (!open) return;
    let live = true;
    const poll = () => {
      invoke<string[]>('tail_log', { maxLines: LOG_LINES }).then(
        (l) => {
          if (!live) return;
          const next = Array.isArray(l) ? l : [];
          // An unchanged tail keeps the old array: no render, no repaint.
          setLines((prev) => (prev && prev.length === next.length && prev.every((x, i) => x === next[i]) ? prev : next));
          setError('');
        },
        (e) => {
          if (live) setError(String(e));
        },
      );
    };
    poll();
    const t = setInterval(poll, POLL_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [open]);

  useLayoutEffect(() => {
    const box = boxRef.current;
    if (!open || !autoscroll || !box) return;
    const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight < BOTTOM_SLACK;
    if (!atEnd && followedTo.current !== null && box.scrollTop < followedTo.current - BOTTOM_SLACK) {
      followedTo.current = null;
      setAutoscroll(false);
      return;
    }
    box.scrollTop = box.scrollHeight;
    followedTo.current = box.scrollTop;
  }, [lines, open]);

  const panel = useDialogFocus(open, onClose);

  if (!open) return null;

  const onScroll = () => {
    const b = boxRef.current;
    if (!b) return;
    const atEnd = b.scrollHeight - b.scrollTop - b.clientHeight < BOTTOM_SLACK;
    followedTo.current = atEnd ? b.scrollTop : null;
    setAutoscroll(atEnd);
  };

  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="modal log-modal" role="dialog" aria-modal="true" aria-labelledby="logs-title" tabIndex={-1} ref={panel}>
        <div class="modal-head">
          <Icon name="gear" size={16} />
          <h3 id="logs-title">Логи приложения · последние {LOG_LINES} строк</h3>
          <span class="spacer" />
          <button type="button" class="icon-btn" aria-label="Закрыть" onClick={onClose}>
            <Icon name="close" size={16} />
          </button>
        </div>
        <div class="modal-body">
          {error && <ErrorBanner text={error} />}
          <pre class="log-box" ref={boxRef} onScroll={onScroll}>
            {lines && lines.length ? lines.join('\n') : '(лог пока пуст — действуйте, и здесь появятся строки)'}
          </pre>
          {!autoscroll && <div class="field-hint">Авто-скролл выключен — листните к низу, чтобы возобновить.</div>}
        </div>
        <div class="modal-foot">
          <button type="button" class="btn-secondary" onClick={openLogsFolder}>
            <Icon name="folder" size={14} /> Открыть папку логов
          </button>
          <button type="button" class="btn-primary btn-sm" onClick={onClose}>
            Закрыть
          </button>
        </div>
      </div>
    </div>
  );
}
