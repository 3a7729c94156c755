import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { native } from './fakeShell';
import { videoInfo, YT } from './fixtures';
import { VideoCard } from '../src/components/VideoCard';
import { DownloadCard } from '../src/components/DownloadCard';
import { HistoryList } from '../src/components/HistoryList';
import { missingToolText, SettingsModal } from '../src/components/SettingsModal';
import { LogViewer } from '../src/components/LogViewer';
import { TitleBar } from '../src/components/TitleBar';
import { App } from '../src/App';
import { buildFormatSelector } from '../src/formats';
import { DEFAULT_SETTINGS, KEYS } from '../src/storage';
import type { DownloadParams, DownloadProgress, HistoryEntry } from '../src/types';

vi.mock('../src/shell', () => import('./fakeShell'));

const press = (name: string) => fireEvent.click(screen.getByRole('button', { name }));
const noop = () => {};

beforeEach(() => native.reset());
afterEach(() => vi.useRealTimers());

describe('VideoCard', () => {
  const renderCard = (over: Partial<Parameters<typeof VideoCard>[0]> = {}) => {
    const onDownload = vi.fn<(p: DownloadParams) => void>();
    render(
      <VideoCard
        info={videoInfo()}
        videoUrl={YT}
        defaultOutputDir="C:\V"
        defaultCodec="h264"
        onDownload={onDownload}
        ffmpegAvailable
        ffmpegName="ffmpeg"
        onClose={noop}
        {...over}
      />,
    );
    return onDownload;
  };
  const selected = () => document.querySelector('.format-btn.selected .format-label')!.textContent;

  it('recommends the highest quality within the raw heights and estimates its size', () => {
    renderCard();
    // raw formats reach 1080 (avc1), so 4K is left out.
    expect(screen.queryByText('4K (2160p)')).toBeNull();
    expect(selected()).toBe('Full HD (1080p)');
    expect(screen.getByText(/Загрузить: Full HD \(1080p\) · 1080p/).textContent).toContain('≈ 105 МБ');
    expect(screen.getByText('опт.')).toBeTruthy();
  });

  it('AV1 shortens the list and moves the selection; the audio tab hides the codec row', () => {
    const onDownload = renderCard();
    press('AV1');
    expect(screen.queryByText('Full HD (1080p)')).toBeNull();
    expect(selected()).toBe('HD (720p)');
    fireEvent.click(screen.getByRole('tab', { name: /Аудио/ }));
    expect(selected()).toBe('Только аудио (MP3)');
    expect(screen.queryByText('Кодек')).toBeNull();
    fireEvent.click(screen.getByRole('tab', { name: /Видео/ }));
    expect(selected()).toBe('HD (720p)');
    fireEvent.click(screen.getByRole('tab', { name: /Аудио/ }));
    press('Скачать');
    expect(onDownload.mock.calls[0][0]).toMatchObject({
      formatId: 'bestaudio/best',
      isAudioOnly: true,
      subtitlesLangs: '',
      formatLabel: 'MP3 · Только аудио (MP3)',
      fileSizeLabel: '≈ 5 МБ',
    });
  });

  it('passes subtitles, codec selector and the playlist flag for a playlist link', async () => {
    const onDownload = renderCard({ videoUrl: `${YT}&list=PL1` });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Субтитры' }));
    fireEvent.change(screen.getByDisplayValue('ru + en'), { target: { value: 'all' } });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Весь плейлист' }));
    fireEvent.click(screen.getByText('HD (720p)'));
    press('Скачать');
    await waitFor(() => expect(onDownload).toHaveBeenCalled());
    expect(onDownload.mock.calls[0][0]).toEqual({
      formatId: buildFormatSelector(720, 'h264'),
      outputDir: 'C:\\V',
      isAudioOnly: false,
      downloadPlaylist: true,
      subtitlesLangs: 'all',
      channel: 'Канал',
      formatLabel: 'MP4 · HD (720p)',
      // no avc1 stream up to 720: the av01 one is counted, plus the m4a audio
      fileSizeLabel: '≈ 35 МБ',
      title: 'Тестовое видео',
    });
  });

  it('a plain link to a file claims no height and downloads with the preset as it came', () => {
    const info = videoInfo({ raw_formats: [{ format_id: 'mp4', ext: 'mp4', height: null, vcodec: null, acodec: null }] });
    const onDownload = renderCard({ info, videoUrl: 'https://vk.com/video-1_2' });
    expect(selected()).toBe('Исходное качество');
    expect(document.querySelector('.format-grid')!.textContent).not.toMatch(/480p/);
    expect(screen.getByText(/Загрузить:/).textContent).toBe('Загрузить: Исходное качество·—');
    press('Скачать');
    expect(onDownload.mock.calls[0][0]).toMatchObject({ formatId: 'preset-480', formatLabel: 'MP4 · Исходное качество' });
  });

  it.each(['ffmpeg', 'ffmpeg.exe'])('no playlist box for a plain link; without %s the download is refused', (name) => {
    const onDownload = renderCard({ ffmpegAvailable: false, ffmpegName: name });
    expect(screen.queryByText('Весь плейлист')).toBeNull();
    expect(screen.getByText(`ffmpeg недоступен — восстановите bundled-файл или укажите ${name} в настройках.`)).toBeTruthy();
    const btn = screen.getByRole('button', { name: 'Скачать' }) as HTMLButtonElement;
    expect(btn.disabled).toBe(true);
    fireEvent.click(btn);
    expect(onDownload).not.toHaveBeenCalled();
  });
});

describe('DownloadCard', () => {
  const base: DownloadProgress = { percent: 0, speed: '', eta: '', downloaded: '', total: '', status: 'downloading' };
  const card = (p: Partial<DownloadProgress>) => (
    <DownloadCard
      progress={{ ...base, ...p }}
      videoTitle="Видео"
      onCancel={noop}
      onOpenFolder={noop}
      onNewDownload={noop}
      onDismiss={noop}
      onPause={noop}
      onResume={noop}
      onOpenFile={noop}
    />
  );

  it.each([
    [{ speed: 'Unknown B/s', eta: 'N/A', downloaded: '1.0 MiB', total: 'unknown' }, '1.0 MiB'],
    [{ speed: '2.0 MiB/s', eta: '00:05', downloaded: '', total: '9.0 MiB' }, '2.0 MiB/s · осталось 00:05'],
    [{ playlist_index: 3, playlist_total: 10, percent: 25.4 }, null],
    // Speed and time left only while bytes flow; the sizes stay.
    ...['paused', 'cancelled', 'error: Сеть недоступна'].map((status): [Partial<DownloadProgress>, string] => [
      { status, speed: '1.0 MiB/s', eta: '00:10', downloaded: '4.0 MiB', total: '10.0 MiB' },
      '4.0 MiB / 10.0 MiB',
    ]),
    // A finished card shows the saved size, not the last step's count of one stream.
    [{ status: 'done', percent: 100, downloaded: '173.7 KiB', total: '1.0 MiB' }, '1.0 MiB / 1.0 MiB'],
    [{ status: 'done', percent: 100, downloaded: '', total: '1.0 MiB' }, '1.0 MiB / 1.0 MiB'],
    [{ status: 'done', percent: 100, downloaded: '3.0 MiB', total: '' }, '3.0 MiB'],
  ])('details of %j', (p, line) => {
    render(card(p));
    const el = document.querySelector('.dl-details');
    expect(el?.textContent ?? null).toBe(line);
  });

  it('shows the playlist position and a missing index as ?', () => {
    const { rerender } = render(card({ playlist_index: 3, playlist_total: 10 }));
    expect(screen.getByText('Видео 3 из 10', { exact: false })).toBeTruthy();
    rerender(card({ playlist_total: 4 }));
    expect(screen.getByText('Видео ? из 4', { exact: false })).toBeTruthy();
  });

  it('counts the merging time and resets it when merging ends', async () => {
    vi.useFakeTimers();
    const { rerender } = render(card({ status: 'merging' }));
    expect(screen.getByText('обработка')).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(65_000);
    });
    expect(document.querySelector('.dl-details')!.textContent).toBe('объединение потоков · прошло 1:05');
    expect(document.querySelector('.bar-fill')!.className).toContain('indeterminate');
    rerender(card({ status: 'downloading', percent: 50 }));
    rerender(card({ status: 'merging' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(600);
    });
    expect(document.querySelector('.dl-details')!.textContent).toBe('объединение потоков · прошло 0:00');
  });

  it('shows each merging second within half a second, even when the timer runs behind the clock', async () => {
    vi.useFakeTimers();
    render(card({ status: 'merging' }));
    const shown = () => document.querySelector('.dl-details')!.textContent;
    // The clock reaches a second while the timer has moved on by half of one.
    vi.setSystemTime(Date.now() + 500);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500);
    });
    expect(shown()).toBe('объединение потоков · прошло 0:01');
    vi.setSystemTime(Date.now() + 700);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(500);
    });
    expect(shown()).toBe('объединение потоков · прошло 0:02');
  });
});

describe('HistoryList', () => {
  const now = 1_700_000_000_000;
  const entry = (over: Partial<HistoryEntry>): HistoryEntry => ({
    title: 't',
    format: 'mp4',
    outputDir: 'd',
    timestamp: now,
    fileCount: 1,
    ...over,
  });
  const items = [
    entry({ title: 'Песня', format: 'mp3', formatLabel: 'MP3', timestamp: now - 59 * 60_000 }),
    entry({ title: 'Клип', formatLabel: 'MP4 · 720p', channel: 'Канал', fileSize: '10.0 MiB', timestamp: now - 25 * 3600_000 }),
    entry({ title: 'Три', fileCount: 3, fileSize: '—' }),
    entry({ title: 'Четыре' }),
    entry({ title: 'Пять', videoUrl: 'https://vimeo.com/5' }),
  ];

  it('searches over the label and shows the badge as matches/total', () => {
    render(<HistoryList items={items} onOpenFolder={noop} onOpenSource={noop} onOpenFile={noop} onRemove={noop} onClear={noop} now={now} />);
    expect(screen.getByText('MP3 · 59 мин назад')).toBeTruthy();
    expect(screen.getByText('Канал · MP4 · 720p · 10.0 MiB · 1 дн. назад')).toBeTruthy();
    expect(screen.getByText('MP4 · 3 файлов · только что')).toBeTruthy();
    fireEvent.input(screen.getByPlaceholderText('Поиск по названию или каналу'), { target: { value: ' mp3 ' } });
    expect(screen.getByText('1/5')).toBeTruthy();
    expect(screen.queryByText('Клип')).toBeNull();
    fireEvent.input(screen.getByPlaceholderText('Поиск по названию или каналу'), { target: { value: 'zzz' } });
    expect(screen.getByText('По запросу «zzz» ничего не найдено')).toBeTruthy();
  });

  it('removes by position in the full list even while filtered', () => {
    const onRemove = vi.fn();
    render(<HistoryList items={items} onOpenFolder={noop} onOpenSource={noop} onOpenFile={noop} onRemove={onRemove} onClear={noop} now={now} />);
    fireEvent.input(screen.getByPlaceholderText('Поиск по названию или каналу'), { target: { value: 'клип' } });
    press('Убрать из истории');
    expect(onRemove).toHaveBeenCalledWith(1);
  });

  it.each([
    [false, 1],
    [true, 0],
  ])('clear answered %s leaves %i entries', async (answer, left) => {
    localStorage.setItem(KEYS.history, JSON.stringify([entry({ title: 'Одно' })]));
    native.on('plugin:dialog|ask', () => answer);
    render(<App />);
    press('очистить');
    await waitFor(() => expect(native.callsOf('plugin:dialog|ask')).toEqual([{ message: 'Очистить всю историю загрузок?' }]));
    await new Promise((r) => setTimeout(r, 10));
    expect(screen.queryAllByText('Одно')).toHaveLength(left);
    expect(localStorage.getItem(KEYS.history) === null).toBe(left === 0);
  });

  it.each([
    ['нет файла', 'Не удалось открыть файл: нет файла'],
    // The native rejection already carries the words: they are shown once.
    [
      'Не удалось открыть файл: No such file or directory (os error 2)',
      'Не удалось открыть файл: No such file or directory (os error 2)',
    ],
  ])('a failing open of the file (%s) alerts', async (rejection, shown) => {
    localStorage.setItem(KEYS.history, JSON.stringify([entry({ title: 'Файл', filePath: 'C:\\x.mp4', fileSize: '1 MiB' })]));
    native.on('open_file', () => {
      throw rejection;
    });
    const err = vi.spyOn(console, 'error').mockImplementation(noop);
    render(<App />);
    fireEvent.click(screen.getByTitle('Открыть в системном проигрывателе'));
    await waitFor(() => expect(native.callsOf('plugin:dialog|message')).toEqual([{ message: shown }]));
    expect(err).toHaveBeenCalledWith('Open file failed:', rejection);
  });
});

describe('missingToolText', () => {
  it.each([
    ['no choice', '', '', '/opt/bin/ffmpeg', ''],
    ['the choice is found', '/opt/ff', '/opt/ff', '/opt/ff', ''],
    ['the choice with blanks is found', ' /opt/ff ', ' /opt/ff ', '/opt/ff', ''],
    ['not checked yet', '/gone/ff', '/gone/ff', undefined, ''],
    ['a new, unsaved choice', '/new/ff', '/gone/ff', '/opt/bin/ffmpeg', ''],
    ['missing, another found', '/gone/ff', '/gone/ff', '/opt/bin/ffmpeg', 'Файл не найден — используется /opt/bin/ffmpeg'],
    ['missing, none found', '/gone/ff', '/gone/ff', null, 'Файл не найден'],
  ])('%s', (_n, chosen, saved, found, text) => {
    expect(missingToolText(chosen, saved, found)).toBe(text);
  });
});

describe('SettingsModal', () => {
  const open = (over: Partial<Parameters<typeof SettingsModal>[0]> = {}) => {
    const onSave = vi.fn();
    const onClose = vi.fn();
    render(
      <SettingsModal open settings={DEFAULT_SETTINGS} onClose={onClose} onSave={onSave} onShowLogs={noop} onCheckAppUpdate={noop} {...over} />,
    );
    return { onSave, onClose };
  };

  it('a failed load keeps Сохранить disabled', async () => {
    native.on('get_runtime_config', () => {
      throw 'нет доступа';
    });
    vi.spyOn(console, 'error').mockImplementation(noop);
    open();
    await screen.findByText('Не удалось загрузить системные настройки: нет доступа');
    expect((screen.getByRole('button', { name: 'Сохранить' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('saves the backend record first, then the page settings', async () => {
    native.on('get_runtime_config', () => ({ custom_yt_dlp_path: 'C:\\y.exe' }));
    const { onSave, onClose } = open();
    await screen.findByText('C:\\y.exe');
    press('8');
    press('AV1');
    fireEvent.input(screen.getByLabelText('Прокси'), { target: { value: 'http://p:1' } });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Не проверять обновления yt-dlp при запуске' }));
    expect(screen.getByText('Параллельная загрузка · 8 фрагм.')).toBeTruthy();
    press('Сохранить');
    await waitFor(() => expect(onSave).toHaveBeenCalled());
    expect(native.callsOf('set_runtime_config')).toEqual([
      { config: { custom_yt_dlp_path: 'C:\\y.exe', custom_ffmpeg_path: '', disable_auto_update: true } },
    ]);
    expect(onSave.mock.calls[0][0]).toEqual({ ...DEFAULT_SETTINGS, concurrentFragments: 8, defaultCodec: 'av1', proxy: 'http://p:1' });
    expect(onClose).toHaveBeenCalled();
  });

  it('a failed save alerts and keeps the dialog with nothing saved', async () => {
    native.on('set_runtime_config', () => {
      throw 'диск';
    });
    vi.spyOn(console, 'error').mockImplementation(noop);
    const { onSave, onClose } = open();
    await waitFor(() => expect((screen.getByRole('button', { name: 'Сохранить' }) as HTMLButtonElement).disabled).toBe(false));
    press('Сохранить');
    await waitFor(() => expect(native.callsOf('plugin:dialog|message')).toEqual([{ message: 'Не удалось сохранить runtime-настройки: диск' }]));
    expect(onSave).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('saving through the page stores the settings and moves the start folder', async () => {
    native.on('plugin:dialog|open', () => 'D:\\Default');
    native.on('get_video_info', () => videoInfo());
    render(<App />);
    press('Настройки');
    await waitFor(() => expect((screen.getByRole('button', { name: 'Сохранить' }) as HTMLButtonElement).disabled).toBe(false));
    press('Не выбрана — спросим при скачивании');
    await screen.findByText('D:\\Default');
    press('Сохранить');
    await waitFor(() => expect(JSON.parse(localStorage.getItem(KEYS.settings)!).defaultDir).toBe('D:\\Default'));
    // At start, when Settings opened (its tool fields) and again after the save.
    await waitFor(() => expect(native.callsOf('check_dependencies')).toHaveLength(3));
    fireEvent.input(screen.getByPlaceholderText('Вставьте ссылку на видео'), { target: { value: YT } });
    press('Найти');
    await screen.findByText('D:\\Default', { selector: '.folder-text' });
  });

  it.each([
    ['checking', 'Проверяем новую версию…'],
    ['installing', 'Обновление выполняется…'],
    ['error', 'Не удалось проверить обновления'],
    ['idle', 'Обновления ещё не проверялись'],
  ])('update status in phase %s', (phase, text) => {
    open({ appUpdatePhase: phase });
    expect(screen.getByText(text)).toBeTruthy();
  });
});

describe('LogViewer', () => {
  it('polls, shows the empty text, and stops polling when closed', async () => {
    vi.useFakeTimers();
    const { rerender } = render(<LogViewer open onClose={noop} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1200);
    });
    expect(native.callsOf('tail_log')).toEqual([{ maxLines: 200 }, { maxLines: 200 }, { maxLines: 200 }]);
    expect(screen.getByText('(лог пока пуст — действуйте, и здесь появятся строки)')).toBeTruthy();
    rerender(<LogViewer open={false} onClose={noop} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(native.callsOf('tail_log')).toHaveLength(3);
  });

  it('shows an error until the next good reply', async () => {
    let fail = true;
    native.on('tail_log', () => {
      if (fail) throw 'лог занят';
      return ['a', 'b'];
    });
    render(<LogViewer open onClose={noop} />);
    await screen.findByText('лог занят');
    fail = false;
    await waitFor(() => expect(document.querySelector('.log-box')!.textContent).toBe('a\nb'), { timeout: 2000 });
    expect(screen.queryByText('лог занят')).toBeNull();
  });

  it('scrolling up stops autoscroll and shows the hint; back at the bottom resumes it', async () => {
    render(<LogViewer open onClose={noop} />);
    const box = document.querySelector('.log-box') as HTMLElement;
    Object.defineProperty(box, 'scrollHeight', { value: 1000, configurable: true });
    Object.defineProperty(box, 'clientHeight', { value: 300, configurable: true });
    box.scrollTop = 600;
    fireEvent.scroll(box);
    await screen.findByText('Авто-скролл выключен — листните к низу, чтобы возобновить.');
    box.scrollTop = 670;
    fireEvent.scroll(box);
    await waitFor(() => expect(screen.queryByText(/Авто-скролл выключен/)).toBeNull());
  });
});

describe('TitleBar', () => {
  it('drags from the strip but not from its buttons; a double press toggles maximise', () => {
    render(<TitleBar refreshing={false} onRefresh={noop} onOpenSettings={noop} />);
    const strip = document.querySelector('[data-drag-region]')!;
    fireEvent.mouseDown(strip, { button: 0, detail: 1 });
    fireEvent.mouseDown(strip.querySelector('button')!, { button: 0, detail: 1 });
    fireEvent.mouseDown(strip, { button: 2, detail: 1 });
    fireEvent.mouseDown(strip, { button: 0, detail: 2 });
    expect(native.calls.map((c) => c.cmd)).toEqual(['plugin:window|start_dragging', 'plugin:window|toggle_maximize']);
  });

  it('window buttons call their operation; a failure goes to the console only', async () => {
    native.on('plugin:window|minimize', () => {
      throw 'denied';
    });
    const err = vi.spyOn(console, 'error').mockImplementation(noop);
    render(<TitleBar refreshing={false} onRefresh={noop} onOpenSettings={noop} />);
    press('Свернуть');
    await waitFor(() => expect(err).toHaveBeenCalledWith('Window minimize failed:', 'denied'));
    expect(native.callsOf('plugin:dialog|message')).toHaveLength(0);
  });
});
