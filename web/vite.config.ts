/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';

// The built page's first frame needs nothing but the document: its style sheet and script are
// asked for only once that frame is up (the backdrop colour comes inline), so none of them holds
// the first paint back. The style sheet comes first, so the page never shows unstyled.
function afterFirstPaint(): Plugin {
  return {
    name: 'kx-after-first-paint',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const js = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/.exec(html);
        const css = /\s*<link rel="stylesheet" crossorigin href="([^"]+)">/.exec(html);
        if (!js || !css) throw new Error('the page entry and style sheet were not found in index.html');
        const loader =
          `<script type="module">` +
          `const go = () => { const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = ${JSON.stringify(css[1])};` +
          ` l.onload = l.onerror = () => { const s = document.createElement('script'); s.type = 'module';` +
          ` s.src = ${JSON.stringify(js[1])}; document.head.append(s); }; document.head.append(l); };` +
          ` const later = () => requestAnimationFrame(() => setTimeout(go, 0));` +
          ` if (document.readyState === 'complete') later(); else addEventListener('load', later, { once: true });` +
          `</script>`;
        return html.replace(js[0], '').replace(css[0], '').replace('</body>', `  ${loader}\n  </body>`);
      },
    },
  };
}

export default defineConfig(({ mode }) => ({
  plugins: mode === 'test' ? [] : [preact(), afterFirstPaint()],
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    sourcemap: false,
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    target: 'es2022',
    // Keep oklch() and color-mix() as written; the web view supports both.
    cssTarget: ['chrome111', 'safari16.4'],
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    setupFiles: ['tests/setup.ts'],
  },
}));
