import { useRef } from 'preact/hooks';

/** How long a control that appeared or changed its meaning ignores clicks: about a double-click's span. */
export const SETTLE_MS = 500;

/**
 * When a click was made: its own time stamp, so a click that waited behind a busy page counts from
 * when the hand made it, not from when the page got to it. A stamp on another base is not used.
 */
export function clickTime(e: Pick<Event, 'timeStamp'>): number {
  const n = clock.now();
  const t = e.timeStamp;
  return t > 0 && t <= n ? t : n;
}

/** The time source of the guard below; tests set their own. */
export const clock = { now: (): number => performance.now(), of: clickTime };

/**
 * A click means what the user saw when they aimed it: the handler given runs only for a click made
 * once the control had kept its meaning (any value naming what a click does now) for SETTLE_MS since
 * it appeared or last changed. So the second click of a double-click never lands on what the first
 * one made. onClick takes the click's event, then the handler's arguments. readyAt (on the clock
 * above) goes to the element as data-ready-at for the window tests to wait on.
 */
export function useSettledClick<A extends unknown[]>(meaning: unknown, handler: (...args: A) => void) {
  const mark = useRef<{ meaning: unknown; since: number } | null>(null);
  if (mark.current === null || !Object.is(mark.current.meaning, meaning)) mark.current = { meaning, since: clock.now() };
  const latest = useRef(handler);
  latest.current = handler;
  const onClick = useRef((e: Event, ...args: A) => {
    if (clock.of(e) < mark.current!.since + SETTLE_MS) return;
    latest.current(...args);
  }).current;
  return { onClick, readyAt: Math.ceil(mark.current.since + SETTLE_MS) };
}
