import { useEffect, useMemo, useState } from 'preact/hooks';
import { Icon } from '../icons';
import type { Codec, DownloadParams, FormatOption, VideoInfo } from '../types';
import {
  audioOptions,
  buildFormatSelector,
  choiceLabel,
  defaultChoice,
  estimateFormatBytes,
  formatApproxSize,
  formatDuration,
  formatUploadDate,
  formatViews,
  recommendedFormatId,
  videoOptions,
} from '../formats';
import { isPlaylistLink } from '../links';
import { pickFolder } from '../shell';
import { ErrorBanner } from './Banner';
import { useFocusWhenLost } from '../hooks/useFocusWhenLost';

interface Props {
  info: VideoInfo;
  videoUrl: string;
  defaultOutputDir: string;
  defaultCodec: Codec;
  onDownload: (p: DownloadParams) => void;
  ffmpegAvailable: boolean;
  /** The tool's file name on this system, as the settings show it. */
  ffmpegName: string;
  onClose: () => void;
}

const SUB_LANGS: [string, string][] = [
  ['ru,en', 'ru + en'],
  ['ru', 'ru'],
  ['en', 'en'],
  ['all', 'все'],
];

async function chooseFolder(): Promise<string | null> {
  try {
    return await pickFolder('Выберите папку для сохранения');
  } catch (e) {
    console.error('Folder selection error:', e);
    return null;
  }
}

export function VideoCard({ info, videoUrl, defaultOutputDir, defaultCodec, onDownload, ffmpegAvailable, ffmpegName, onClose }: Props) {
  const [codec, setCodec] = useState<Codec>(defaultCodec);
  const video = useMemo(() => videoOptions(info.formats, info.raw_formats, codec), [info, codec]);
  const audio = useMemo(() => audioOptions(info.formats), [info]);
  const [tab, setTab] = useState<'video' | 'audio'>(() => (video.length ? 'video' : 'audio'));
  const [selection, setSelection] = useState<string | null>(
    () => defaultChoice(info.formats, info.raw_formats, codec)?.format_id ?? null,
  );
  const [folder, setFolder] = useState(defaultOutputDir);
  const [subs, setSubs] = useState(false);
  const [langs, setLangs] = useState('ru,en');
  const [playlist, setPlaylist] = useState(false);

  const shown = tab === 'video' ? video : audio;
  const recommended = recommendedFormatId(shown, info.raw_formats);
  const selected: FormatOption | null =
    shown.find((o) => o.format_id === selection) ?? shown[0] ?? null;

  // A selection that left the shown list moves to its first option.
  useEffect(() => {
    const id = selected?.format_id ?? null;
    if (id !== selection) setSelection(id);
  }, [selected, selection]);

  const sizeOf = (o: FormatOption) => estimateFormatBytes(o, info.raw_formats, codec, info.duration);
  const audioChoice = !!selected && !selected.has_video;
  const playlistLink = isPlaylistLink(videoUrl);
  const sizeText = selected ? formatApproxSize(sizeOf(selected)) : formatApproxSize(null);

  const download = async () => {
    if (!ffmpegAvailable) return;
    let dir = folder;
    if (!dir) {
      const picked = await chooseFolder();
      if (!picked) return;
      dir = picked;
      setFolder(picked);
    }
    let formatId = selected?.format_id ?? '';
    if (selected?.has_video && selected.height) formatId = buildFormatSelector(selected.height, codec);
    onDownload({
      formatId,
      outputDir: dir,
      isAudioOnly: audioChoice,
      downloadPlaylist: playlistLink && playlist,
      subtitlesLangs: subs && !audioChoice ? langs : '',
      channel: info.uploader,
      formatLabel: choiceLabel(selected),
      fileSizeLabel: sizeText,
      title: info.title,
    });
  };

  // After Enter in the link field the keyboard goes on at the chosen format (or «Скачать»).
  const card = useFocusWhenLost<HTMLElement>('.format-btn.selected, .btn-large:not([disabled])', info, '.urlbar');

  const pick = async () => {
    const p = await chooseFolder();
    if (p) setFolder(p);
  };

  return (
    <section class="card video-card" ref={card}>
      <button type="button" class="icon-btn card-close" aria-label="Закрыть" onClick={onClose}>
        <Icon name="close" size={16} />
      </button>
      <div class="video-grid">
        <div class="thumb">
          {info.thumbnail && <img src={info.thumbnail} alt="" />}
          <span class="thumb-duration mono">{formatDuration(info.duration)}</span>
        </div>
        <div class="video-details">
          <div class="video-uploader mono">{info.uploader}</div>
          <h2 class="video-title">{info.title}</h2>
          <div class="video-stats mono">
            {info.view_count != null && <span>{formatViews(info.view_count)} просмотров</span>}
            {info.upload_date && (
              <>
                <span class="sep">·</span>
                <span>{formatUploadDate(info.upload_date)}</span>
              </>
            )}
          </div>

          {(video.length > 0 || audio.length > 0) && (
            <>
              <div class="tabs" role="tablist">
                {video.length > 0 && (
                  <button
                    type="button"
                    role="tab"
                    aria-selected={tab === 'video'}
                    class={tab === 'video' ? 'tab active' : 'tab'}
                    onClick={() => setTab('video')}
                  >
                    <Icon name="video" size={14} /> Видео <span class="tab-count">{video.length}</span>
                  </button>
                )}
                {audio.length > 0 && (
                  <button
                    type="button"
                    role="tab"
                    aria-selected={tab === 'audio'}
                    class={tab === 'audio' ? 'tab active' : 'tab'}
                    onClick={() => setTab('audio')}
                  >
                    <Icon name="music" size={14} /> Аудио <span class="tab-count">{audio.length}</span>
                  </button>
                )}
              </div>
              <div class="format-grid">
                {shown.map((o) => {
                  const isSel = o.format_id === selected?.format_id;
                  return (
                    <button
                      type="button"
                      key={o.format_id}
                      class={`format-btn${isSel ? ' selected' : ''}${o.has_video ? '' : ' audio'}`}
                      aria-pressed={isSel}
                      onClick={() => setSelection(o.format_id)}
                    >
                      <span class="format-label">{o.label}</span>
                      {o.format_id === recommended && <span class="badge-opt">опт.</span>}
                      <span class="format-meta mono">
                        {/* The tag is the height, else the extension, which is then not said twice. */}
                        <span class="format-tag">{o.height ? `${o.height}p` : o.ext.toUpperCase()}</span>
                        {!!o.height && <span>{o.ext.toUpperCase()}</span>}
                        <span class="format-size">{formatApproxSize(sizeOf(o))}</span>
                      </span>
                      <span class="format-check">
                        <Icon name="check" size={12} />
                      </span>
                    </button>
                  );
                })}
              </div>
            </>
          )}

          {!audioChoice && (
            <div class="extra-row">
              <span class="extra-label">Кодек</span>
              {(
                [
                  ['h264', 'H.264'],
                  ['av1', 'AV1'],
                ] as [Codec, string][]
              ).map(([c, cap]) => (
                <button
                  type="button"
                  key={c}
                  class={codec === c ? 'pill active' : 'pill'}
                  aria-pressed={codec === c}
                  onClick={() => setCodec(c)}
                >
                  {cap}
                </button>
              ))}
              <label class="check">
                <input type="checkbox" checked={subs} onChange={(e) => setSubs((e.currentTarget as HTMLInputElement).checked)} />
                Субтитры
              </label>
              {subs && (
                <select class="select-sm" value={langs} onChange={(e) => setLangs((e.currentTarget as HTMLSelectElement).value)}>
                  {SUB_LANGS.map(([v, c]) => (
                    <option key={v} value={v}>
                      {c}
                    </option>
                  ))}
                </select>
              )}
              {playlistLink && (
                <label class="check">
                  <input
                    type="checkbox"
                    checked={playlist}
                    onChange={(e) => setPlaylist((e.currentTarget as HTMLInputElement).checked)}
                  />
                  Весь плейлист
                </label>
              )}
            </div>
          )}

          <div class="action-area">
            {!ffmpegAvailable && (
              <ErrorBanner text={`ffmpeg недоступен — восстановите bundled-файл или укажите ${ffmpegName} в настройках.`} />
            )}
            <div class="summary mono">
              Загрузить: {selected ? `${selected.label}${selected.height ? ` · ${selected.height}p` : ''}` : '—'}
              <span class="sep">·</span>
              {sizeText}
            </div>
            <div class="action-buttons">
              <button type="button" class="btn-secondary folder-btn" title={folder || undefined} onClick={pick}>
                <Icon name="folder" size={14} />
                <span class="folder-text">{folder || 'Выберите папку…'}</span>
              </button>
              <button
                type="button"
                class="btn-primary btn-large"
                disabled={!selected || !ffmpegAvailable}
                onClick={download}
              >
                <Icon name="download" size={18} />
                <span>Скачать</span>
              </button>
            </div>
          </div>
        </div>
      </div>
    </section>
  );
}
