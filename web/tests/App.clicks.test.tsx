// A click means what the user saw when they aimed it: the second click of a double-click (80 ms
// later, same place) never takes the meaning the first one gave the control or the row under it.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { deferred, native } from './fakeShell';
import { progress, videoInfo, YT, YT2 } from './fixtures';
import { App } from '../src/App';
import { clickTime, clock, SETTLE_MS } from '../src/hooks/useSettledClick';
import { KEYS } from '../src/storage';

vi.mock('../src/shell', () => import('./fakeShell'));

const YT3 = 'https://youtu.be/third';
let now = 0;
const later = (ms: number) => (now += ms);
const input = () => screen.getByPlaceholderText('Вставьте ссылку на видео') as HTMLInputElement;
const mainButton = () => document.querySelector<HTMLButtonElement>('.btn-main')!;
const job = (id: string, url: string) => ({
  id,
  url,
  format_id: 'f',
  output_dir: '/d',
  is_audio_only: false,
  download_playlist: false,
  subtitles_langs: '',
  title: `Прошлое ${id}`,
  created_at: 1,
});

beforeEach(() => {
  native.reset();
  now = 0;
  clock.now = () => now;
  localStorage.setItem(KEYS.lastDir, '/home/u');
  native.on('download_video', (a) => a.jobId);
});

/** The download card's first action: «Пауза» while the job runs, «Продолжить» while it is paused. */
const cardButton = () => document.querySelector('.dl-actions .btn-secondary')!;

/** Fetches YT and starts its download from the card, which reports some progress; the job id. */
async function downloading(): Promise<unknown> {
  native.on('get_video_info', () => videoInfo());
  fireEvent.input(input(), { target: { value: YT } });
  later(SETTLE_MS);
  fireEvent.click(mainButton());
  await screen.findByText('Тестовое видео');
  fireEvent.click(screen.getByRole('button', { name: 'Скачать' }));
  await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(1));
  const jobId = native.callsOf('download_video')[0].jobId;
  native.emit('download-progress', progress({ job_id: jobId, percent: 20 }));
  await screen.findByText('20%', { selector: '.pill-status' });
  return jobId;
}

/** Two clicks on the same element 80 ms apart, the page redrawn after the first as it would be. */
async function doubleClick(el: () => Element) {
  const first = el();
  await act(() => void fireEvent.click(first));
  later(80);
  await act(() => void fireEvent.click(el()));
}

interface Row {
  name: string;
  /** Links a former run left in the queue. */
  queue?: string[];
  setup: () => Promise<void> | void;
  /** What the double-click hits: the element at the pointer's place at each click. */
  target: () => Element;
  expect: () => Promise<void> | void;
}

const rows: Row[] = [
  {
    name: '«Найти» starts the fetch and the «Отмена» it turned into ignores the second click',
    setup: () => {
      native.on('get_video_info', () => deferred().promise);
      fireEvent.input(input(), { target: { value: YT } });
    },
    target: mainButton,
    expect: () => {
      expect(native.callsOf('get_video_info')).toHaveLength(1);
      expect(native.callsOf('cancel_fetch_info')).toHaveLength(0);
      expect(mainButton().textContent).toBe('Отмена');
    },
  },
  {
    name: '«Добавить все» fetches the first link and queues the rest; the second click cancels nothing',
    setup: () => {
      native.on('get_video_info', () => deferred().promise);
      fireEvent.click(screen.getByRole('button', { name: 'Пачка' }));
      fireEvent.input(screen.getByPlaceholderText('Несколько ссылок — по одной на строку'), { target: { value: `${YT}\n${YT2}` } });
    },
    target: mainButton,
    expect: () => {
      expect(native.callsOf('get_video_info').map((a) => a.url)).toEqual([YT]);
      expect(native.callsOf('cancel_fetch_info')).toHaveLength(0);
      expect(screen.getByText('В очереди: 1')).toBeTruthy();
    },
  },
  {
    name: '«убрать» removes one row, not the next one that slid under the pointer',
    queue: [YT, YT2, YT3],
    setup: () => {},
    target: () => screen.getAllByRole('button', { name: 'Убрать из очереди' })[0],
    expect: () => {
      expect([...document.querySelectorAll('.queue-panel .queue-url')].map((e) => e.textContent)).toEqual([YT2, YT3]);
    },
  },
  {
    name: '«Продолжить» resumes one job and refuses nothing for the row that slid under the pointer',
    setup: async () => {
      await screen.findByText('Прошлое a');
    },
    target: () => screen.getAllByRole('button', { name: /Продолжить/ })[0],
    expect: () => {
      expect(native.callsOf('download_video').map((a) => a.jobId)).toEqual(['a']);
      expect(screen.queryByRole('alert')).toBeNull();
      expect(screen.getByText('Прошлое b')).toBeTruthy();
    },
  },
  {
    name: 'the card’s «Пауза» pauses; the «Продолжить» that took its place ignores the second click',
    setup: async () => {
      const jobId = await downloading();
      native.on('pause_download', () => native.emit('download-progress', progress({ job_id: jobId, percent: 20, status: 'paused' })));
    },
    target: cardButton,
    expect: () => {
      expect(native.callsOf('pause_download')).toHaveLength(1);
      expect(native.callsOf('download_video')).toHaveLength(1);
      expect(cardButton().textContent).toContain('Продолжить');
    },
  },
  {
    name: 'the card’s «Продолжить» resumes; the «Пауза» that took its place ignores the second click',
    setup: async () => {
      const jobId = await downloading();
      native.emit('download-progress', progress({ job_id: jobId, percent: 20, status: 'paused' }));
      await screen.findByText('пауза', { selector: '.pill-status' });
    },
    target: cardButton,
    expect: () => {
      expect(native.callsOf('download_video')).toHaveLength(2);
      expect(native.callsOf('pause_download')).toHaveLength(0);
      expect(cardButton().textContent).toContain('Пауза');
    },
  },
];

describe('double-clicks', () => {
  it.each(rows.map((r) => [r.name, r] as const))('%s', async (_n, row) => {
    native.on('list_resumable', () => [job('a', YT), job('b', YT2)]);
    if (row.queue) localStorage.setItem(KEYS.queue, JSON.stringify(row.queue.map((url, i) => ({ id: `q${i}`, url, addedAt: i }))));
    render(<App />);
    await row.setup();
    later(SETTLE_MS * 2);
    await doubleClick(row.target);
    await act(() => new Promise((r) => setTimeout(r, 20)));
    await row.expect();
  });

  it('a control that has kept its meaning for the settle time takes the click again', async () => {
    native.on('get_video_info', () => deferred().promise);
    render(<App />);
    fireEvent.input(input(), { target: { value: YT } });
    later(SETTLE_MS * 2);
    await doubleClick(mainButton);
    later(SETTLE_MS);
    fireEvent.click(mainButton());
    await waitFor(() => expect(native.callsOf('cancel_fetch_info')).toHaveLength(1));
  });

  it('the clipboard hint that just appeared ignores a click; later its «Найти» fetches', async () => {
    localStorage.setItem(KEYS.settings, JSON.stringify({ clipboardWatcher: true }));
    native.clipboard = YT;
    native.on('get_video_info', () => videoInfo());
    render(<App />);
    const find = await screen.findByText('Найти', { selector: '.clip-hint button' });
    fireEvent.click(find);
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(native.callsOf('get_video_info')).toHaveLength(0);
    later(SETTLE_MS);
    fireEvent.click(find);
    await screen.findByText('Тестовое видео');
  });
});

describe('a click counts from when it was made', () => {
  it.each([
    ['its own stamp, when the page got to it later', 100, 100],
    ['the clock, for a stamp of another base (later than now)', 5000, 700],
    ['the clock, for no stamp', 0, 700],
  ])('%s', (_n, stamp, expected) => {
    now = 700;
    expect(clickTime({ timeStamp: stamp })).toBe(expected);
  });
});
