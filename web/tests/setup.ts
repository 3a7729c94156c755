import { afterEach, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/preact';
import { clock } from '../src/hooks/useSettledClick';

// Clicks count from the page's clock here: the test DOM's event stamps are on another time.
clock.of = () => clock.now();

// Page tests click at once: here a second passes between any two looks at the guard's clock, so no
// control counts as just changed unless a test sets a clock of its own.
let t = 0;
const settledClock = () => (t += 1000);
beforeEach(() => {
  localStorage.clear();
  clock.now = settledClock;
});
afterEach(() => cleanup());
