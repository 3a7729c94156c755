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
 * A click means what the user saw when they aimed it: a handler guarded here runs only for a click
 * made once the controls had kept their meaning (any value naming what a click does now) for
 * SETTLE_MS since they appeared or last changed. So the second click of a double-click never lands on
 * what the first one made. The guard gives a button's props: its onClick, and data-ready-at (on the
 * clock above) for the window tests to wait on.
 */
export function useSettledClick(meaning: unknown) {
  const mark = useRef<{ meaning: unknown; since: number } | null>(null);
  if (mark.current === null || !Object.is(mark.current.meaning, meaning)) mark.current = { meaning, since: clock.now() };
  const readyAt = Math.ceil(mark.current.since + SETTLE_MS);
  return (handler: () => void) => ({
    onClick: (e: Event) => {
      if (clock.of(e) >= mark.current!.since + SETTLE_MS) handler();
    },
    'data-ready-at': readyAt,
  });
}
