import { beforeEach, describe, expect, it, vi } from 'vitest';
import { options } from 'preact';
import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { native } from './fakeShell';
import { progress, videoInfo, YT } from './fixtures';
import { App } from '../src/App';
import { buildFormatSelector } from '../src/formats';
import { KEYS } from '../src/storage';

vi.mock('../src/shell', () => import('./fakeShell'));

const press = (name: string) => fireEvent.click(screen.getByRole('button', { name }));

/** Fetches YT and starts its download from the card; returns the job id the page sent. */
async function startFromCard(): Promise<string> {
  native.on('get_video_info', () => videoInfo());
  native.on('download_video', (a) => a.jobId);
  render(<App />);
  fireEvent.input(screen.getByPlaceholderText('Вставьте ссылку на видео'), { target: { value: YT } });
  press('Найти');
  await screen.findByText('Тестовое видео');
  press('Скачать');
  await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(1));
  return native.callsOf('download_video')[0].jobId as string;
}

beforeEach(() => {
  native.reset();
  localStorage.setItem(KEYS.lastDir, 'C:\\Video');
});

describe('download from the card', () => {
  it('sends the recommended quality as a codec selector with the stored settings', async () => {
    localStorage.setItem(KEYS.settings, JSON.stringify({ concurrentFragments: 8 }));
    const jobId = await startFromCard();
    expect(jobId).toBeTruthy();
    expect(native.callsOf('download_video')[0]).toEqual({
      jobId,
      url: YT,
      formatId: buildFormatSelector(1080, 'h264'),
      outputDir: 'C:\\Video',
      isAudioOnly: false,
      cookiesBrowser: null,
      cookiesFile: null,
      downloadPlaylist: false,
      subtitlesLangs: null,
      concurrentFragments: 8,
      proxy: null,
      title: 'Тестовое видео',
    });
    expect(localStorage.getItem(KEYS.lastDir)).toBe('C:\\Video');
    expect(screen.getByText('скачивание · 0%')).toBeTruthy();
  });

  it('applies only the current job’s progress and keeps the total on done', async () => {
    const jobId = await startFromCard();
    native.emit('download-progress', progress({ job_id: jobId, percent: 42.4, speed: '1.0 MiB/s', eta: '00:10', downloaded: '4.0 MiB', total: '10.0 MiB' }));
    await screen.findByText('1.0 MiB/s · осталось 00:10 · 4.0 MiB / 10.0 MiB');
    expect(screen.getByText('42%')).toBeTruthy();

    native.emit('download-progress', progress({ job_id: 'other-job', percent: 99, status: 'error: чужая ошибка' }));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByText('42%')).toBeTruthy();
    expect(screen.queryByText('чужая ошибка')).toBeNull();

    native.on('get_file_size_label', () => {
      throw 'must not be asked: the total is known';
    });
    native.emit('download-progress', progress({ job_id: jobId, percent: 100, status: 'done', file_path: 'C:\\Video\\a.mp4', file_count: 1 }));
    await screen.findByText('готово', { selector: '.pill-status' });
    expect(screen.getByText('Открыть файл')).toBeTruthy();
    await waitFor(() => expect(JSON.parse(localStorage.getItem(KEYS.history)!)).toHaveLength(1));
    const [entry] = JSON.parse(localStorage.getItem(KEYS.history)!);
    expect(entry).toMatchObject({
      title: 'Тестовое видео',
      format: 'mp4',
      outputDir: 'C:\\Video',
      filePath: 'C:\\Video\\a.mp4',
      videoUrl: YT,
      channel: 'Канал',
      formatLabel: 'MP4 · Full HD (1080p)',
      fileSize: '10.0 MiB',
      fileCount: 1,
    });
    await waitFor(() =>
      expect(native.callsOf('plugin:notification|notify')).toEqual([{ title: 'Скачивание завершено', body: 'Тестовое видео' }]),
    );
    // Repeated final events make no second entry.
    native.emit('download-progress', progress({ job_id: jobId, percent: 100, status: 'done' }));
    await new Promise((r) => setTimeout(r, 10));
    expect(JSON.parse(localStorage.getItem(KEYS.history)!)).toHaveLength(1);
  });

  it('steps the status dot and the shimmer with each shown step, on those elements only', async () => {
    const jobId = await startFromCard();
    const dot = () => document.querySelector('.status-dot')!;
    const fill = () => document.querySelector('.bar-fill')!;
    native.emit('download-progress', progress({ job_id: jobId, percent: 10 }));
    await screen.findByText('10%');
    const first = Number(dot().getAttribute('data-beat'));
    expect(fill().getAttribute('data-beat')).toBe(String(first));
    native.emit('download-progress', progress({ job_id: jobId, percent: 20 }));
    await screen.findByText('20%', {}, { timeout: 3000 });
    expect(dot().getAttribute('data-beat')).toBe(String((first + 1) % 4));
    expect(fill().getAttribute('data-beat')).toBe(String((first + 1) % 4));
    // Nothing on the root changes with a step, so a step restyles only those two elements.
    const root = document.querySelector('.app')!;
    expect(root.hasAttribute('data-beat')).toBe(false);
    expect(root.getAttribute('style')).toBeNull();

    native.emit('download-progress', progress({ job_id: jobId, status: 'paused', percent: 20 }));
    await screen.findByText('пауза', { selector: '.pill-status' });
    expect(dot().hasAttribute('data-beat')).toBe(false);
  });

  it.each([
    ['Попробовать снова', 'готов'],
    ['Скрыть', 'видео найдено'],
  ])('the status dot follows the status line after a failed download left by «%s»', async (leave, line) => {
    const jobId = await startFromCard();
    const chip = () => document.querySelector('.status-chip')!;
    native.emit('download-progress', progress({ job_id: jobId, percent: 30 }));
    await screen.findByText('30%');
    expect(chip().className).toContain('status-busy');
    native.emit('download-progress', progress({ job_id: jobId, percent: 30, status: 'error: Сеть недоступна' }));
    await screen.findByText('ошибка', { selector: '.pill-status' });
    expect(chip().className).toContain('status-error');
    press(leave);
    await screen.findByText(line, { selector: '.status-chip .mono' });
    expect(chip().className).toContain('status-ready');
  });

  it('a shown step renders the status line and the download card, no other part of the page', async () => {
    const jobId = await startFromCard();
    native.emit('download-progress', progress({ job_id: jobId, percent: 10 }));
    await screen.findByText('10%');
    const rendered = new Set<string>();
    const chained = options.vnode;
    options.vnode = (v) => {
      if (typeof v.type === 'function') rendered.add(v.type.name);
      chained?.(v);
    };
    try {
      native.emit('download-progress', progress({ job_id: jobId, percent: 20 }));
      await screen.findByText('20%', {}, { timeout: 3000 });
    } finally {
      options.vnode = chained;
    }
    expect(rendered).toContain('BrandRow');
    expect(rendered).toContain('DownloadCard');
    for (const still of ['TitleBar', 'UrlBar', 'HistoryList', 'TroubleshootPanel', 'SettingsModal', 'LogViewer', 'UpdateCard'])
      expect(rendered).not.toContain(still);
  });

  it('a playlist of three files: count, no file, no size look-up', async () => {
    const jobId = await startFromCard();
    native.emit('download-progress', progress({ job_id: jobId, status: 'done', total: '', file_count: 3, file_path: 'C:\\Video\\3.mp4' }));
    await waitFor(() => expect(localStorage.getItem(KEYS.history)).not.toBeNull());
    const [entry] = JSON.parse(localStorage.getItem(KEYS.history)!);
    expect(entry.fileCount).toBe(3);
    expect(entry.filePath).toBeUndefined();
    expect(native.callsOf('get_file_size_label')).toHaveLength(0);
    expect(screen.getByText('Сохранено файлов: 3', { exact: false })).toBeTruthy();
    await waitFor(() =>
      expect(native.callsOf('plugin:notification|notify')[0]).toEqual({ title: 'Скачивание завершено', body: 'Тестовое видео · 3 файлов' }),
    );
  });

  it('a rejected start shows the error on the card and notifies', async () => {
    native.on('get_video_info', () => videoInfo());
    native.on('download_video', () => {
      throw 'Папка недоступна для записи';
    });
    render(<App />);
    fireEvent.input(screen.getByPlaceholderText('Вставьте ссылку на видео'), { target: { value: YT } });
    press('Найти');
    await screen.findByText('Тестовое видео');
    press('Скачать');
    await screen.findByText('Папка недоступна для записи');
    expect(screen.getByText('ошибка', { selector: '.pill-status' })).toBeTruthy();
    expect(screen.getByText('Попробовать снова')).toBeTruthy();
    await waitFor(() =>
      expect(native.callsOf('plugin:notification|notify')).toEqual([
        { title: 'Ошибка скачивания', body: 'Тестовое видео · Папка недоступна для записи' },
      ]),
    );
    expect(localStorage.getItem(KEYS.history)).toBeNull();
  });

  it('shows an error status without its first prefix', async () => {
    const jobId = await startFromCard();
    native.emit('download-progress', progress({ job_id: jobId, status: 'error: ERROR: video gone' }));
    await screen.findByText('ERROR: video gone');
  });

  it('pause, resume with the same job id, then pause and cancel clears the stored job', async () => {
    const jobId = await startFromCard();
    press('Пауза');
    expect(native.callsOf('pause_download')).toHaveLength(1);
    native.emit('download-progress', progress({ job_id: jobId, status: 'paused', percent: 30 }));
    await screen.findByText('Продолжить');
    expect(screen.getByText('пауза', { selector: '.pill-status' })).toBeTruthy();

    press('Продолжить');
    await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(2));
    const resumed = native.callsOf('download_video')[1];
    expect(resumed.jobId).toBe(jobId);
    expect(resumed.formatId).toBe(native.callsOf('download_video')[0].formatId);

    native.emit('download-progress', progress({ job_id: jobId, status: 'paused' }));
    await screen.findByText('Продолжить');
    press('Отменить');
    expect(native.callsOf('clear_resumable')).toEqual([{ id: jobId }]);
    expect(native.callsOf('cancel_download')).toHaveLength(0);
    await screen.findByText('отменено', { selector: '.pill-status' });
    await waitFor(() =>
      expect(native.callsOf('plugin:notification|notify')).toEqual([{ title: 'Скачивание отменено', body: 'Тестовое видео' }]),
    );
  });

  it('cancel while active asks the backend and waits for its event; goHome is refused while busy', async () => {
    const jobId = await startFromCard();
    press('На главную');
    expect(screen.getByText('Пауза')).toBeTruthy();
    press('Отменить');
    expect(native.callsOf('cancel_download')).toHaveLength(1);
    expect(screen.queryByText('отменено', { selector: '.pill-status' })).toBeNull();
    native.emit('download-progress', progress({ job_id: jobId, status: 'cancelled' }));
    await screen.findByText('отменено', { selector: '.pill-status' });
    press('Попробовать снова');
    await screen.findByText('Вставьте ссылку');
  });

  it('asks for a folder when none is known; a cancelled dialog starts nothing', async () => {
    localStorage.removeItem(KEYS.lastDir);
    native.on('get_video_info', () => videoInfo());
    native.on('download_video', (a) => a.jobId);
    let answer: string | null = null;
    native.on('plugin:dialog|open', () => answer);
    render(<App />);
    fireEvent.input(screen.getByPlaceholderText('Вставьте ссылку на видео'), { target: { value: YT } });
    press('Найти');
    await screen.findByText('Выберите папку…');
    press('Скачать');
    await waitFor(() => expect(native.callsOf('plugin:dialog|open')).toHaveLength(1));
    expect(native.callsOf('plugin:dialog|open')[0]).toEqual({ title: 'Выберите папку для сохранения', directory: true });
    expect(native.callsOf('download_video')).toHaveLength(0);
    answer = 'D:\\Picked';
    press('Скачать');
    await waitFor(() => expect(native.callsOf('download_video')).toHaveLength(1));
    expect(native.callsOf('download_video')[0].outputDir).toBe('D:\\Picked');
  });
});
