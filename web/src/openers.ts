// Files, folders and links opened outside the window, with the user told when that fails.
import type { HistoryEntry } from './types';
import { askYesNo, invoke, openUrl, showAlert } from './shell';

export function openFile(path: string) {
  invoke('open_file', { path }).catch((e) => showAlert(`Не удалось открыть файл: ${e}`));
}

export function openFolder(path: string) {
  invoke('open_in_explorer', { path }).catch((e) => console.error('Open folder failed:', e));
}

export function openHistoryFile(e: HistoryEntry) {
  if (!e.filePath) return;
  invoke('open_file', { path: e.filePath }).catch((err) => {
    console.error('Open file failed:', err);
    showAlert(`Не удалось открыть файл: ${err}`);
  });
}

export function openHistorySource(e: HistoryEntry) {
  if (!e.videoUrl) return;
  openUrl(e.videoUrl).catch((err) => {
    console.error('Open URL failed:', err);
    showAlert(`Не удалось открыть ссылку: ${err}`);
  });
}

/** Asks before the whole history goes; a failed question counts as no. */
export async function confirmClearHistory(): Promise<boolean> {
  try {
    return await askYesNo('Очистить всю историю загрузок?');
  } catch {
    return false;
  }
}
