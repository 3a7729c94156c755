import type { FormatOption, VideoInfo } from '../src/types';
import { freshProgress } from '../src/lifecycle';

const sel = (h: number) => `preset-${h}`;
const preset = (h: number, label: string): FormatOption => ({
  format_id: sel(h),
  label,
  ext: 'mp4',
  filesize_approx: null,
  has_video: true,
  has_audio: true,
  height: h,
});

export const YT = 'https://www.youtube.com/watch?v=abc';
export const YT2 = 'https://youtu.be/second';

export function videoInfo(over: Partial<VideoInfo> = {}): VideoInfo {
  return {
    title: 'Тестовое видео',
    thumbnail: 'https://i.ytimg.com/vi/abc/hq.jpg',
    duration: 125,
    uploader: 'Канал',
    view_count: 1500,
    upload_date: '20250115',
    formats: [
      preset(2160, '4K (2160p)'),
      preset(1080, 'Full HD (1080p)'),
      preset(720, 'HD (720p)'),
      preset(480, 'SD (480p)'),
      { format_id: 'bestaudio/best', label: 'Только аудио (MP3)', ext: 'mp3', filesize_approx: null, has_video: false, has_audio: true, height: null },
    ],
    raw_formats: [
      { format_id: '137', ext: 'mp4', height: 1080, vcodec: 'avc1.640028', acodec: 'none', filesize: 104857600 },
      { format_id: '398', ext: 'mp4', height: 720, vcodec: 'av01.0.05M.08', acodec: 'none', filesize: 31457280 },
      { format_id: '140', ext: 'm4a', height: null, vcodec: 'none', acodec: 'mp4a.40.2', filesize: 5242880 },
    ],
    ...over,
  };
}

/** A download-progress payload: a fresh one with the given fields over it. */
export const progress = (over: Record<string, unknown>) => ({ ...freshProgress(), ...over });

/** A job's "done" with a known size. */
export const done = (jobId: unknown) => progress({ job_id: jobId, percent: 100, total: '5.0 MiB', status: 'done' });
