// The wired page runs its downloads through the lifecycle module: the rules that module's table
// proves hold in the real component too.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { deferred, native } from './fakeShell';
import { done, videoInfo, YT, YT2 } from './fixtures';
import { App } from '../src/App';
import { TEXT } from '../src/lifecycle';
import { KEYS } from '../src/storage';

vi.mock('../src/shell', () => import('./fakeShell'));

const YT3 = 'https://youtu.be/third';
const press = (name: string) => fireEvent.click(screen.getByRole('button', { name }));
const dropText = (text: string) => {
  const drop = new Event('drop', { bubbles: true }) as DragEvent;
  Object.defineProperty(drop, 'dataTransfer', { value: { types: ['text/plain'], getData: (t: string) => (t === 'text/plain' ? text : '') } });
  document.querySelector('.app')!.dispatchEvent(drop);
};

async function downloadOnce(title: string) {
  native.on('get_video_info', () => videoInfo({ title }));
  fireEvent.input(screen.getByPlaceholderText('Вставьте ссылку на видео'), { target: { value: YT } });
  press('Найти');
  await screen.findByText(title);
  press('Скачать');
  await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(1));
  return native.callsOf('download_video')[0].jobId;
}

beforeEach(() => {
  native.reset();
  localStorage.setItem(KEYS.lastDir, '/home/u');
  native.on('download_video', (a) => a.jobId);
});

describe('the page runs the lifecycle module', () => {
  it('a two-link drop after a finished download shows the first link and queues the second', async () => {
    render(<App />);
    const jobId = await downloadOnce('Первое');
    native.emit('download-progress', done(jobId));
    await screen.findByRole('button', { name: /Скачать ещё/ });
    native.on('get_video_info', (a) => videoInfo({ title: `Найдено ${a.url}` }));
    dropText(`${YT2} ${YT3}`);
    await screen.findByText(`Найдено ${YT2}`);
    expect(screen.getByText('В очереди: 1')).toBeTruthy();
    expect(native.callsOf('get_video_info').map((a) => a.url)).toEqual([YT, YT2]);
    expect(native.callsOf('download_video')).toHaveLength(1);
  });

  it('the banner’s «Продолжить» during a download is refused; the running card keeps its buttons and its end', async () => {
    native.on('list_resumable', () => [
      { id: 'old', url: YT3, format_id: 'f', output_dir: '/d', is_audio_only: false, download_playlist: false, subtitles_langs: '', title: 'Прошлое', created_at: 1 },
    ]);
    render(<App />);
    await screen.findByText('Прошлое');
    const jobId = await downloadOnce('Текущее');
    press('Продолжить');
    await screen.findByText(TEXT.busyDownload);
    expect(native.callsOf('download_video')).toHaveLength(1);
    expect(screen.getByText('Прошлое')).toBeTruthy();
    expect(screen.getByRole('button', { name: /Пауза/ })).toBeTruthy();
    native.emit('download-progress', done(jobId));
    await waitFor(() => expect(JSON.parse(localStorage.getItem(KEYS.history)!)).toHaveLength(1));
    expect(JSON.parse(localStorage.getItem(KEYS.history)!)[0]).toMatchObject({ title: 'Текущее', videoUrl: YT });
    await waitFor(() => expect(native.callsOf('plugin:notification|notify')).toEqual([{ title: 'Скачивание завершено', body: 'Текущее' }]));
  });

  it('«Запустить» during the user’s own fetch keeps that fetch', async () => {
    localStorage.setItem(KEYS.queue, JSON.stringify([{ id: 'q1', url: YT2, addedAt: 1 }]));
    const own = deferred();
    native.on('get_video_info', () => own.promise);
    render(<App />);
    fireEvent.input(screen.getByPlaceholderText('Вставьте ссылку на видео'), { target: { value: YT } });
    press('Найти');
    press('Запустить');
    own.resolve(videoInfo({ title: 'Своё' }));
    await screen.findByText('Своё');
    expect(native.callsOf('get_video_info')).toHaveLength(1);
    expect(screen.getByText('В очереди: 1')).toBeTruthy();
  });

  it('a damaged history record is dropped and the page still renders the others', async () => {
    localStorage.setItem(
      KEYS.history,
      JSON.stringify([
        { title: 'Без формата', outputDir: '/d', timestamp: 1, fileCount: 1 },
        { title: 'Целое', format: 'mp4', outputDir: '/d', timestamp: 2, fileCount: 1 },
      ]),
    );
    render(<App />);
    await screen.findByText('Целое');
    expect(screen.queryByText('Без формата')).toBeNull();
    expect(screen.getByText('готов · 1 в истории')).toBeTruthy();
  });
});
