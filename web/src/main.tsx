import { render } from 'preact';
import { App } from './App';
import './styles.css';

// The web fonts come from the network; asked for only after the first frame, they never hold it back
// (the faces fall back to the system's until they arrive).
const FONTS =
  'https://fonts.googleapis.com/css2?family=JetBrains+Mono:wght@400;500&family=Space+Grotesk:wght@400;500;600;700&display=swap';

function start() {
  render(<App />, document.getElementById('root')!);
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = FONTS;
  document.head.appendChild(link);
}

// The first frame shows the backdrop at once; the page is built right after it.
if (document.readyState === 'complete') start();
else window.addEventListener('load', () => requestAnimationFrame(() => setTimeout(start, 0)), { once: true });
