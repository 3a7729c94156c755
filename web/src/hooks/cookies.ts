import * as store from '../storage';
import { KEYS } from '../storage';
import { pickFile } from '../shell';
import type { LifeEvent } from '../lifecycle';

/** The cookies source: a browser to read them from, or a cookies.txt file that overrides it. */
export function cookieActions(dispatch: (e: LifeEvent) => void) {
  return {
    changeCookies: (v: string) => {
      dispatch({ type: 'env', patch: { cookiesBrowser: v } });
      store.storeOrRemove(KEYS.cookiesBrowser, v);
    },
    pickCookies: async () => {
      try {
        const p = await pickFile('Выберите cookies.txt', 'Cookies (Netscape)', ['txt']);
        if (p) {
          dispatch({ type: 'env', patch: { cookiesFile: p } });
          store.writeText(KEYS.cookiesFile, p);
        }
      } catch (e) {
        console.error('Cookies file picker error:', e);
      }
    },
    clearCookies: () => {
      dispatch({ type: 'env', patch: { cookiesFile: '' } });
      store.removeKey(KEYS.cookiesFile);
    },
  };
}
