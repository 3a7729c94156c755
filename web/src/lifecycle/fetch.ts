// The metadata fetch: one at a time, the newest one's reply is the one that counts.
import type { VideoInfo } from '../types';
import type { Fx, LifeState, Result } from './state';
import { orNull, withFetch } from './state';

function fetchArgs(s: LifeState, url: string) {
  return {
    url,
    cookiesBrowser: orNull(s.cookiesBrowser),
    cookiesFile: orNull(s.cookiesFile),
    proxy: orNull(s.settings.proxy),
  };
}

/** Asks for a link's metadata as the newest fetch (the native side ends any older one). */
export function askInfo(s: LifeState, link: string, fx: Fx): LifeState {
  const seq = s.fetch.seq + 1;
  fx.push({ type: 'invoke', cmd: 'get_video_info', args: fetchArgs(s, link), reply: { type: 'fetchReply', seq } });
  return withFetch(s, { seq, url: link, loading: true });
}

/** The user's own fetch: its card replaces whatever the page says. */
export function startUserFetch(s: LifeState, link: string, fx: Fx): LifeState {
  return { ...askInfo(s, link, fx), errorText: '', errorOf: null };
}

/** A reply of an older fetch: the newer one has ended it. */
export const isStale = (s: LifeState, seq: number) => seq !== s.fetch.seq;

export const fetchEnded = (s: LifeState): LifeState => withFetch(s, { loading: false });

/** The reply of the user's fetch: its card, or its error (a fetch they cancelled says nothing). */
export function userFetched(s: LifeState, result: Result<VideoInfo>): LifeState {
  const base = fetchEnded(s);
  if (result.ok) return { ...base, info: result.value, currentUrl: s.fetch.url, view: 'info' };
  return /запрос отмен[её]н/i.test(result.error) ? base : { ...base, errorText: result.error, errorOf: null };
}
