import { useState } from 'preact/hooks';
import { Icon } from '../icons';
import type { HistoryEntry } from '../types';
import { formatAge } from '../text';

interface Props {
  items: HistoryEntry[];
  onOpenFolder: (e: HistoryEntry) => void;
  onOpenSource: (e: HistoryEntry) => void;
  onOpenFile: (e: HistoryEntry) => void;
  onRemove: (index: number) => void;
  onClear: () => void;
  now?: number;
}

export function matchesSearch(e: HistoryEntry, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const hay = [e.title, e.channel, e.formatLabel, e.videoUrl].filter((s) => s).join(' ').toLowerCase();
  return hay.includes(q);
}

export function HistoryList({ items, onOpenFolder, onOpenSource, onOpenFile, onRemove, onClear, now }: Props) {
  const [search, setSearch] = useState('');
  if (items.length === 0) return null;
  const t = now ?? Date.now();
  const active = search.trim() !== '';
  const shown = items.map((e, i) => ({ e, i })).filter(({ e }) => matchesSearch(e, search));

  return (
    <section class="history glass">
      <div class="history-head">
        <span class="history-title">Недавно загруженные</span>
        <span class="badge mono">{active ? `${shown.length}/${items.length}` : items.length}</span>
        {items.length >= 5 && (
          <span class="history-search">
            <Icon name="search" size={14} />
            <input
              type="text"
              placeholder="Поиск по названию или каналу"
              spellcheck={false}
              value={search}
              onInput={(ev) => setSearch((ev.currentTarget as HTMLInputElement).value)}
            />
            {search && (
              <button type="button" class="icon-btn" title="Очистить поиск" aria-label="Очистить поиск" onClick={() => setSearch('')}>
                <Icon name="close" size={12} />
              </button>
            )}
          </span>
        )}
        <span class="spacer" />
        <button type="button" class="link-btn" onClick={onClear}>
          очистить
        </button>
      </div>
      {active && shown.length === 0 ? (
        <div class="history-empty">По запросу «{search}» ничего не найдено</div>
      ) : (
        <ul class="history-list">
          {shown.map(({ e, i }) => {
            const fmt = e.formatLabel || e.format;
            const audio = /mp3|m4a|aac|audio/i.test(fmt);
            const meta: string[] = [];
            if (e.channel) meta.push(e.channel);
            meta.push(e.formatLabel || e.format.toUpperCase());
            if (e.fileCount > 1) meta.push(`${e.fileCount} файлов`);
            if (e.fileSize && e.fileSize !== '—') meta.push(e.fileSize);
            meta.push(formatAge(e.timestamp, t));
            return (
              <li class="history-item" key={`${e.timestamp}-${i}`}>
                <span class={audio ? 'history-icon audio' : 'history-icon'}>
                  <Icon name={audio ? 'music' : 'video'} size={16} />
                </span>
                <div class="history-body">
                  {e.filePath ? (
                    <button
                      type="button"
                      class="history-name opens ellipsis"
                      title="Открыть в системном проигрывателе"
                      onClick={() => onOpenFile(e)}
                    >
                      {e.title}
                    </button>
                  ) : (
                    <span class="history-name ellipsis">{e.title}</span>
                  )}
                  <div class="history-meta mono">{meta.join(' · ')}</div>
                </div>
                <div class="history-actions">
                  <button type="button" class="icon-btn" title="Открыть папку" aria-label="Открыть папку" onClick={() => onOpenFolder(e)}>
                    <Icon name="folder" size={14} />
                  </button>
                  {e.videoUrl && (
                    <button
                      type="button"
                      class="icon-btn"
                      title="Открыть страницу видео"
                      aria-label="Открыть страницу видео"
                      onClick={() => onOpenSource(e)}
                    >
                      <Icon name="link" size={14} />
                    </button>
                  )}
                  <button
                    type="button"
                    class="icon-btn danger"
                    title="Убрать из истории (файл не удаляется)"
                    aria-label="Убрать из истории"
                    onClick={() => onRemove(i)}
                  >
                    <Icon name="close" size={14} />
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
