import { useEffect } from 'preact/hooks';
import { readClipboard } from '../shell';
import { extractLinks } from '../links';
import { useLiveState } from './liveState';

/**
 * A link found in the clipboard, offered once per clipboard text: read when the hint is switched on,
 * when the shown link changes and whenever the window gets the focus back.
 */
export function useClipboardHint(enabled: boolean, currentUrl: string, getCurrentUrl: () => string) {
  const { s, set, get } = useLiveState(() => ({ link: null as string | null, lastText: '' }));

  useEffect(() => {
    if (!enabled) {
      if (get().link !== null) set({ link: null });
      return;
    }
    let live = true;
    const readNow = async () => {
      let text: string;
      try {
        text = (await readClipboard()).trim();
      } catch {
        return;
      }
      if (!live || !text || text === get().lastText) return;
      const links = extractLinks(text);
      if (links.length === 0 || links[0] === getCurrentUrl()) return;
      set({ lastText: text, link: links[0] });
    };
    void readNow();
    const onFocus = () => void readNow();
    window.addEventListener('focus', onFocus);
    return () => {
      live = false;
      window.removeEventListener('focus', onFocus);
    };
  }, [enabled, currentUrl]);

  const hide = () => set({ link: null });
  /** Takes the offered link away from the hint, for the caller to fetch. */
  const take = (): string | null => {
    const link = get().link;
    set({ link: null });
    return link;
  };
  return { link: s.link, hide, take };
}
