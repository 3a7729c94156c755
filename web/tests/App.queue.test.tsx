import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { native } from './fakeShell';
import { done, videoInfo, YT, YT2 } from './fixtures';
import { App } from '../src/App';
import { buildFormatSelector } from '../src/formats';
import { KEYS } from '../src/storage';

vi.mock('../src/shell', () => import('./fakeShell'));

const press = (name: string) => fireEvent.click(screen.getByRole('button', { name }));
const storeQueue = (...urls: string[]) =>
  localStorage.setItem(KEYS.queue, JSON.stringify(urls.map((url, i) => ({ id: `q${i + 1}`, url, addedAt: i }))));

beforeEach(() => {
  native.reset();
  native.on('get_video_info', (a) => videoInfo({ title: `T ${a.url}` }));
  native.on('download_video', (a) => a.jobId);
});

describe('queue', () => {
  it('a stored queue waits; Запустить runs the items one after another', async () => {
    localStorage.setItem(KEYS.settings, JSON.stringify({ defaultDir: 'D:\\Q', defaultCodec: 'av1' }));
    storeQueue(YT, YT2);
    render(<App />);
    expect(screen.getByText('В очереди: 2 · ожидают запуска')).toBeTruthy();
    expect(screen.getByText('01', { selector: '.queue-pos' })).toBeTruthy();
    await new Promise((r) => setTimeout(r, 20));
    expect(native.callsOf('get_video_info')).toHaveLength(0);

    press('Запустить');
    await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(1));
    const first = native.callsOf('download_video')[0];
    // raw heights reach 1080 in the fixture, av01 formats only 720: with AV1 preferred the queue takes
    // what the card would offer, HD (720p), rather than a 1080 selector that yields the AV1 720p.
    expect(first).toMatchObject({ jobId: 'q1', url: YT, outputDir: 'D:\\Q', formatId: buildFormatSelector(720, 'av1'), isAudioOnly: false });
    expect(first.subtitlesLangs).toBeNull();
    await screen.findByText('В очереди: 1');

    native.emit('download-progress', done('q1'));
    await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(2));
    expect(native.callsOf('download_video')[1]).toMatchObject({ jobId: 'q2', url: YT2 });
    await waitFor(() => expect(screen.queryByText(/В очереди/)).toBeNull());
    await waitFor(() => expect(localStorage.getItem(KEYS.queue)).toBeNull());
    const notes = native.callsOf('plugin:notification|notify');
    expect(notes[0]).toEqual({ title: 'Элемент очереди завершён', body: `T ${YT} · осталось 1` });
  });

  it('stops with the ffmpeg message and stays disarmed', async () => {
    native.on('check_dependencies', () => ({ yt_dlp: true, ffmpeg: false, yt_dlp_path: 'y', ffmpeg_path: null }));
    localStorage.setItem(KEYS.lastDir, 'C:\\V');
    storeQueue(YT);
    render(<App />);
    await screen.findByText(/ffmpeg не найден рядом с приложением/);
    press('Запустить');
    await screen.findByText(
      'Очередь приостановлена: ffmpeg недоступен. Восстановите bundled-файл или укажите ffmpeg в Настройках.',
    );
    expect(native.callsOf('get_video_info')).toHaveLength(0);
    expect(screen.getByText('В очереди: 1 · ожидают запуска')).toBeTruthy();
  });

  it('without a folder asks for the default folder', async () => {
    storeQueue(YT);
    render(<App />);
    press('Запустить');
    await screen.findByText(/Очередь приостановлена: выберите «Папку по умолчанию» в Настройках/);
  });

  it('a failing fetch keeps the item first and disarms', async () => {
    localStorage.setItem(KEYS.lastDir, 'C:\\V');
    native.on('get_video_info', () => {
      throw 'Видео удалено';
    });
    storeQueue(YT, YT2);
    render(<App />);
    press('Запустить');
    await screen.findByText('Очередь: Видео удалено');
    expect(screen.getByText('В очереди: 2 · ожидают запуска')).toBeTruthy();
    expect(native.callsOf('get_video_info')).toHaveLength(1);
  });

  it('links submitted while busy wait in the queue and start after the current download', async () => {
    localStorage.setItem(KEYS.lastDir, 'C:\\V');
    render(<App />);
    const input = screen.getByPlaceholderText('Вставьте ссылку на видео');
    fireEvent.input(input, { target: { value: YT } });
    press('Найти');
    await screen.findByText(`T ${YT}`, { selector: 'h2' });
    press('Скачать');
    await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(1));
    const jobId = native.callsOf('download_video')[0].jobId;
    native.emit('download-progress', { ...done(jobId), status: 'paused', total: '' });
    fireEvent.input(input, { target: { value: YT2 } });
    expect(screen.getByRole('button', { name: 'В очередь' }).title).toBe(
      'Добавить URL в очередь — стартует после текущей загрузки',
    );
    press('В очередь');
    await screen.findByText('В очереди: 1');
    expect(native.callsOf('get_video_info')).toHaveLength(1);

    press('Продолжить');
    await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(2));
    native.emit('download-progress', done(jobId));
    await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(3));
    expect(native.callsOf('download_video')[2].url).toBe(YT2);
  });

  it('an earlier end does not let a later queued link start beside a running download', async () => {
    localStorage.setItem(KEYS.lastDir, 'C:\\V');
    render(<App />);
    const input = screen.getByPlaceholderText('Вставьте ссылку на видео');
    // First download ends: the queue is kicked while empty.
    fireEvent.input(input, { target: { value: YT } });
    press('Найти');
    await screen.findByText('Скачать');
    press('Скачать');
    await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(1));
    native.emit('download-progress', done(native.callsOf('download_video')[0].jobId));
    await screen.findByText('Скачать ещё');
    await waitFor(() => expect(localStorage.getItem(KEYS.history)).not.toBeNull());
    press('Скачать ещё');
    // Second download runs; a link added now must wait.
    fireEvent.input(input, { target: { value: YT } });
    press('Найти');
    await screen.findByText('Скачать');
    press('Скачать');
    await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(2));
    fireEvent.input(input, { target: { value: YT2 } });
    press('В очередь');
    await screen.findByText('В очереди: 1');
    await new Promise((r) => setTimeout(r, 100));
    expect(native.callsOf('download_video')).toHaveLength(2);
    expect(native.callsOf('get_video_info')).toHaveLength(2);
  });
});

describe('resumable banner', () => {
  const job = {
    id: 'job-7',
    url: YT,
    format_id: 'fmt',
    output_dir: 'E:\\gone',
    is_audio_only: true,
    download_playlist: false,
    subtitles_langs: '',
    title: 'Старое видео',
    destinations: [],
    created_at: 1,
  };

  it('resume with the stored id; a rejected start returns the job to the banner', async () => {
    native.on('list_resumable', () => [job]);
    native.on('download_video', () => {
      throw 'Папка не найдена';
    });
    render(<App />);
    await screen.findByText('Незавершённые загрузки прошлой сессии: 1');
    press('Продолжить');
    await screen.findByText('Папка не найдена');
    expect(native.callsOf('download_video')[0]).toMatchObject({
      jobId: 'job-7',
      formatId: 'fmt',
      outputDir: 'E:\\gone',
      isAudioOnly: true,
      subtitlesLangs: null,
      title: 'Старое видео',
    });
    expect(screen.getByText('Незавершённые загрузки прошлой сессии: 1')).toBeTruthy();
  });

  it('forget removes the job and clears it on the native side', async () => {
    native.on('list_resumable', () => [job]);
    render(<App />);
    await screen.findByText('Старое видео');
    press('забыть');
    expect(native.callsOf('clear_resumable')).toEqual([{ id: 'job-7' }]);
    expect(screen.queryByText('Старое видео')).toBeNull();
  });
});
