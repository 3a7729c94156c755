import { render } from 'preact';
import { App } from './App';
import './styles.css';

// The web fonts come from the network. Asked for once the page has loaded, rather than imported by
// the style sheet, they hold back neither its first paint nor its load: a font host that does not
// answer leaves the system's faces in place instead of a blank window.
const FONTS =
  'https://fonts.googleapis.com/css2?family=JetBrains+Mono:wght@400;500&family=Space+Grotesk:wght@400;500;600;700&display=swap';

function loadFonts() {
  const fonts = document.createElement('link');
  fonts.rel = 'stylesheet';
  fonts.href = FONTS;
  document.head.appendChild(fonts);
}

render(<App />, document.getElementById('root')!);
if (document.readyState === 'complete') loadFonts();
else window.addEventListener('load', loadFonts, { once: true });
