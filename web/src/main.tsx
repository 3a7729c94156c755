import { render } from 'preact';
import { App } from './App';
import './styles.css';

// The web fonts come from the network; asked for only after the page is up, they never hold it back
// (the faces fall back to the system's until they arrive).
const FONTS =
  'https://fonts.googleapis.com/css2?family=JetBrains+Mono:wght@400;500&family=Space+Grotesk:wght@400;500;600;700&display=swap';

render(<App />, document.getElementById('root')!);
const fonts = document.createElement('link');
fonts.rel = 'stylesheet';
fonts.href = FONTS;
document.head.appendChild(fonts);
