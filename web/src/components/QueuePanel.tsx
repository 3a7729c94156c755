import { Icon } from '../icons';
import type { QueueItem } from '../types';
import { useSettledClick } from '../hooks/useSettledClick';

interface Props {
  items: QueueItem[];
  armed: boolean;
  showStart: boolean;
  onStart: () => void;
  onRemove: (id: string) => void;
  onClear: () => void;
}

export function QueuePanel({ items, armed, showStart, onStart, onRemove, onClear }: Props) {
  // After a change of the list another row may sit under the pointer.
  const remove = useSettledClick(items.map((it) => it.id).join(' '));
  return (
    <section class="card queue-panel">
      <div class="queue-head">
        <Icon name="download" size={14} />
        <span class="queue-title">
          В очереди: {items.length}
          {armed ? '' : ' · ожидают запуска'}
        </span>
        <span class="spacer" />
        {showStart && (
          <button type="button" class="btn-primary btn-sm" title="Возобновить авто-старт следующих URL" onClick={onStart}>
            <Icon name="play" size={12} /> Запустить
          </button>
        )}
        {items.length > 1 && (
          <button type="button" class="link-btn" onClick={onClear}>
            очистить
          </button>
        )}
      </div>
      <ol class="queue-list">
        {items.map((it, i) => (
          <li key={it.id} class="queue-row">
            <span class="queue-pos mono">{String(i + 1).padStart(2, '0')}</span>
            <span class="queue-url ellipsis" title={it.url}>
              {it.url}
            </span>
            <button
              type="button"
              class="link-btn"
              aria-label="Убрать из очереди"
              {...remove(() => onRemove(it.id))}
            >
              убрать
            </button>
          </li>
        ))}
      </ol>
    </section>
  );
}
