import { describe, expect, it } from 'vitest';
import {
  formatAge,
  formatUpdateBytes,
  formatVersionDate,
  isMeaningfulSize,
  isMeaningfulText,
  mapAppUpdateError,
  pickSizeLabel,
  stripErrorPrefix,
  updatePercent,
} from '../src/text';

describe('meaningful texts', () => {
  it.each([
    ['2.0 MiB/s', true, true],
    ['  ', false, false],
    ['Unknown B/s', false, true],
    ['N/A', false, false],
    ['na', false, false],
    ['—', true, false],
    ['-', true, false],
  ])('%j', (t, text, size) => {
    expect(isMeaningfulText(t)).toBe(text);
    expect(isMeaningfulSize(t)).toBe(size);
  });
});

describe('pickSizeLabel', () => {
  it.each([
    ['12.5 MiB', '1.0 MiB', '≈ 13 МБ', '12.5 MiB'],
    ['unknown', '3.0 MiB / 12.5 MiB', '', '12.5 MiB'],
    ['', '', '—', null],
    ['', '', '≈ 13 МБ', '≈ 13 МБ'],
    ['1234', '', '', '1234'],
    ['abc', 'xyz', 'что-то', 'что-то'],
  ])('%j %j %j', (total, down, est, out) => {
    expect(pickSizeLabel(total, down, est)).toBe(out);
  });
});

describe('small formatters', () => {
  const now = 1_700_000_000_000;
  it.each([
    [30_000, 'только что'],
    [59 * 60_000, '59 мин назад'],
    [3 * 3600_000, '3 ч назад'],
    [25 * 3600_000, '1 дн. назад'],
  ])('age of %i ms', (ago, t) => expect(formatAge(now - ago, now)).toBe(t));

  it.each([
    ['2025.01.15', '15.01.25'],
    ['2025.01.15.232944', '2025.01.15.232944'],
    [' 2025.02.01 ', '01.02.25'],
  ])('version %j', (v, t) => expect(formatVersionDate(v)).toBe(t));

  it.each([
    [0, '0 Б'],
    [NaN, '0 Б'],
    [512, '512 Б'],
    [1536, '1.5 КБ'],
    [5242880, '5.0 МБ'],
    [15728640, '15 МБ'],
    [10485760, '10 МБ'],
  ])('update bytes %s', (n, t) => expect(formatUpdateBytes(n)).toBe(t));

  it.each([
    [{ downloaded: 5242880, total: 10485760 }, 50],
    [{ downloaded: 5, total: 0 }, null],
    [{ downloaded: 20, total: 10 }, 100],
    [null, null],
  ])('percent %j', (p, v) => expect(updatePercent(p)).toBe(v));

  it('strips one error prefix only', () => {
    expect(stripErrorPrefix('error: ERROR: boom')).toBe('ERROR: boom');
    expect(stripErrorPrefix('Error:   x')).toBe('x');
  });
});

describe('mapAppUpdateError', () => {
  const SIG = 'Проверка подписи обновления не пройдена. Файл не был установлен.';
  const CHANNEL = 'Канал обновлений приложения пока не настроен.';
  const NET = 'Не удалось связаться с сервером обновлений. Проверьте интернет и попробуйте позже.';
  const GONE = 'Это обновление больше недоступно. Выполните проверку ещё раз.';
  const OTHER = 'Не удалось обновить приложение. Попробуйте позже или откройте логи в настройках.';
  it.each([
    ['update check failed: error sending request for url', NET],
    ['signature mismatch over http', SIG],
    ['bad ENDPOINT http', CHANNEL],
    ['release no longer available', GONE],
    ['disk full', OTHER],
    [undefined, OTHER],
  ])('%j', (e, t) => expect(mapAppUpdateError(e)).toBe(t));
});
