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

export function isPlaylistLink(url: string): boolean {
  return /[?&]list=/.test(url);
}
