import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshProgress } from '../src/lifecycle';
import { progressFrames } from '../src/progressFrames';
import type { DownloadProgress } from '../src/types';

const p = (percent: number, status = 'downloading', job_id = 'a'): DownloadProgress => ({ ...freshProgress(job_id), percent, status });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('progress frames', () => {
  it('ten steps a second reach the page twice a second, the newest each time', () => {
    const seen: number[] = [];
    const f = progressFrames((x) => seen.push(x.percent), 500);
    for (let i = 1; i <= 20; i++) {
      f.push(p(i));
      vi.advanceTimersByTime(100);
    }
    expect(seen).toEqual([1, 5, 10, 15, 20]);
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual([1, 5, 10, 15, 20]);
  });

  it.each(['paused', 'merging', 'done', 'cancelled', 'error: x'])('"%s" passes at once, after the step it follows', (status) => {
    const seen: string[] = [];
    const f = progressFrames((x) => seen.push(`${x.percent} ${x.status}`), 500);
    f.push(p(1));
    f.push(p(2));
    f.push(p(3, status));
    expect(seen).toEqual(['1 downloading', '2 downloading', `3 ${status}`]);
    vi.advanceTimersByTime(2000);
    expect(seen).toHaveLength(3);
  });

  it('a step of another job flushes the waiting one, then shows at once', () => {
    const seen: string[] = [];
    const f = progressFrames((x) => seen.push(`${x.job_id}${x.percent}`), 500);
    f.push(p(1, 'downloading', 'a'));
    f.push(p(2, 'downloading', 'a'));
    f.push(p(3, 'downloading', 'b'));
    expect(seen).toEqual(['a1', 'a2', 'b3']);
  });

  it('after a quiet spell the next step shows at once; stop drops what waits', () => {
    const seen: number[] = [];
    const f = progressFrames((x) => seen.push(x.percent), 500);
    f.push(p(1));
    vi.advanceTimersByTime(2000);
    f.push(p(2));
    expect(seen).toEqual([1, 2]);
    f.push(p(3));
    f.stop();
    vi.advanceTimersByTime(2000);
    expect(seen).toEqual([1, 2]);
  });
});
