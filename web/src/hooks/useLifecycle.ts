import { useCallback, useEffect, useReducer, useRef } from 'preact/hooks';
import type { DownloadProgress, ResumableJob } from '../types';
import * as store from '../storage';
import { KEYS } from '../storage';
import { invoke, listen } from '../shell';
import { notifyDesktop } from '../notify';
import { isMeaningfulSize } from '../text';
import { initialLife, next, type Effect, type LifeEvent, type LifeState } from '../lifecycle';

function initialLifeState(): LifeState {
  const settings = store.loadSettings();
  return initialLife({
    settings,
    currentDir: store.initialCurrentDir(settings),
    cookiesBrowser: store.readText(KEYS.cookiesBrowser) ?? '',
    cookiesFile: store.readText(KEYS.cookiesFile) ?? '',
    queue: store.loadQueue(),
    history: store.loadHistory(),
  });
}

export function newJobId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

export function newQueueId(): string {
  return `${Date.now()}-${Math.random().toString(36).slice(2, 8)}`;
}

/** The lifecycle wired to the shell: each event gives the next state, then its effects run in order. */
export function useLifecycle() {
  const ref = useRef<LifeState | null>(null);
  if (ref.current === null) ref.current = initialLifeState();
  const [, force] = useReducer((n: number) => n + 1, 0);
  const dispatch = useCallback((event: LifeEvent) => {
    const step = next(ref.current!, event);
    ref.current = step.state;
    force(0);
    step.effects.forEach((fx) => run(fx));
  }, []);
  const run = (fx: Effect) => {
    switch (fx.type) {
      case 'invoke': {
        const call = invoke<unknown>(fx.cmd, fx.args);
        const reply = fx.reply;
        if (reply)
          call.then(
            (value) => dispatch({ ...reply, result: { ok: true, value } } as LifeEvent),
            (e) => dispatch({ ...reply, result: { ok: false, error: String(e) } } as LifeEvent),
          );
        else call.catch((e) => fx.onError && console[fx.onError.level](fx.onError.text, e));
        break;
      }
      case 'notify':
        void notifyDesktop(fx.title, fx.body);
        break;
      case 'store':
        store.writeOrRemove(fx.key, fx.value);
        break;
      case 'log':
        console[fx.level](fx.text);
        break;
    }
  };
  const getLife = useCallback(() => ref.current!, []);
  return { life: ref.current, dispatch, getLife };
}

/**
 * What the native side tells the lifecycle on its own: progress steps (counted in beat: while a
 * download runs, the dot and the shimmer move with them) and the jobs left to resume.
 */
export function useNativeEvents(dispatch: (e: LifeEvent) => void, getLife: () => LifeState) {
  const beat = useRef(0);
  useEffect(() => {
    store.saveQueue(getLife().queue.items);
    // The shell paces the steps (one a second at most); the page shows each one as it comes.
    const unlisten = listen<DownloadProgress>('download-progress', (payload) => {
      beat.current += 1;
      dispatch({ type: 'progress', payload, now: Date.now() });
    });
    invoke<ResumableJob[]>('list_resumable').then(
      (jobs) => dispatch({ type: 'resumableListed', jobs: Array.isArray(jobs) ? jobs : [] }),
      (e) => console.warn('list_resumable failed:', e),
    );
    return () => {
      unlisten.then((f) => f());
    };
  }, []);
  return beat;
}

/** Sizes of history entries that name a file but have no size yet. */
export function useHistorySizes(list: LifeState['history'], dispatch: (e: LifeEvent) => void) {
  useEffect(() => {
    const todo = list.map((e, i) => ({ e, i })).filter(({ e }) => e.filePath && !isMeaningfulSize(e.fileSize));
    if (todo.length === 0) return;
    Promise.all(
      todo.map(({ e }) =>
        invoke<string | null>('get_file_size_label', { path: e.filePath }).then(
          (v) => (typeof v === 'string' ? v : null),
          () => null,
        ),
      ),
    ).then((found) => {
      const sizes: (string | null)[] = list.map(() => null);
      found.forEach((size, k) => (sizes[todo[k].i] = size));
      dispatch({ type: 'historySizes', basis: list, sizes });
    });
  }, [list]);
}
