import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { deferred, native } from './fakeShell';
import { App } from '../src/App';
import { KEYS } from '../src/storage';

vi.mock('../src/shell', () => import('./fakeShell'));

const press = (name: string) => fireEvent.click(screen.getByRole('button', { name }));
const refreshButton = () => screen.getByRole('button', { name: 'Обновить yt-dlp' });

beforeEach(() => native.reset());
afterEach(() => vi.useRealTimers());

describe('start-up', () => {
  it('asks the version, then compares it; shows it in the brand row and the refresh tooltip', async () => {
    native.on('yt_dlp_version', () => ' 2025.01.15\n');
    native.on('check_yt_dlp_update', () => ({ current: '2025.01.15', latest: '2025.02.01', has_update: true }));
    render(<App />);
    await screen.findByText('v0.1.0 · yt-dlp 2025.01.15');
    await waitFor(() => expect(native.callsOf('check_yt_dlp_update')).toEqual([{ sidecarVersion: '2025.01.15' }]));
    await waitFor(() =>
      expect(refreshButton().title).toBe('Последнее обновление yt-dlp — 15.01.25 · доступно 01.02.25'),
    );
    expect(native.callsOf('check_dependencies')).toHaveLength(1);
    expect(native.callsOf('list_resumable')).toHaveLength(1);
  });

  it('opens with the keyboard in the link field: a pasted link and Enter fetch it', async () => {
    render(<App />);
    const field = screen.getByPlaceholderText('Вставьте ссылку на видео');
    await waitFor(() => expect(document.activeElement).toBe(field));
    fireEvent.input(document.activeElement!, { target: { value: 'https://youtu.be/abc' } });
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    await waitFor(() => expect(native.callsOf('get_video_info')).toHaveLength(1));
    expect(native.callsOf('get_video_info')[0]).toMatchObject({ url: 'https://youtu.be/abc' });
  });

  it('without a version: no comparison, and the tooltip offers a check', async () => {
    native.on('yt_dlp_version', () => {
      throw 'yt-dlp не найден';
    });
    render(<App />);
    await waitFor(() => expect(native.callsOf('yt_dlp_version')).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 10));
    expect(refreshButton().title).toBe('Проверить обновление yt-dlp');
    expect(native.callsOf('check_yt_dlp_update')).toHaveLength(0);
    expect(screen.getByText('v0.1.0')).toBeTruthy();
  });

  it('drops a comparison that arrives after the version changed', async () => {
    const slow = deferred();
    native.on('check_yt_dlp_update', (a) =>
      a.sidecarVersion === '2025.01.15' ? slow.promise : { current: a.sidecarVersion, latest: '2025.03.01', has_update: false },
    );
    render(<App />);
    await waitFor(() => expect(native.callsOf('check_yt_dlp_update')).toHaveLength(1));
    act(() => native.emit('yt-dlp-updated', '2025.03.01\n'));
    await screen.findByText('v0.1.0 · yt-dlp 2025.03.01');
    slow.resolve({ current: '2025.01.15', latest: '2099.01.01', has_update: true });
    await new Promise((r) => setTimeout(r, 10));
    expect(refreshButton().title).toBe('Последнее обновление yt-dlp — 01.03.25');
    expect(native.callsOf('check_dependencies')).toHaveLength(2);
  });

  it.each([
    ['both tools missing: only the yt-dlp banner', false, false, /yt-dlp не найден/, /ffmpeg не найден/],
    ['ffmpeg missing', true, false, /ffmpeg не найден рядом с приложением/, /yt-dlp не найден/],
  ])('%s', async (_n, yt, ff, shown, hidden) => {
    native.on('check_dependencies', () => ({ yt_dlp: yt, ffmpeg: ff, yt_dlp_path: null, ffmpeg_path: null }));
    render(<App />);
    await screen.findByText(shown);
    expect(screen.queryByText(hidden)).toBeNull();
  });

  it('the missing-yt-dlp banner downloads it and rechecks the tools', async () => {
    let found = false;
    native.on('check_dependencies', () => ({ yt_dlp: found, ffmpeg: true, yt_dlp_path: null, ffmpeg_path: 'f' }));
    const upd = deferred();
    native.on('update_yt_dlp', () => upd.promise);
    render(<App />);
    press(await screen.findByText('Скачать yt-dlp').then(() => 'Скачать yt-dlp'));
    await screen.findByText('Скачиваем…');
    found = true;
    upd.resolve('2025.02.01');
    await waitFor(() => expect(screen.queryByText(/yt-dlp не найден/)).toBeNull());
    expect(screen.getByText('v0.1.0 · yt-dlp 2025.02.01')).toBeTruthy();
  });

  it('a failed yt-dlp update alerts and keeps the version', async () => {
    native.on('update_yt_dlp', () => {
      throw 'нет сети';
    });
    render(<App />);
    await screen.findByText('v0.1.0 · yt-dlp 2025.01.15');
    fireEvent.click(refreshButton());
    await waitFor(() =>
      expect(native.callsOf('plugin:dialog|message')).toEqual([{ message: 'Не удалось обновить yt-dlp: нет сети' }]),
    );
    expect(screen.getByText('v0.1.0 · yt-dlp 2025.01.15')).toBeTruthy();
    expect(refreshButton().className).not.toContain('spinning');
  });

  it('a stored history hides the how-to cards and counts in the status', async () => {
    localStorage.setItem(
      KEYS.history,
      JSON.stringify([{ title: 'A', format: 'mp4', outputDir: 'd', timestamp: Date.now(), fileCount: 1 }]),
    );
    render(<App />);
    expect(screen.queryByText('Вставьте ссылку')).toBeNull();
    expect(screen.getByText('готов · 1 в истории')).toBeTruthy();
  });

  it('looks up missing sizes of history files and stores them', async () => {
    localStorage.setItem(
      KEYS.history,
      JSON.stringify([
        { title: 'A', format: 'mp4', outputDir: 'd', filePath: 'd\\a.mp4', timestamp: 1, fileCount: 1 },
        { title: 'B', format: 'mp4', outputDir: 'd', filePath: 'd\\b.mp4', fileSize: '3.0 MiB', timestamp: 1, fileCount: 1 },
      ]),
    );
    native.on('get_file_size_label', (a) => (a.path === 'd\\a.mp4' ? '7.5 MiB' : null));
    render(<App />);
    await waitFor(() => expect(JSON.parse(localStorage.getItem(KEYS.history)!)[0].fileSize).toBe('7.5 MiB'));
    expect(native.callsOf('get_file_size_label')).toEqual([{ path: 'd\\a.mp4' }]);
  });
});

describe('application update', () => {
  const available = { available: true, current_version: '0.1.0', new_version: '0.2.0', body: '  Новое  ' };

  it.each([
    ['no attempt yet', null, true],
    ['unreadable', 'abc', true],
    ['zero', '0', true],
    ['five hours ago', String(Date.now() - 5 * 3600_000), false],
    ['seven hours ago', String(Date.now() - 7 * 3600_000), true],
  ])('automatic check when due: %s', async (_n, stored, runs) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    if (stored !== null) localStorage.setItem(KEYS.lastAttempt, stored);
    const t0 = Date.now();
    render(<App />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3900);
    });
    expect(native.callsOf('check_app_update')).toHaveLength(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(native.callsOf('check_app_update')).toHaveLength(runs ? 1 : 0);
    if (runs) expect(Number(localStorage.getItem(KEYS.lastAttempt))).toBeGreaterThanOrEqual(t0 + 4000);
    else expect(localStorage.getItem(KEYS.lastAttempt)).toBe(stored);
  });

  it('a snoozed version shows no card on the automatic check; another version does', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    localStorage.setItem(KEYS.snooze, JSON.stringify({ version: '0.2.0', until: Date.now() + 3600_000 }));
    native.on('check_app_update', () => available);
    const { unmount } = render(<App />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4100);
    });
    expect(native.callsOf('check_app_update')).toHaveLength(1);
    expect(screen.queryByText('Доступна версия 0.2.0')).toBeNull();
    unmount();

    localStorage.removeItem(KEYS.lastAttempt);
    native.on('check_app_update', () => ({ ...available, new_version: '0.3.0' }));
    render(<App />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4100);
    });
    vi.useRealTimers();
    await screen.findByText('Доступна версия 0.3.0');
  });

  it('card: Позже snoozes for a day; Обновить shows progress; a failed install maps its error', async () => {
    native.on('check_app_update', () => available);
    const install = deferred();
    native.on('install_app_update', () => install.promise);
    render(<App />);
    press('Настройки');
    press(await screen.findByText('Проверить').then(() => 'Проверить'));
    await screen.findByText('Доступна версия 0.2.0', { selector: '.update-title' });
    expect(screen.getByText('Сейчас 0.1.0 · обновление устанавливается только после проверки подписи')).toBeTruthy();
    expect(screen.getByText('Новое')).toBeTruthy();
    press('Отмена');

    press('Обновить');
    await screen.findByText('Скачиваем обновление…');
    act(() => native.emit('app-update-progress', { stage: 'downloading', downloaded: 5242880, total: 10485760 }));
    await screen.findByText('5.0 МБ из 10 МБ');
    expect((document.querySelector('.update-fill') as HTMLElement).style.width).toBe('50%');
    act(() => native.emit('app-update-progress', { stage: 'verifying', downloaded: 0, total: null }));
    await screen.findByText('Проверяем цифровую подпись…');
    expect(document.querySelector('.update-fill')!.className).toContain('indeterminate');

    install.reject('signature verification failed');
    await screen.findByText('Проверка подписи обновления не пройдена. Файл не был установлен.');
    press('Повторить');
    await waitFor(() => expect(native.callsOf('check_app_update')).toHaveLength(2));
    await screen.findByText('Позже');
    const before = Date.now();
    press('Позже');
    const snooze = JSON.parse(localStorage.getItem(KEYS.snooze)!);
    expect(snooze.version).toBe('0.2.0');
    expect(snooze.until - before).toBeGreaterThanOrEqual(86_400_000 - 50);
    expect(screen.queryByText('Позже')).toBeNull();
  });

  it('a manual check that finds nothing says so and removes the snooze', async () => {
    localStorage.setItem(KEYS.snooze, JSON.stringify({ version: '0.2.0', until: Date.now() + 1000 }));
    render(<App />);
    press('Настройки');
    press('Проверить');
    await screen.findByText('Установлена актуальная версия');
    expect(localStorage.getItem(KEYS.snooze)).toBeNull();
  });
});
