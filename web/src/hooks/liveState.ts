import { useCallback, useReducer, useRef } from 'preact/hooks';

/**
 * State whose latest value is readable at once (get), not only on the next render: a second click
 * before the render must see the first one's flag.
 */
export function useLiveState<T extends object>(init: () => T) {
  const ref = useRef<T | null>(null);
  if (ref.current === null) ref.current = init();
  const [, force] = useReducer((n: number) => n + 1, 0);
  const set = useCallback((patch: Partial<T> | ((s: T) => Partial<T>)) => {
    const cur = ref.current!;
    const p = typeof patch === 'function' ? patch(cur) : patch;
    ref.current = { ...cur, ...p };
    force(0);
  }, []);
  const get = useCallback(() => ref.current!, []);
  return { s: ref.current, set, get };
}
