import { useEffect, useState } from 'preact/hooks';

export const REST_AFTER_MS = 20_000;

/**
 * The status dot rests while nobody is looking: the window hidden, in the background, or left
 * without input for a while. Every running animation keeps the web view redrawing.
 */
export function useAtRest(): boolean {
  const [atRest, setAtRest] = useState(false);
  useEffect(() => {
    let idle = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const look = () => setAtRest(idle || document.hidden || !document.hasFocus());
    const touched = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        idle = true;
        look();
      }, REST_AFTER_MS);
      if (idle) idle = false;
      look();
    };
    const inputs = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'focus'];
    inputs.forEach((n) => window.addEventListener(n, touched, { passive: true }));
    window.addEventListener('blur', look);
    document.addEventListener('visibilitychange', look);
    touched();
    return () => {
      if (timer) clearTimeout(timer);
      inputs.forEach((n) => window.removeEventListener(n, touched));
      window.removeEventListener('blur', look);
      document.removeEventListener('visibilitychange', look);
    };
  }, []);
  return atRest;
}
