import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { native } from './fakeShell';
import { videoInfo, YT, YT2 } from './fixtures';
import { App } from '../src/App';
import { KEYS } from '../src/storage';

vi.mock('../src/shell', () => import('./fakeShell'));

beforeEach(() => {
  native.reset();
  native.on('get_video_info', () => videoInfo());
});

const watcherOn = () => localStorage.setItem(KEYS.settings, JSON.stringify({ clipboardWatcher: true }));

describe('clipboard hint', () => {
  it('offers the first link of the clipboard and fetches it on Найти without filling the field', async () => {
    watcherOn();
    native.clipboard = `look: ${YT} and ${YT2}`;
    render(<App />);
    await screen.findByText('В буфере ссылка');
    expect(screen.getByTitle(YT).textContent).toBe(YT);
    fireEvent.click(screen.getByText('Найти', { selector: '.clip-hint button' }));
    await screen.findByText('Тестовое видео');
    expect(native.callsOf('get_video_info')[0].url).toBe(YT);
    expect(screen.queryByText('В буфере ссылка')).toBeNull();
    expect((screen.getByPlaceholderText('Вставьте ссылку на видео') as HTMLInputElement).value).toBe('');
  });

  it('the same text is not offered twice; a new text on focus is', async () => {
    watcherOn();
    native.clipboard = YT;
    render(<App />);
    await screen.findByText('В буфере ссылка');
    fireEvent.click(screen.getByRole('button', { name: 'Скрыть' }));
    fireEvent.focus(window);
    await new Promise((r) => setTimeout(r, 10));
    expect(screen.queryByText('В буфере ссылка')).toBeNull();
    native.clipboard = YT2;
    fireEvent.focus(window);
    await waitFor(() => expect(screen.getByTitle(YT2)).toBeTruthy());
  });

  it.each([
    ['watcher off', false, YT],
    ['no supported link', true, 'https://example.com/a'],
    ['empty clipboard', true, ''],
  ])('no hint: %s', async (_n, on, text) => {
    if (on) watcherOn();
    native.clipboard = text;
    render(<App />);
    fireEvent.focus(window);
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByText('В буфере ссылка')).toBeNull();
  });
});
