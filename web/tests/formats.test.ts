import { describe, expect, it } from 'vitest';
import type { FormatOption, RawFormat } from '../src/types';
import {
  buildFormatSelector,
  defaultChoice,
  estimateFormatBytes,
  formatApproxSize,
  formatDuration,
  formatUploadDate,
  formatViews,
  maxHeightForCodec,
  recommendedFormatId,
  videoOptions,
} from '../src/formats';

const opt = (height: number | null, extra: Partial<FormatOption> = {}): FormatOption => ({
  format_id: height ? `v${height}` : 'audio',
  label: height ? `${height}p` : 'Только аудио (MP3)',
  ext: height ? 'mp4' : 'mp3',
  filesize_approx: null,
  has_video: height !== null,
  has_audio: true,
  height,
  ...extra,
});
const PRESETS = [opt(2160), opt(1080), opt(720), opt(480), opt(null)];
const vid = (height: number, vcodec = 'avc1.64', extra: Partial<RawFormat> = {}): RawFormat => ({
  format_id: `r${height}${vcodec}`,
  ext: 'mp4',
  height,
  vcodec,
  acodec: 'none',
  ...extra,
});
const aud = (ext: string, filesize: number): RawFormat => ({ format_id: `a${ext}`, ext, vcodec: 'none', acodec: 'mp4a', filesize });

describe('maxHeightForCodec', () => {
  it.each([
    ['no raw formats', [], 'h264', null],
    ['audio only', [aud('m4a', 1)], 'h264', 0],
    ['codec present', [vid(1080), vid(720, 'av01.0')], 'av1', 720],
    ['codec missing falls back to all', [vid(1080), vid(720)], 'av1', 1080],
    ['height 0 is not video', [vid(0), vid(480)], 'h264', 480],
  ] as [string, RawFormat[], string, number | null][])('%s', (_n, raw, codec, h) => {
    expect(maxHeightForCodec(raw, codec)).toBe(h);
  });
});

describe('recommendedFormatId', () => {
  it.each([
    ['raw 1440 and 2160 only: cap stays 1080', [vid(1440), vid(2160)], 'v1080'],
    ['raw 720 and 480: highest at most 720', [vid(720), vid(480)], 'v720'],
    ['no raw formats: 1080', [], 'v1080'],
    ['raw 360: nothing within cap → first video option', [vid(360)], 'v2160'],
  ] as [string, RawFormat[], string][])('%s', (_n, raw, id) => {
    expect(recommendedFormatId(PRESETS, raw)).toBe(id);
  });
  it('gives none without video options', () => {
    expect(recommendedFormatId([opt(null)], [])).toBeNull();
  });
});

describe('videoOptions', () => {
  it('keeps every video option without raw formats', () => {
    expect(videoOptions(PRESETS, [], 'h264').map((o) => o.format_id)).toEqual(['v2160', 'v1080', 'v720', 'v480']);
  });
  it('shortens the list when AV1 reaches only 720', () => {
    const raw = [vid(2160), vid(1080), vid(720, 'av01.0')];
    expect(videoOptions(PRESETS, raw, 'h264')).toHaveLength(4);
    expect(videoOptions(PRESETS, raw, 'av1').map((o) => o.height)).toEqual([720, 480]);
  });
  it('with audio-only raw formats (a plain link to an audio file) offers no video at all', () => {
    const plainM4a: RawFormat = { format_id: 'mp4', ext: 'm4a', height: null, vcodec: 'none', acodec: null };
    for (const raw of [[aud('m4a', 5)], [plainM4a]]) {
      expect(videoOptions(PRESETS, raw, 'h264')).toEqual([]);
      expect(videoOptions([...PRESETS, opt(null, { format_id: 'best', has_video: true })], raw, 'h264')).toEqual([]);
    }
  });
  it('keeps options without height when a stream of unknown codec may hold the picture', () => {
    const raw = [aud('m4a', 5), { format_id: 'x', ext: 'mp4', height: null, vcodec: null, acodec: null }];
    expect(videoOptions([...PRESETS, opt(null, { format_id: 'best', has_video: true })], raw, 'h264').map((o) => o.format_id)).toEqual(['best']);
  });
  // Every option taller than the video: the lowest one, shown with the real height or with none.
  it.each([
    ['a plain link: no height, codec unknown', [{ format_id: 'mp4', ext: 'mp4', height: null, vcodec: null, acodec: null }], null, 'Исходное качество'],
    ['heights known, all below the options', [vid(360), vid(240)], 360, '360p'],
  ] as [string, RawFormat[], number | null, string][])('%s', (_n, raw, height, label) => {
    expect(videoOptions(PRESETS, raw, 'h264')).toEqual([{ ...opt(480), height, label }]);
  });
});

describe('estimateFormatBytes and formatApproxSize', () => {
  it('adds the video part of the codec and the m4a audio part', () => {
    const raw = [vid(1080, 'avc1.64', { filesize: 104857600 }), vid(1080, 'vp9', { filesize: 300000000 }), aud('webm', 9e6), aud('m4a', 5242880)];
    const bytes = estimateFormatBytes(opt(1080), raw, 'h264', 60);
    expect(bytes).toBe(104857600 + 5242880);
    expect(formatApproxSize(bytes)).toBe('≈ 105 МБ');
  });
  it('counts bitrate × duration when no size is given', () => {
    const raw = [vid(720, 'avc1', { tbr: 1000 })];
    expect(estimateFormatBytes(opt(720), raw, 'h264', 8)).toBe(1_000_000);
  });
  it('falls back to filesize_approx', () => {
    const o = opt(720, { filesize_approx: 777 });
    expect(estimateFormatBytes(o, [], 'h264', 8)).toBe(777);
    expect(estimateFormatBytes(o, [aud('opus', 0)], 'h264', 8)).toBe(777);
  });
  it('estimates audio options from the largest audio stream', () => {
    expect(estimateFormatBytes(opt(null), [aud('webm', 10), aud('m4a', 20)], 'h264', 8)).toBe(20);
  });
  it('picks the tallest candidate not above the target, larger first on equal heights', () => {
    const raw = [vid(480, 'avc1', { filesize: 1 }), vid(720, 'avc1', { filesize: 2 }), vid(720, 'avc1', { filesize_approx: 3 }), vid(1080, 'avc1', { filesize: 9 })];
    expect(estimateFormatBytes(opt(720), raw, 'h264', 0)).toBe(3);
  });
  it.each([
    [1610612736, '≈ 1,50 ГБ'],
    [1048575, '≈ 1024 КБ'],
    [0, '—'],
    [null, '—'],
    [1048576 * 12.4, '≈ 12 МБ'],
  ])('formatApproxSize(%s) = %s', (n, t) => {
    expect(formatApproxSize(n)).toBe(t);
  });
});

describe('buildFormatSelector', () => {
  it.each([
    [1080, 'h264', 'avc1'],
    [720, 'av1', 'av01'],
  ])('%i %s', (h, codec, p) => {
    expect(buildFormatSelector(h, codec)).toBe(
      `bestvideo[height<=${h}][vcodec^=${p}]+bestaudio[ext=m4a]/bestvideo[height<=${h}][ext=mp4]+bestaudio[ext=m4a]/` +
        `bestvideo[height<=${h}]+bestaudio[ext=m4a]/bestvideo[height<=${h}]+bestaudio/best[height<=${h}]/best[height<=?${h}]`,
    );
  });
});

describe('defaultChoice', () => {
  it('takes the tallest option within the raw cap', () => {
    expect(defaultChoice(PRESETS, [vid(720)], 'h264')?.format_id).toBe('v720');
  });
  it('falls back to the first audio option', () => {
    expect(defaultChoice([opt(null)], [], 'h264')?.format_id).toBe('audio');
    expect(defaultChoice(PRESETS, [aud('m4a', 5)], 'h264')?.format_id).toBe('audio');
    expect(defaultChoice([], [], 'h264')).toBeNull();
  });
});

describe('card texts', () => {
  it.each([
    [59.9, '0:59'],
    [754, '12:34'],
    [3600, '1:00:00'],
    [36061, '10:01:01'],
  ])('duration %s → %s', (s, t) => expect(formatDuration(s)).toBe(t));
  it.each([
    [999, '999'],
    [1500, '1,5 тыс'],
    [1234567, '1,2 млн'],
  ])('views %s → %s', (n, t) => expect(formatViews(n)).toBe(t));
  it.each([
    ['20250115', '15.01.2025'],
    ['2025-01-15', '2025-01-15'],
  ])('date %s → %s', (d, t) => expect(formatUploadDate(d)).toBe(t));
});
