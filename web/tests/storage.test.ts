import { describe, expect, it } from 'vitest';
import * as store from '../src/storage';
import { KEYS } from '../src/storage';

describe('settings store', () => {
  it.each([
    ['missing', null, store.DEFAULT_SETTINGS],
    ['broken JSON', '{', store.DEFAULT_SETTINGS],
    ['an array', '[1]', store.DEFAULT_SETTINGS],
    ['only proxy', '{"proxy":"x"}', { ...store.DEFAULT_SETTINGS, proxy: 'x' }],
    [
      'fields of the wrong kind keep defaults',
      '{"concurrentFragments":"8","defaultCodec":"vp9","clipboardWatcher":1,"defaultDir":"D:\\\\v"}',
      { ...store.DEFAULT_SETTINGS, defaultDir: 'D:\\v' },
    ],
    ['a fragment count outside the choices', '{"concurrentFragments":3}', store.DEFAULT_SETTINGS],
  ])('%s', (_n, raw, expected) => {
    if (raw !== null) localStorage.setItem(KEYS.settings, raw);
    expect(store.loadSettings()).toEqual(expected);
  });
});

describe('queue store', () => {
  it.each([
    ['missing', null, 0, true],
    ['empty', '[]', 0, true],
    ['broken', 'nope', 0, true],
    ['not an array', '{"a":1}', 0, true],
    ['two links', JSON.stringify([{ id: '1-a', url: 'u1', addedAt: 1 }, { id: '2-b', url: 'u2', addedAt: 2 }]), 2, false],
    ['junk entries only', '[1, null, {"url": 5}]', 0, true],
  ])('%s', (_n, raw, count, armed) => {
    if (raw !== null) localStorage.setItem(KEYS.queue, raw);
    const q = store.loadQueue();
    expect(q.items).toHaveLength(count);
    expect(q.armed).toBe(armed);
  });
  it('removes the key for an empty queue', () => {
    store.saveQueue([{ id: 'a', url: 'u', addedAt: 1 }]);
    expect(localStorage.getItem(KEYS.queue)).not.toBeNull();
    store.saveQueue([]);
    expect(localStorage.getItem(KEYS.queue)).toBeNull();
  });
});

describe('history store', () => {
  it('reads [] from anything but an array and writes at most 50', () => {
    localStorage.setItem(KEYS.history, '{"x":1}');
    expect(store.loadHistory()).toEqual([]);
    const many = Array.from({ length: 60 }, (_, i) => ({ title: `t${i}`, format: 'mp4', outputDir: 'd', timestamp: i, fileCount: 1 }));
    store.saveHistory(many);
    const back = store.loadHistory();
    expect(back).toHaveLength(50);
    expect(back[0].title).toBe('t0');
  });
});

describe('damaged history records', () => {
  const good = { title: 'T', format: 'mp4', outputDir: '/d', timestamp: 5, fileCount: 1 };
  it.each([
    ['no format', { ...good, format: undefined }, null],
    ['a numeric title', { ...good, title: 7 }, null],
    ['a timestamp as text', { ...good, timestamp: '5' }, null],
    ['no folder', { ...good, outputDir: null }, null],
    ['a null record', null, null],
    ['a string record', 'T', null],
    ['a zero file count', { ...good, fileCount: 0 }, good],
    ['a file count as text', { ...good, fileCount: '3' }, good],
    ['a mistyped optional field', { ...good, fileSize: 12, channel: ['x'], videoUrl: 'https://v' }, { ...good, videoUrl: 'https://v' }],
    ['all optional fields', { ...good, filePath: '/d/a.mp4', formatLabel: 'MP4 · HD', fileSize: '1 MiB' }, { ...good, filePath: '/d/a.mp4', formatLabel: 'MP4 · HD', fileSize: '1 MiB' }],
  ])('%s', (_n, record, expected) => {
    localStorage.setItem(KEYS.history, JSON.stringify([record, { ...good, title: 'next' }]));
    const back = store.loadHistory();
    expect(back.at(-1)!.title).toBe('next');
    expect(back.length === 2 ? back[0] : null).toEqual(expected);
  });
});

describe('damaged queue records and folder', () => {
  it('drops records without a text id or link, and reads a bad time as 0', () => {
    localStorage.setItem(
      KEYS.queue,
      JSON.stringify([{ id: 'a', url: 'u1', addedAt: 'x' }, { id: '', url: 'u2' }, { id: 'c' }, { id: 'd', url: 'u4', addedAt: 4 }]),
    );
    expect(store.loadQueue()).toEqual({ items: [{ id: 'a', url: 'u1', addedAt: 0 }, { id: 'd', url: 'u4', addedAt: 4 }], armed: false });
  });
  it('a blank last folder counts as none', () => {
    localStorage.setItem(KEYS.lastDir, '  ');
    expect(store.initialCurrentDir({ ...store.DEFAULT_SETTINGS })).toBe('');
  });
});

describe('application-update keys', () => {
  it.each([
    ['abc', null],
    ['0', null],
    ['-5', null],
    ['', null],
    ['1700000000000', 1700000000000],
  ])('last attempt %j', (raw, v) => {
    localStorage.setItem(KEYS.lastAttempt, raw);
    expect(store.loadLastAttempt()).toBe(v);
  });

  it('snooze holds only for its version until its time; unreadable values are removed', () => {
    const now = 1000;
    store.saveSnooze({ version: '0.2.0', until: now + 10 });
    expect(store.snoozeHolds('0.2.0', now)).toBe(true);
    expect(store.snoozeHolds('0.3.0', now)).toBe(false);
    expect(store.snoozeHolds('0.2.0', now + 10)).toBe(false);
    localStorage.setItem(KEYS.snooze, '{broken');
    expect(store.snoozeHolds('0.2.0', now)).toBe(false);
    expect(localStorage.getItem(KEYS.snooze)).toBeNull();
  });
});

describe('start folder', () => {
  it('prefers the default folder, then the last one', () => {
    localStorage.setItem(KEYS.lastDir, 'C:\\last');
    expect(store.initialCurrentDir({ ...store.DEFAULT_SETTINGS })).toBe('C:\\last');
    expect(store.initialCurrentDir({ ...store.DEFAULT_SETTINGS, defaultDir: 'D:\\def' })).toBe('D:\\def');
  });
});
