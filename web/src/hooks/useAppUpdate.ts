import { useEffect } from 'preact/hooks';
import type { AppUpdateInfo, AppUpdateProgress } from '../types';
import * as store from '../storage';
import { invoke, listen } from '../shell';
import { mapAppUpdateError } from '../text';
import { useLiveState } from './liveState';

export const AUTO_CHECK_DELAY_MS = 4000;
export const AUTO_CHECK_INTERVAL_MS = 21_600_000;
export const SNOOZE_MS = 86_400_000;

export interface AppUpdateState {
  info: AppUpdateInfo | null;
  phase: string;
  progress: AppUpdateProgress | null;
  error: string;
  lastChecked: number | null;
  inFlight: boolean;
}

/** The application's own updates: the automatic check, a check by hand, install and snooze. */
export function useAppUpdate() {
  const { s, set, get } = useLiveState<AppUpdateState>(() => ({
    info: null,
    phase: 'idle',
    progress: null,
    error: '',
    lastChecked: null,
    inFlight: false,
  }));

  const check = async (manual: boolean) => {
    if (get().inFlight) return;
    set({ inFlight: true, error: '', phase: 'checking' });
    try {
      const info = await invoke<AppUpdateInfo>('check_app_update');
      const now = Date.now();
      store.saveLastAttempt(now);
      set({ lastChecked: now, info });
      if (info?.available && info.new_version) {
        const snoozed = !manual && store.snoozeHolds(info.new_version, now);
        set({ phase: snoozed ? 'idle' : 'available' });
      } else {
        store.clearSnooze();
        set({ phase: manual ? 'upToDate' : 'idle' });
      }
    } catch (e) {
      console.warn('check_app_update failed:', e);
      const now = Date.now();
      store.saveLastAttempt(now);
      set({ lastChecked: now });
      if (manual) set({ error: mapAppUpdateError(e), phase: 'error' });
      else set({ phase: 'idle' });
    } finally {
      set({ inFlight: false });
    }
  };

  const install = async () => {
    if (get().inFlight) return;
    set({ inFlight: true, error: '', progress: { stage: 'downloading', downloaded: 0, total: null }, phase: 'downloading' });
    try {
      await invoke('install_app_update');
    } catch (e) {
      console.error('install_app_update failed:', e);
      set({ error: mapAppUpdateError(e), phase: 'error', progress: null, inFlight: false });
    }
  };

  const snooze = () => {
    const v = get().info?.new_version;
    if (v) store.saveSnooze({ version: v, until: Date.now() + SNOOZE_MS });
    set({ phase: 'idle' });
  };

  const closeError = () => set({ error: '', phase: 'idle' });

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const last = store.loadLastAttempt();
    set({ lastChecked: last });
    if (last === null || Date.now() - last >= AUTO_CHECK_INTERVAL_MS) {
      timer = setTimeout(() => void check(false), AUTO_CHECK_DELAY_MS);
    }
    const unlisten = listen<AppUpdateProgress>('app-update-progress', (p) => set({ progress: p, phase: p.stage }));
    return () => {
      if (timer) clearTimeout(timer);
      void unlisten.then((f) => f());
    };
  }, []);

  return { update: s, check, install, snooze, closeError };
}
