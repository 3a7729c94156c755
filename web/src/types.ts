// Records exchanged with the native side (snake_case keys as it sends them)
// and the page's own stored records.

export interface FormatOption {
  format_id: string;
  label: string;
  ext: string;
  filesize_approx?: number | null;
  has_video: boolean;
  has_audio: boolean;
  height?: number | null;
}

export interface RawFormat {
  format_id: string;
  ext: string;
  height?: number | null;
  vcodec?: string | null;
  acodec?: string | null;
  filesize?: number | null;
  filesize_approx?: number | null;
  tbr?: number | null;
}

export interface VideoInfo {
  title: string;
  thumbnail: string;
  duration: number | null;
  uploader: string;
  view_count?: number | null;
  upload_date?: string | null;
  formats: FormatOption[];
  raw_formats?: RawFormat[] | null;
}

export interface DownloadProgress {
  job_id?: string;
  percent: number;
  speed: string;
  eta: string;
  downloaded: string;
  total: string;
  status: string;
  file_path?: string;
  playlist_index?: number;
  playlist_total?: number;
  file_count?: number;
}

export interface ResumableJob {
  id: string;
  url: string;
  format_id: string;
  output_dir: string;
  is_audio_only: boolean;
  download_playlist: boolean;
  subtitles_langs: string;
  title?: string | null;
  last_destination?: string | null;
  destinations?: string[];
  created_at: number;
}

export interface DependencyStatus {
  yt_dlp: boolean;
  ffmpeg: boolean;
  yt_dlp_path: string | null;
  ffmpeg_path: string | null;
  /** The tools' file names on this system ("yt-dlp", or "yt-dlp.exe" on Windows). */
  yt_dlp_name?: string;
  ffmpeg_name?: string;
}

export interface YtDlpUpdateCheck {
  current: string;
  latest: string;
  has_update: boolean;
}

export interface AppUpdateInfo {
  available: boolean;
  current_version: string;
  new_version: string | null;
  body: string | null;
}

export interface AppUpdateProgress {
  stage: string;
  downloaded: number;
  total: number | null;
}

export interface RuntimeConfig {
  custom_yt_dlp_path: string;
  custom_ffmpeg_path: string;
  disable_auto_update: boolean;
}

export type Codec = 'h264' | 'av1';

export interface UiSettings {
  defaultDir: string;
  defaultCodec: Codec;
  concurrentFragments: number;
  proxy: string;
  clipboardWatcher: boolean;
}

export interface HistoryEntry {
  title: string;
  format: string;
  outputDir: string;
  filePath?: string;
  videoUrl?: string;
  timestamp: number;
  channel?: string;
  formatLabel?: string;
  fileSize?: string;
  fileCount: number;
}

export interface QueueItem {
  id: string;
  url: string;
  addedAt: number;
}

export interface UpdateSnooze {
  version: string;
  until: number;
}

export interface DownloadParams {
  formatId: string;
  outputDir: string;
  isAudioOnly: boolean;
  downloadPlaylist: boolean;
  subtitlesLangs: string;
  channel: string;
  formatLabel: string;
  fileSizeLabel: string;
  title: string;
}

export type View = 'input' | 'info' | 'progress';
