// Keyboard in the page's own dialogs, and the status dot's rest.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { native } from './fakeShell';
import { App } from '../src/App';
import { REST_AFTER_MS } from '../src/hooks/useAtRest';

vi.mock('../src/shell', () => import('./fakeShell'));

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea, [tabindex]:not([tabindex="-1"])';
const dialog = () => screen.getByRole('dialog');
const inside = () => dialog().contains(document.activeElement);
const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab', shiftKey });

async function openSettings() {
  const gear = screen.getByRole('button', { name: 'Настройки' });
  gear.focus();
  fireEvent.click(gear);
  await waitFor(() => expect(inside()).toBe(true));
  return gear;
}

beforeEach(() => native.reset());

describe('dialog keyboard', () => {
  it('Settings: focus moves in, Tab wraps both ways, Escape closes and focus returns to the gear', async () => {
    render(<App />);
    const gear = await openSettings();
    await waitFor(() => expect(screen.getByRole('button', { name: 'Сохранить' }).hasAttribute('disabled')).toBe(false));
    const list = Array.from(dialog().querySelectorAll<HTMLElement>(FOCUSABLE));
    expect(document.activeElement).toBe(list[0]);

    tab(true);
    expect(document.activeElement).toBe(list[list.length - 1]);
    tab();
    expect(document.activeElement).toBe(list[0]);
    // Focus that slipped out (a click on the page behind) is brought back in by Tab.
    gear.focus();
    tab();
    expect(inside()).toBe(true);

    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(document.activeElement).toBe(gear);
  });

  it('the log viewer opened from Settings closes on Escape and gives focus back to the gear', async () => {
    render(<App />);
    const gear = await openSettings();
    fireEvent.click(screen.getByRole('button', { name: /Показать логи/ }));
    await screen.findByText(/Логи приложения/);
    await waitFor(() => expect(inside()).toBe(true));
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    tab(true);
    expect(document.activeElement?.textContent).toBe('Закрыть');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(document.activeElement).toBe(gear);
  });
});

describe('focus that falls to nothing comes back into the dialog', () => {
  it.each([
    ['its element leaves the document’s focus', (el: HTMLElement) => el.blur()],
    ['its element is disabled', (el: HTMLElement) => el.setAttribute('disabled', '')],
    ['its element is removed', (el: HTMLElement) => el.remove()],
  ])('%s', async (_n, drop) => {
    render(<App />);
    await openSettings();
    const list = Array.from(dialog().querySelectorAll<HTMLElement>('button:not([disabled])'));
    const target = list[list.length - 1];
    target.focus();
    expect(document.activeElement).toBe(target);
    drop(target);
    await waitFor(() => expect(inside()).toBe(true));
    expect(document.activeElement).not.toBe(target);
  });
});

describe('the status dot rests while nobody is looking', () => {
  it('rests after a spell without input and wakes on the next one; rests at once on blur', async () => {
    vi.useFakeTimers();
    try {
      vi.spyOn(document, 'hasFocus').mockReturnValue(true);
      render(<App />);
      const app = document.querySelector('.app')!;
      expect(app.classList.contains('at-rest')).toBe(false);
      await act(() => {
        vi.advanceTimersByTime(REST_AFTER_MS + 10);
      });
      expect(app.classList.contains('at-rest')).toBe(true);
      await act(() => {
        fireEvent.pointerMove(window);
      });
      expect(app.classList.contains('at-rest')).toBe(false);
      vi.spyOn(document, 'hasFocus').mockReturnValue(false);
      await act(() => {
        fireEvent.blur(window);
      });
      expect(app.classList.contains('at-rest')).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
