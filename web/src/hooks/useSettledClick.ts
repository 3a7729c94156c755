import { useRef } from 'preact/hooks';

/** How long a control that appeared or changed its meaning ignores clicks: about a double-click's span. */
export const SETTLE_MS = 500;

/** The time source of the guard below; tests set their own. */
export const clock = { now: (): number => performance.now() };

/**
 * A click means what the user saw when they aimed it: the handler given runs only once the control
 * has kept its meaning (any value naming what a click does now) for SETTLE_MS since it appeared or
 * last changed. So the second click of a double-click never lands on what the first one made.
 * readyAt (on the clock above) goes to the element as data-ready-at for the window tests to wait on.
 */
export function useSettledClick<A extends unknown[]>(meaning: unknown, handler: (...args: A) => void) {
  const mark = useRef<{ meaning: unknown; since: number } | null>(null);
  if (mark.current === null || !Object.is(mark.current.meaning, meaning)) mark.current = { meaning, since: clock.now() };
  const readyAt = mark.current.since + SETTLE_MS;
  const latest = useRef(handler);
  latest.current = handler;
  const onClick = useRef((...args: A) => {
    if (clock.now() < mark.current!.since + SETTLE_MS) return;
    latest.current(...args);
  }).current;
  return { onClick, readyAt: Math.ceil(readyAt) };
}
