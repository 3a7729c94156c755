export type Site = 'youtube' | 'vimeo' | 'rutube' | 'vk';

export const SITE_NAMES = 'YouTube, Vimeo, Rutube, VK';

const YT_SHORT = new Set(['youtu.be', 'www.youtu.be']);
const YT_HOSTS = new Set([
  'youtube.com',
  'www.youtube.com',
  'm.youtube.com',
  'music.youtube.com',
  'youtube-nocookie.com',
  'www.youtube-nocookie.com',
]);
const VIMEO_HOSTS = new Set(['vimeo.com', 'www.vimeo.com', 'player.vimeo.com']);
const RUTUBE_HOSTS = new Set(['rutube.ru', 'www.rutube.ru']);
const VK_HOSTS = new Set(['vk.com', 'm.vk.com', 'www.vk.com', 'vkvideo.ru', 'www.vkvideo.ru']);

export function detectSite(text: string): Site | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  const host = url.hostname.toLowerCase();
  const path = url.pathname;

  if (YT_SHORT.has(host)) return path.split('/').some((s) => s !== '') ? 'youtube' : null;
  if (YT_HOSTS.has(host)) {
    if (path === '/watch') return url.searchParams.has('v') ? 'youtube' : null;
    return /^\/(?:shorts|embed|live)\/[\w-]+/i.test(path) ? 'youtube' : null;
  }
  if (VIMEO_HOSTS.has(host)) return /\/\d+(?:$|\/)/.test(path) ? 'vimeo' : null;
  if (RUTUBE_HOSTS.has(host)) return /^\/(?:video|play\/embed|shorts|tracks)\/[^/]+/i.test(path) ? 'rutube' : null;
  if (VK_HOSTS.has(host)) return /^\/(?:video|clip)/i.test(path) ? 'vk' : null;
  return null;
}

export function isSupportedLink(text: string): boolean {
  return detectSite(text) !== null;
}

/** Supported links of a free text, each once, in order of first appearance. */
export function extractLinks(text: string | null | undefined): string[] {
  if (!text) return [];
  const out: string[] = [];
  const seen = new Set<string>();
  for (const raw of text.split(/\s+/)) {
    const piece = raw
      .trim()
      .replace(/^[<(\[{"']+/, '')
      .replace(/[>)\]},"';.!?]+$/, '');
    if (!piece || seen.has(piece)) continue;
    if (isSupportedLink(piece)) {
      seen.add(piece);
      out.push(piece);
    }
  }
  return out;
}

/**
 * The links of the single link field: the link it holds, or, for a text of several pieces (links
 * pasted one a line arrive joined by spaces), its links when there are two or more. Anything else
 * holds none: a text with spaces is never one link, even where a URL parser would take it as one.
 */
export function fieldLinks(text: string): string[] {
  const t = text.trim();
  if (!/\s/.test(t)) return isSupportedLink(t) ? [t] : [];
  const links = extractLinks(t);
  return links.length > 1 ? links : [];
}

/** A pasted text for the one-line field: its line breaks become spaces, so pasted links stay apart. */
export const oneLine = (text: string) => text.replace(/\s*[\r\n]+\s*/g, ' ').trim();

export function isPlaylistLink(url: string): boolean {
  return /[?&]list=/.test(url);
}
