import logoUrl from '../assets/lumok_logo.png';
import { Icon } from '../icons';
import { APP_VERSION } from '../config';

export type StatusKind = 'ready' | 'busy' | 'error';

export const COOKIE_BROWSERS: [string, string][] = [
  ['', 'Без cookies'],
  ['chrome', 'Chrome'],
  ['firefox', 'Firefox'],
  ['edge', 'Edge'],
  ['brave', 'Brave'],
  ['opera', 'Opera'],
  ['vivaldi', 'Vivaldi'],
];

interface Props {
  statusText: string;
  statusKind?: StatusKind;
  cookiesBrowser: string;
  cookiesBrowsers: [string, string][];
  onCookiesChange: (v: string) => void;
  cookiesDisabled: boolean;
  cookiesFileName: string;
  onPickCookiesFile: () => void;
  onClearCookiesFile: () => void;
  ytdlpVersion: string | null;
  onGoHome: () => void;
  // The step of the dot while a download runs (0..3), none otherwise.
  beat?: number;
}

export function BrandRow(p: Props) {
  const kind = p.statusKind ?? 'ready';
  return (
    <div class="brand-row">
      <div class="brand-version">
        v{APP_VERSION}
        {p.ytdlpVersion ? ` · yt-dlp ${p.ytdlpVersion}` : ''}
      </div>
      <button type="button" class="brand-logo" title="На главную" aria-label="На главную" onClick={p.onGoHome}>
        <img src={logoUrl} alt="" aria-hidden="true" decoding="async" height={80} />
      </button>
      <div class="brand-toolbar">
        <select
          class="chip chip-select"
          value={p.cookiesBrowser}
          disabled={p.cookiesDisabled}
          title={p.cookiesDisabled ? 'Отключено — используется cookies.txt' : 'Cookies из браузера для обхода bot-check'}
          onChange={(e) => p.onCookiesChange((e.currentTarget as HTMLSelectElement).value)}
        >
          {p.cookiesBrowsers.map(([v, c]) => (
            <option key={v} value={v}>
              {c}
            </option>
          ))}
        </select>
        {p.cookiesFileName ? (
          <span class="chip chip-file" title={p.cookiesFileName}>
            <span class="chip-file-name">{p.cookiesFileName}</span>
            <button
              type="button"
              class="chip-x"
              title="Убрать cookies.txt"
              aria-label="Убрать cookies"
              onClick={p.onClearCookiesFile}
            >
              <Icon name="close" size={12} />
            </button>
          </span>
        ) : (
          <button type="button" class="chip" onClick={p.onPickCookiesFile}>
            cookies.txt
          </button>
        )}
        <span class={`status-chip status-${kind}`}>
          <span class="status-dot" data-beat={p.beat} />
          <span class="mono">{p.statusText}</span>
        </span>
      </div>
    </div>
  );
}
