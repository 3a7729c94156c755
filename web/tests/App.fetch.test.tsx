import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { deferred, native } from './fakeShell';
import { videoInfo, YT, YT2 } from './fixtures';
import { App } from '../src/App';
import { KEYS } from '../src/storage';

vi.mock('../src/shell', () => import('./fakeShell'));

const input = () => screen.getByPlaceholderText('Вставьте ссылку на видео') as HTMLInputElement;
const typeLink = (text: string) => fireEvent.input(input(), { target: { value: text } });
const press = (name: string) => fireEvent.click(screen.getByRole('button', { name }));

beforeEach(() => native.reset());

describe('link bar and metadata fetch', () => {
  it('fetches a supported link with cookies and proxy and shows the card', async () => {
    localStorage.setItem(KEYS.cookiesBrowser, 'firefox');
    localStorage.setItem(KEYS.cookiesFile, 'C:\\c\\cookies.txt');
    localStorage.setItem(KEYS.settings, JSON.stringify({ proxy: 'socks5://127.0.0.1:1080' }));
    native.on('get_video_info', () => videoInfo());
    render(<App />);
    const browser = screen.getByTitle('Отключено — используется cookies.txt') as HTMLSelectElement;
    expect(browser.disabled).toBe(true);
    expect(browser.value).toBe('firefox');

    typeLink(`  ${YT}  `);
    fireEvent.keyDown(input(), { key: 'Enter' });
    await screen.findByText('Тестовое видео');
    expect(native.callsOf('get_video_info')).toEqual([
      { url: YT, cookiesBrowser: 'firefox', cookiesFile: 'C:\\c\\cookies.txt', proxy: 'socks5://127.0.0.1:1080' },
    ]);
    expect(screen.getByText('видео найдено')).toBeTruthy();
    expect(screen.getByText('1,5 тыс просмотров')).toBeTruthy();
    expect(screen.getByText('15.01.2025')).toBeTruthy();
    expect(screen.getByText('2:05')).toBeTruthy();
  });

  it.each([
    ['', 'Вставьте ссылку на видео'],
    ['https://example.com/v/1', 'Некорректная ссылка. Поддерживаются: YouTube, Vimeo, Rutube, VK'],
    // A URL parser reads this as one link whose v holds the rest of the text.
    [`${YT} и ещё`, 'Некорректная ссылка. Поддерживаются: YouTube, Vimeo, Rutube, VK'],
  ])('rejects %j before the backend', async (text, message) => {
    render(<App />);
    typeLink(text || ' ');
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(screen.getAllByText(message).length).toBeGreaterThan(0);
    expect(native.callsOf('get_video_info')).toHaveLength(0);
  });

  it('shows a failed fetch in the page banner and stops loading', async () => {
    native.on('get_video_info', () => {
      throw 'Видео недоступно';
    });
    render(<App />);
    typeLink(YT);
    press('Найти');
    await screen.findByText('Видео недоступно');
    expect(input().disabled).toBe(false);
    expect(document.querySelector('.status-chip')!.className).toContain('status-error');
  });

  it('cancel: the cancelled reply shows nothing, and a late reply of an older fetch does not touch the newer one', async () => {
    const first = deferred();
    const second = deferred();
    const replies = [first, second];
    native.on('get_video_info', () => replies.shift()!.promise);
    render(<App />);
    typeLink(YT);
    press('Найти');
    await screen.findByText('Получаем информацию о видео…');
    expect(input().disabled).toBe(true);
    fireEvent.click(screen.getByTitle('Отменить запрос'));
    expect(native.callsOf('cancel_fetch_info')).toHaveLength(1);

    first.reject('Запрос отменён');
    await waitFor(() => expect(input().disabled).toBe(false));
    expect(screen.queryByText('Запрос отменён')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();

    // A new fetch, then a stale success of an older one must not replace it.
    typeLink(YT2);
    press('Найти');
    await waitFor(() => expect(input().disabled).toBe(true));
    second.resolve(videoInfo({ title: 'Второе' }));
    await screen.findByText('Второе');
  });

  it('a link dropped during the user’s own fetch replaces it: the newest link is shown, nothing queued', async () => {
    const first = deferred();
    const second = deferred();
    native.on('get_video_info', (a) => (a.url === YT ? first.promise : second.promise));
    render(<App />);
    typeLink(YT);
    press('Найти');
    await waitFor(() => expect(input().disabled).toBe(true));
    const drop = new Event('drop', { bubbles: true }) as DragEvent;
    Object.defineProperty(drop, 'dataTransfer', {
      value: { types: ['text/plain'], getData: (t: string) => (t === 'text/plain' ? YT2 : '') },
    });
    document.querySelector('.app')!.dispatchEvent(drop);
    await waitFor(() => expect(native.callsOf('get_video_info').map((a) => a.url)).toEqual([YT, YT2]));
    // The native side ends the older fetch; its late answer changes nothing.
    first.reject('Запрос отменён');
    second.resolve(videoInfo({ title: 'Второе' }));
    await screen.findByText('Второе');
    expect(screen.queryByText(/В очереди/)).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(input().disabled).toBe(false);
  });

  it('batch mode: first link fetched, the rest queued; no link gives the batch error', async () => {
    native.on('get_video_info', () => videoInfo());
    render(<App />);
    press('Пачка');
    const area = screen.getByPlaceholderText('Несколько ссылок — по одной на строку');
    fireEvent.input(area, { target: { value: 'nothing here' } });
    press('Добавить все');
    expect(
      screen.getByText('В тексте не найдено поддерживаемых ссылок. Поддерживаются: YouTube, Vimeo, Rutube, VK'),
    ).toBeTruthy();
    fireEvent.input(area, { target: { value: `${YT}\n${YT2}, https://vimeo.com/5` } });
    press('Добавить все');
    await screen.findByText('Тестовое видео');
    expect(native.callsOf('get_video_info').map((a) => a.url)).toEqual([YT]);
    expect(screen.getByText('В очереди: 2')).toBeTruthy();
    expect(JSON.parse(localStorage.getItem(KEYS.queue)!).map((q: { url: string }) => q.url)).toEqual([
      YT2,
      'https://vimeo.com/5',
    ]);
    // Back in single mode.
    expect(screen.getByPlaceholderText('Вставьте ссылку на видео')).toBeTruthy();
  });

  it('several links in the single field go as a batch: the first is fetched, the rest queued', async () => {
    native.on('get_video_info', () => videoInfo());
    render(<App />);
    native.clipboard = `${YT}\n${YT2}\r\nhttps://vimeo.com/5\n`;
    press('Вставить');
    await waitFor(() => expect(input().value).toBe(`${YT} ${YT2} https://vimeo.com/5`));
    fireEvent.keyDown(input(), { key: 'Enter' });
    await screen.findByText('Тестовое видео');
    expect(native.callsOf('get_video_info').map((c) => c.url)).toEqual([YT]);
    expect(JSON.parse(localStorage.getItem(KEYS.queue)!).map((q: { url: string }) => q.url)).toEqual([YT2, 'https://vimeo.com/5']);
    expect(input().value).toBe('');
  });

  it('Enter keeps the keyboard on the page: the card takes the focus, then its download card', async () => {
    native.on('get_video_info', () => videoInfo());
    native.on('download_video', () => 'job');
    localStorage.setItem(KEYS.lastDir, 'C:\\V');
    render(<App />);
    input().focus();
    typeLink(YT);
    fireEvent.keyDown(input(), { key: 'Enter' });
    await screen.findByText('Тестовое видео');
    await waitFor(() => expect(document.activeElement?.textContent).toContain('Full HD (1080p)'));
    press('Скачать');
    await screen.findByText('Пауза');
    await waitFor(() => expect(document.activeElement?.textContent).toContain('Пауза'));
  });

  it('paste fills the single field from the clipboard; an empty clipboard changes nothing', async () => {
    render(<App />);
    native.clipboard = '';
    press('Вставить');
    await new Promise((r) => setTimeout(r, 0));
    expect(input().value).toBe('');
    native.clipboard = YT;
    press('Вставить');
    await waitFor(() => expect(input().value).toBe(YT));
    expect(screen.getByRole('button', { name: 'Очистить' })).toBeTruthy();
  });

  it('drop overlay shows on a link drag and hides on Escape; a drop of a link fetches it', async () => {
    native.on('get_video_info', () => videoInfo());
    render(<App />);
    const app = document.querySelector('.app')!;
    const dt = { types: ['text/uri-list'], getData: (t: string) => (t === 'text/uri-list' ? `${YT}\r\n` : ''), dropEffect: '' };
    const ev = (type: string) => {
      const e = new Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(e, 'dataTransfer', { value: dt });
      app.dispatchEvent(e);
      return e;
    };
    ev('dragenter');
    await screen.findByText('Отпустите ссылку, чтобы скачать');
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByText('Отпустите ссылку, чтобы скачать')).toBeNull());
    ev('dragenter');
    await screen.findByText('Отпустите ссылку, чтобы скачать');
    const drop = ev('drop');
    expect(drop.defaultPrevented).toBe(true);
    await screen.findByText('Тестовое видео');
    expect(screen.queryByText('Отпустите ссылку, чтобы скачать')).toBeNull();
  });
});
