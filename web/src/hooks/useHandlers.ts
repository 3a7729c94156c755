import { useRef, useState } from 'preact/hooks';

/**
 * Stable functions that always call the latest closures given: a handler's identity never changes, so
 * a part whose data did not change is not rendered again for a new handler.
 */
export function useHandlers<T extends Record<string, (...args: never[]) => unknown>>(fresh: T): T {
  const latest = useRef(fresh);
  latest.current = fresh;
  const [stable] = useState(
    () => Object.fromEntries(Object.keys(fresh).map((k) => [k, (...args: never[]) => latest.current[k](...args)])) as T,
  );
  return stable;
}
