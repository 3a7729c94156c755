// Build settings of the page.
export const APP_VERSION = '0.1.0';
export const MAKER_SITE_URL = 'https://korvex.app';

export function siteDomain(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return url;
  }
}
