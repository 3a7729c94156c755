import type { DependencyStatus } from '../types';
import { Icon, Spinner } from '../icons';
import { ErrorBanner } from './Banner';

interface Props {
  deps: DependencyStatus | null;
  refreshing: boolean;
  onRefresh: () => void;
}

/** A missing yt-dlp (with a button that fetches it) or a missing ffmpeg. */
export function ToolBanners({ deps, refreshing, onRefresh }: Props) {
  if (!deps) return null;
  if (!deps.yt_dlp)
    return (
      <ErrorBanner text="yt-dlp не найден. Без него скачивание невозможно — возможно, антивирус удалил bundled-файл. Скачайте актуальную версию из официального релиза одной кнопкой:">
        <button type="button" class="btn-primary btn-sm" disabled={refreshing} onClick={onRefresh}>
          {refreshing ? (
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
    );
  if (!deps.ffmpeg)
    return (
      <ErrorBanner text="ffmpeg не найден рядом с приложением. Скачивание видео в высоком качестве (мерж видео + аудио) и конвертация в MP3 работать не будут. Переустановите приложение, чтобы восстановить bundled ffmpeg." />
    );
  return null;
}
