import { useEffect } from 'preact/hooks';
import type { DependencyStatus, YtDlpUpdateCheck } from '../types';
import { invoke, listen, showAlert } from '../shell';
import { formatVersionDate } from '../text';
import type { LifeEvent } from '../lifecycle';
import { useLiveState } from './liveState';

export function refreshTitle(version: string, check: YtDlpUpdateCheck | null): string {
  let t = version ? `Последнее обновление yt-dlp — ${formatVersionDate(version)}` : 'Проверить обновление yt-dlp';
  if (check?.has_update && check.latest) t += ` · доступно ${formatVersionDate(check.latest)}`;
  return t;
}

/** The tools: yt-dlp's version and its update, and whether yt-dlp and ffmpeg are found. */
export function useTools(dispatch: (e: LifeEvent) => void) {
  const { s, set, get } = useLiveState(() => ({
    ytdlpVersion: '',
    ytdlpCheck: null as YtDlpUpdateCheck | null,
    refreshing: false,
  }));

  const recheckDeps = (label: string | null) => {
    invoke<DependencyStatus>('check_dependencies').then(
      (deps) => dispatch({ type: 'env', patch: { deps } }),
      (e) => {
        if (label) console.error(label, e);
      },
    );
  };

  const updated = (v: string) => {
    set({ ytdlpVersion: v, ytdlpCheck: { current: v, latest: v, has_update: false } });
    recheckDeps(null);
  };

  const updateYtDlp = async () => {
    if (get().refreshing) return;
    set({ refreshing: true });
    try {
      updated(String(await invoke<string>('update_yt_dlp')));
    } catch (e) {
      showAlert(`Не удалось обновить yt-dlp: ${e}`);
    } finally {
      set({ refreshing: false });
    }
  };

  useEffect(() => {
    invoke<string>('yt_dlp_version').then(
      (v) => set({ ytdlpVersion: String(v ?? '').trim() }),
      () => set({ ytdlpVersion: '' }),
    );
    const unlisten = listen<string>('yt-dlp-updated', (payload) => updated(String(payload ?? '').trim()));
    recheckDeps('check_dependencies failed:');
    return () => void unlisten.then((f) => f());
  }, []);

  // Compare with the latest release whenever the version changes; drop outdated replies.
  useEffect(() => {
    const v = s.ytdlpVersion;
    if (!v) return;
    invoke<YtDlpUpdateCheck>('check_yt_dlp_update', { sidecarVersion: v }).then(
      (check) => {
        if (get().ytdlpVersion === v) set({ ytdlpCheck: check });
      },
      () => {},
    );
  }, [s.ytdlpVersion]);

  return { tools: s, updateYtDlp, recheckDeps };
}
