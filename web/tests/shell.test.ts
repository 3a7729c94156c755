import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The real bridge module, talking to a fake script-message handler.
type Shell = typeof import('../src/shell');

let sent: { cmd: string; args: unknown }[];
let reply: (cmd: string, args: Record<string, unknown>) => unknown | Promise<unknown>;

async function loadShell(): Promise<Shell> {
  vi.resetModules();
  window.webkit = {
    messageHandlers: {
      kx: {
        postMessage: async (text: string) => {
          const { cmd, args } = JSON.parse(text);
          sent.push({ cmd, args });
          return JSON.stringify(await reply(cmd, args));
        },
      },
    },
  };
  return import('../src/shell');
}

beforeEach(() => {
  sent = [];
  reply = () => ({ ok: null });
});
afterEach(() => {
  delete window.webkit;
});

describe('bridge', () => {
  it('sends {cmd, args} and resolves with ok', async () => {
    reply = () => ({ ok: '2025.01.15' });
    const shell = await loadShell();
    await expect(shell.invoke('yt_dlp_version')).resolves.toBe('2025.01.15');
    await shell.pickFile('Выберите cookies.txt', 'Cookies (Netscape)', ['txt']);
    expect(sent).toEqual([
      { cmd: 'yt_dlp_version', args: {} },
      {
        cmd: 'plugin:dialog|open',
        args: { title: 'Выберите cookies.txt', directory: false, filters: [{ name: 'Cookies (Netscape)', extensions: ['txt'] }] },
      },
    ]);
  });

  it('rejects with the error text as a string', async () => {
    reply = () => ({ err: 'Command nope not found' });
    const shell = await loadShell();
    await expect(shell.invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('fans events out to listeners until they unlisten', async () => {
    const shell = await loadShell();
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await shell.listen('download-progress', a);
    await shell.listen('download-progress', b);
    window.__kxEvent!('download-progress', { percent: 1 });
    window.__kxEvent!('yt-dlp-updated', '2025.02.01');
    stopA();
    window.__kxEvent!('download-progress', { percent: 2 });
    expect(a.mock.calls).toEqual([[{ percent: 1 }]]);
    expect(b.mock.calls).toEqual([[{ percent: 1 }], [{ percent: 2 }]]);
  });

  it('maps the window and notification helpers onto plugin commands', async () => {
    reply = (cmd) => ({ ok: cmd === 'plugin:dialog|ask' ? true : cmd === 'plugin:notification|request_permission' ? 'granted' : null });
    const shell = await loadShell();
    await shell.windowOps.toggleMaximize();
    expect(await shell.askYesNo('?')).toBe(true);
    expect(await shell.requestNotificationPermission()).toBe('granted');
    await shell.openUrl('https://vimeo.com/1');
    expect(sent.map((s) => s.cmd)).toEqual([
      'plugin:window|toggle_maximize',
      'plugin:dialog|ask',
      'plugin:notification|request_permission',
      'plugin:opener|open_url',
    ]);
  });
});

describe('clipboard', () => {
  it.each([
    ['text', 'https://vimeo.com/1', 'https://vimeo.com/1'],
    ['nothing readable', null, ''],
  ])('reads through the shell: %s', async (_n, held, text) => {
    reply = () => ({ ok: held });
    const shell = await loadShell();
    await expect(shell.readClipboard()).resolves.toBe(text);
    expect(sent).toEqual([{ cmd: 'plugin:clipboard|read_text', args: {} }]);
  });
});

describe('native dialogs', () => {
  it('take every key and drop from the page until the last one answers, then give the focus back', async () => {
    const answers: ((v: unknown) => void)[] = [];
    reply = () => new Promise((r) => answers.push((ok) => r({ ok })));
    const shell = await loadShell();
    const button = document.createElement('button');
    document.body.append(button);
    button.focus();
    const seen: string[] = [];
    const note = (e: Event) => seen.push(e.type);
    for (const t of ['keydown', 'drop']) document.addEventListener(t, note);
    const press = () => {
      const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      document.dispatchEvent(e);
      return e.defaultPrevented;
    };

    const folder = shell.pickFolder('Папка');
    shell.showAlert('Готово');
    await vi.waitFor(() => expect(answers.length).toBe(2));
    expect(document.body.inert).toBe(true);
    button.blur();
    expect([press(), document.dispatchEvent(new Event('drop', { bubbles: true, cancelable: true }))]).toEqual([true, false]);
    answers[0]('/home/u/Видео');
    await expect(folder).resolves.toBe('/home/u/Видео');
    expect(press()).toBe(true); // the message box is still open
    answers[1](null);
    await vi.waitFor(() => expect(document.body.inert).toBe(false));
    expect(document.activeElement).toBe(button);
    expect(press()).toBe(false);
    expect(seen).toEqual(['keydown']);
    for (const t of ['keydown', 'drop']) document.removeEventListener(t, note);
    button.remove();
  });
});

describe('desktop notification road', () => {
  it.each([
    ['permitted', true, null, true],
    ['granted on request', false, 'granted', true],
    ['denied on request', false, 'denied', false],
  ])('%s', async (_n, permitted, answer, shown) => {
    reply = (cmd) => ({
      ok: cmd === 'plugin:notification|is_permission_granted' ? permitted : cmd === 'plugin:notification|request_permission' ? answer : null,
    });
    await loadShell();
    const { notifyDesktop } = await import('../src/notify');
    await notifyDesktop('Скачивание завершено', 'Видео');
    const notes = sent.filter((s) => s.cmd === 'plugin:notification|notify');
    expect(notes).toEqual(shown ? [{ cmd: 'plugin:notification|notify', args: { title: 'Скачивание завершено', body: 'Видео' } }] : []);
  });

  it('a failing step is silent', async () => {
    reply = () => ({ err: 'not allowed' });
    await loadShell();
    const { notifyDesktop } = await import('../src/notify');
    await expect(notifyDesktop('t', 'b')).resolves.toBeUndefined();
  });
});
