import { useEffect, useRef } from 'preact/hooks';

/** The keyboard focus has nowhere to be: on the page body, or on a control that went away or was disabled. */
function focusLost(from: string | undefined): boolean {
  const a = document.activeElement as (HTMLElement & { disabled?: boolean }) | null;
  return !a || a === document.body || !a.isConnected || a.disabled === true || (!!from && !!a.closest(from));
}

/**
 * A part that appears, or changes what it offers (`key`), takes the keyboard focus when the control
 * that had it went away or was disabled (the link field while it fetches, «Скачать» with its card):
 * the first element inside it that matches `selector` gets it, so the keyboard goes on from there and
 * not from the top of the page. `from` names where else the focus is taken from: the control that
 * asked for this part. The returned ref goes on the part's root.
 */
export function useFocusWhenLost<T extends HTMLElement>(selector: string, key: unknown, from?: string) {
  const root = useRef<T>(null);
  useEffect(() => {
    const target = root.current?.querySelector<HTMLElement>(selector);
    if (target && focusLost(from)) target.focus();
  }, [key]);
  return root;
}
