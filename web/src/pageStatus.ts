import type { StatusKind } from './components/BrandRow';
import type { LifeState } from './lifecycle';

/** The status line beside the logo: its words and its dot's kind. */
export function statusLine(s: Pick<LifeState, 'view' | 'download' | 'errorText' | 'fetch' | 'info' | 'history'>): {
  text: string;
  kind: StatusKind;
} {
  const p = s.download.progress;
  const st = p.status;
  // The dot tells what the line says: a failed download's record outlives its card, and once the card
  // is gone the line no longer reads «ошибка», so its error no longer colours the dot.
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
    else text = `скачивание · ${Math.round(p.percent)}%`;
  } else if (s.fetch.loading) text = 'анализ…';
  else if (s.info) text = 'видео найдено';
  else text = s.history.length ? `готов · ${s.history.length} в истории` : 'готов';
  return { text, kind };
}
