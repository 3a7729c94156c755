import { useEffect, useRef, useState } from 'preact/hooks';
import type { RefObject } from 'preact';
import { extractLinks } from '../links';
import { useHandlers } from './useHandlers';

const takesDrag = (e: DragEvent) => {
  const types = Array.from(e.dataTransfer?.types ?? []);
  return types.includes('text/uri-list') || types.includes('text/plain');
};

/**
 * Links dropped anywhere on the element: one goes to onLink, several to onLinks. While a drag with
 * text is over it, dragOver holds; Escape, the drag's end or hide() take the overlay away.
 */
export function useDropLinks(
  root: RefObject<HTMLElement>,
  onLink: (link: string) => void,
  onLinks: (links: string[]) => void,
) {
  const [dragOver, setDragOver] = useState(false);
  const over = useRef(false);
  const count = useRef(0);
  const show = (v: boolean) => {
    over.current = v;
    setDragOver(v);
  };
  const hide = () => {
    count.current = 0;
    show(false);
  };

  useEffect(() => {
    if (!dragOver) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && hide();
    window.addEventListener('dragend', hide);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('dragend', hide);
      window.removeEventListener('keydown', onKey);
    };
  }, [dragOver]);

  const drag = useHandlers({
    dragenter: (e: DragEvent) => {
      if (!takesDrag(e)) return;
      e.preventDefault();
      count.current += 1;
      if (!over.current) show(true);
    },
    dragover: (e: DragEvent) => {
      if (!takesDrag(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    },
    dragleave: (e: DragEvent) => {
      if (!takesDrag(e)) return;
      e.preventDefault();
      count.current = Math.max(0, count.current - 1);
      if (count.current === 0) show(false);
    },
    drop: (e: DragEvent) => {
      e.preventDefault();
      hide();
      const dt = e.dataTransfer;
      const links = extractLinks(dt?.getData('text/uri-list') || dt?.getData('text/plain') || '');
      if (links.length === 1) onLink(links[0]);
      else if (links.length > 1) onLinks(links);
    },
  });
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    const pairs = Object.entries(drag) as [string, EventListener][];
    pairs.forEach(([n, h]) => el.addEventListener(n, h));
    return () => pairs.forEach(([n, h]) => el.removeEventListener(n, h));
  }, []);

  return { dragOver, hide };
}
