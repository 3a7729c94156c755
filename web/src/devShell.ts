// A simulated native side for `npm run dev` in a plain browser. Never part of
// the production build.
import type { DownloadProgress, RuntimeConfig, VideoInfo } from './types';

const emit = (name: string, payload: unknown) => window.__kxEvent?.(name, payload);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let runtime: RuntimeConfig = { custom_yt_dlp_path: '', custom_ffmpeg_path: '', disable_auto_update: false };
let fetchCancelled = false;
let active: { id: string; timer: ReturnType<typeof setInterval>; percent: number } | null = null;
const logLines: string[] = ['[dev] simulated native side ready'];

function sampleInfo(url: string): VideoInfo {
  const sel = (h: number) =>
    `bestvideo[height<=${h}][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<=${h}]+bestaudio[ext=m4a]/bestvideo[height<=${h}]+bestaudio/best[height<=${h}]/best[height<=?${h}]`;
  return {
    title: `Демо-видео (${url.slice(0, 40)})`,
    thumbnail: '',
    duration: 754,
    uploader: 'Demo Channel',
    view_count: 1234567,
    upload_date: '20250115',
    formats: [
      { format_id: sel(2160), label: '4K (2160p)', ext: 'mp4', filesize_approx: null, has_video: true, has_audio: true, height: 2160 },
      { format_id: sel(1080), label: 'Full HD (1080p)', ext: 'mp4', filesize_approx: null, has_video: true, has_audio: true, height: 1080 },
      { format_id: sel(720), label: 'HD (720p)', ext: 'mp4', filesize_approx: null, has_video: true, has_audio: true, height: 720 },
      { format_id: sel(480), label: 'SD (480p)', ext: 'mp4', filesize_approx: null, has_video: true, has_audio: true, height: 480 },
      { format_id: 'bestaudio/best', label: 'Только аудио (MP3)', ext: 'mp3', filesize_approx: null, has_video: false, has_audio: true, height: null },
    ],
    raw_formats: [
      { format_id: '137', ext: 'mp4', height: 1080, vcodec: 'avc1.640028', acodec: 'none', filesize: 104857600 },
      { format_id: '136', ext: 'mp4', height: 720, vcodec: 'avc1.4d401f', acodec: 'none', filesize: 52428800 },
      { format_id: '398', ext: 'mp4', height: 720, vcodec: 'av01.0.05M.08', acodec: 'none', filesize: 31457280 },
      { format_id: '140', ext: 'm4a', vcodec: 'none', acodec: 'mp4a.40.2', filesize: 5242880 },
    ],
  };
}

function runDownload(id: string, dir: string) {
  const job = { id, percent: 0, timer: setInterval(() => tick(), 300) };
  active = job;
  const tick = () => {
    job.percent = Math.min(100, job.percent + 7);
    const base: DownloadProgress = {
      job_id: id,
      percent: job.percent,
      speed: '2.4 MiB/s',
      eta: '00:12',
      downloaded: `${(job.percent * 0.5).toFixed(1)} MiB`,
      total: '50.0 MiB',
      status: 'downloading',
    };
    if (job.percent >= 100) {
      clearInterval(job.timer);
      active = null;
      emit('download-progress', { ...base, status: 'done', speed: '', eta: '', file_path: `${dir}/demo.mp4`, file_count: 1 });
    } else emit('download-progress', base);
  };
}

export async function devTransport(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  await sleep(150);
  logLines.push(`[dev] ${cmd} ${JSON.stringify(args)}`);
  switch (cmd) {
    case 'yt_dlp_version':
      return '2025.01.15';
    case 'check_yt_dlp_update':
      return { current: String(args.sidecarVersion), latest: '2025.02.01', has_update: true };
    case 'update_yt_dlp':
      await sleep(1200);
      return '2025.02.01';
    case 'check_dependencies':
      return {
        yt_dlp: true,
        ffmpeg: true,
        yt_dlp_path: 'yt-dlp.exe',
        ffmpeg_path: 'ffmpeg.exe',
        yt_dlp_name: 'yt-dlp.exe',
        ffmpeg_name: 'ffmpeg.exe',
      };
    case 'list_resumable':
      return [];
    case 'get_video_info':
      fetchCancelled = false;
      await sleep(900);
      if (fetchCancelled) throw 'Запрос отменён';
      return sampleInfo(String(args.url));
    case 'cancel_fetch_info':
      fetchCancelled = true;
      return null;
    case 'download_video': {
      if (active) throw 'Уже идёт другая загрузка';
      const id = String(args.jobId ?? Date.now());
      runDownload(id, String(args.outputDir));
      return id;
    }
    case 'pause_download':
    case 'cancel_download':
      if (active) {
        clearInterval(active.timer);
        emit('download-progress', {
          job_id: active.id,
          percent: active.percent,
          speed: '',
          eta: '',
          downloaded: '',
          total: '',
          status: cmd === 'pause_download' ? 'paused' : 'cancelled',
        });
        active = null;
      }
      return null;
    case 'get_file_size_label':
      return '50.0 MiB';
    case 'tail_log':
      return logLines.slice(-Number(args.maxLines ?? 200));
    case 'get_runtime_config':
      return runtime;
    case 'set_runtime_config':
      runtime = args.config as RuntimeConfig;
      return null;
    case 'check_app_update':
      return { available: true, current_version: '0.1.0', new_version: '0.2.0', body: 'Демо-обновление' };
    case 'install_app_update':
      throw 'update download failed: network error';
    case 'clear_resumable':
    case 'open_in_explorer':
    case 'open_file':
      return null;
    case 'open_logs_folder':
      return '/tmp/logs';
    case 'plugin:clipboard|read_text':
      return navigator.clipboard.readText().catch(() => null);
    case 'plugin:dialog|open':
      return args.directory ? 'C:\\Users\\demo\\Videos' : 'C:\\Users\\demo\\cookies.txt';
    case 'plugin:dialog|ask':
      return window.confirm(String(args.message));
    case 'plugin:dialog|message':
      window.alert(String(args.message));
      return null;
    case 'plugin:notification|is_permission_granted':
      return true;
    case 'plugin:notification|notify':
      console.info('notification:', args.title, args.body);
      return null;
    case 'plugin:opener|open_url':
      window.open(String(args.url), '_blank', 'noopener');
      return null;
    default:
      if (cmd.startsWith('plugin:')) return null;
      throw `Command ${cmd} not found`;
  }
}
