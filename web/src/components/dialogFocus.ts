import { useEffect, useRef } from 'preact/hooks';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Open dialogs, newest last: only the newest takes Escape and Tab.
const stack: symbol[] = [];

function focusables(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.closest('[inert]'));
}

/** Keyboard of a modal dialog: focus moves in when it opens, Tab and Shift+Tab stay inside,
 *  Escape closes it, and focus goes back to the element that opened it. */
export function useDialogFocus(open: boolean, onClose: () => void) {
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const el = panel.current;
    if (!open || !el) return;
    const id = Symbol('dialog');
    stack.push(id);
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (focusables(el)[0] ?? el).focus();

    const onKey = (e: KeyboardEvent) => {
      if (stack[stack.length - 1] !== id) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        close.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const list = focusables(el);
      if (list.length === 0) {
        e.preventDefault();
        el.focus();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const at = document.activeElement;
      const inside = at instanceof Node && el.contains(at);
      if (e.shiftKey && (!inside || at === first || at === el)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || at === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    // Whatever moved the focus out (a key the handler above did not see as Tab, a click behind the
    // backdrop), it comes back in: to the far end when it left from the first element backwards.
    let lastInside: Element | null = document.activeElement;
    const onFocusIn = (e: FocusEvent) => {
      if (stack[stack.length - 1] !== id) return;
      const target = e.target;
      if (target instanceof Node && el.contains(target)) {
        lastInside = target as Element;
        return;
      }
      const list = focusables(el);
      const back = list.length > 1 && lastInside === list[0];
      (back ? list[list.length - 1] : (list[0] ?? el)).focus();
    };
    // Focus can also fall to nothing (the body): its element was disabled or removed, or it left the
    // document. No element takes it then, so the guard above never runs; the dialog takes it back.
    const keepInside = () => {
      if (stack[stack.length - 1] !== id) return;
      const at = document.activeElement;
      if (at && at !== document.body && !el.contains(at)) return;
      if (at === el || (at instanceof HTMLElement && focusables(el).includes(at))) return;
      el.focus();
    };
    const onFocusOut = (e: FocusEvent) => {
      if (!e.relatedTarget) setTimeout(keepInside, 0);
    };
    const watch = new MutationObserver(keepInside);
    watch.observe(el, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'inert'] });
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn, true);
    el.addEventListener('focusout', onFocusOut);
    return () => {
      watch.disconnect();
      el.removeEventListener('focusout', onFocusOut);
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn, true);
      stack.splice(stack.indexOf(id), 1);
      if (opener && opener.isConnected) opener.focus();
    };
  }, [open]);

  return panel;
}
