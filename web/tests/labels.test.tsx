// A choice is named the same whether the video card or the queue makes it: the card's label is what
// the history and the download card show, and a queued link lands in the same history.
import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/preact';
import { videoInfo, YT } from './fixtures';
import { VideoCard } from '../src/components/VideoCard';
import { initialLife, next, type Effect, type LifeState } from '../src/lifecycle';
import { DEFAULT_SETTINGS } from '../src/storage';
import type { Codec, DownloadParams, RawFormat, VideoInfo } from '../src/types';

vi.mock('../src/shell', () => import('./fakeShell'));

const DIR = '/home/u/Видео';
const stream = (over: Partial<RawFormat>): RawFormat => ({ format_id: 'x', ext: 'mp4', height: null, vcodec: null, acodec: null, ...over });

function byCard(info: VideoInfo, codec: Codec): DownloadParams {
  const onDownload = vi.fn<(p: DownloadParams) => void>();
  const view = render(
    <VideoCard info={info} videoUrl={YT} defaultOutputDir={DIR} defaultCodec={codec} onDownload={onDownload}
      ffmpegAvailable ffmpegName="ffmpeg" onClose={() => {}} />,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Скачать' }));
  view.unmount();
  return onDownload.mock.calls[0][0];
}

/** A stored link started with «Запустить»: what the queue starts it with. */
function byQueue(info: VideoInfo, codec: Codec): { label: string; audio: unknown } {
  let s: LifeState = {
    ...initialLife({
      settings: { ...DEFAULT_SETTINGS, defaultDir: DIR, defaultCodec: codec },
      currentDir: DIR,
      cookiesBrowser: '',
      cookiesFile: '',
      queue: { items: [{ id: 'q1', url: YT, addedAt: 1 }], armed: false },
      history: [],
    }),
    deps: { yt_dlp: true, ffmpeg: true, yt_dlp_path: 'y', ffmpeg_path: 'f' },
  };
  const invoked = (fx: Effect[], cmd: string) => fx.find((e) => e.type === 'invoke' && e.cmd === cmd) as Extract<Effect, { type: 'invoke' }>;
  const asked = next(s, { type: 'queueStart' });
  const tag = invoked(asked.effects, 'get_video_info').reply as { type: 'fetchReply'; seq: number };
  const started = next(asked.state, { ...tag, result: { ok: true, value: info } });
  s = started.state;
  return { label: s.download.formatLabel, audio: invoked(started.effects, 'download_video').args.isAudioOnly };
}

describe('the label of a choice', () => {
  it.each([
    ['streams up to 1080', videoInfo(), 'h264', 'MP4 · Full HD (1080p)', false],
    ['AV1 preferred, its streams up to 720', videoInfo(), 'av1', 'MP4 · HD (720p)', false],
    ['streams of 360 and 240, under every preset', videoInfo({ raw_formats: [stream({ height: 360, vcodec: 'avc1' }), stream({ height: 240, vcodec: 'avc1' })] }), 'h264', 'MP4 · SD (360p)', false],
    ['a 360p file of unknown codec', videoInfo({ raw_formats: [stream({ height: 360 })] }), 'h264', 'MP4 · Исходное качество', false],
    ['a plain link to a .webm', videoInfo({ raw_formats: [stream({ format_id: 'webm', ext: 'webm' })] }), 'h264', 'WEBM · Исходное качество', false],
    ['a plain link to an .m4a', videoInfo({ raw_formats: [stream({ format_id: 'fmp4', ext: 'm4a', vcodec: 'none' })] }), 'h264', 'MP3 · Только аудио (MP3)', true],
  ] as [string, VideoInfo, Codec, string, boolean][])('%s: the card and the queue both say it', (_name, info, codec, label, audio) => {
    const card = byCard(info, codec);
    expect([card.formatLabel, card.isAudioOnly]).toEqual([label, audio]);
    expect(byQueue(info, codec)).toEqual({ label, audio });
  });

  it('an option is read with its extension once', () => {
    const webm = videoInfo({ raw_formats: [stream({ format_id: 'webm', ext: 'webm' })] });
    render(<VideoCard info={webm} videoUrl={YT} defaultOutputDir={DIR} defaultCodec="h264" onDownload={() => {}}
      ffmpegAvailable ffmpegName="ffmpeg" onClose={() => {}} />);
    const meta = () => [...document.querySelectorAll('.format-btn .format-meta')].map((m) => [...m.children].map((c) => c.textContent));
    expect(meta()).toEqual([['WEBM', '—']]);
    fireEvent.click(screen.getByRole('tab', { name: /Аудио/ }));
    expect(meta()).toEqual([['MP3', '—']]);
  });
});
