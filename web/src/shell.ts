// The only module that talks to the native shell. Everything else imports
// these functions, so tests replace this one module with a fake.

type Reply = { ok?: unknown; err?: string };
type Transport = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
type Handler<T> = (payload: T) => void;

declare global {
  interface Window {
    webkit?: { messageHandlers: { kx: { postMessage(text: string): Promise<string> } } };
    __kxEvent?: (name: string, payload: unknown) => void;
  }
}

const listeners = new Map<string, Set<Handler<unknown>>>();

window.__kxEvent = (name, payload) => {
  const set = listeners.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`listener of ${name} failed:`, e);
    }
  }
};

const nativeTransport: Transport = async (cmd, args) => {
  const handler = window.webkit?.messageHandlers?.kx;
  if (!handler) throw 'native bridge unavailable';
  const text = await handler.postMessage(JSON.stringify({ cmd, args }));
  const reply = JSON.parse(text) as Reply;
  if (reply.err !== undefined) throw String(reply.err);
  return reply.ok ?? null;
};

// In a plain browser during development the page talks to a simulated native side.
// WebKit browsers have window.webkit too, so look for our own handler.
const transport: Promise<Transport> =
  import.meta.env.DEV && !window.webkit?.messageHandlers?.kx
    ? import('./devShell').then((m) => m.devTransport)
    : Promise.resolve(nativeTransport);

function errText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Calls a command; a rejection's reason is always the error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const t = await transport;
  try {
    return (await t(cmd, args)) as T;
  } catch (e) {
    throw errText(e);
  }
}

export async function listen<T>(name: string, handler: Handler<T>): Promise<() => void> {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  const h = handler as Handler<unknown>;
  set.add(h);
  return () => {
    set!.delete(h);
  };
}

export async function openUrl(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url });
}

const BLOCKED_INPUT = ['keydown', 'keypress', 'keyup', 'paste', 'drop'];
let nativeDialogs = 0;
let focusBefore: HTMLElement | null = null;

function swallow(e: Event): void {
  e.preventDefault();
  e.stopImmediatePropagation();
}

/** A native dialog belongs to the window: until it answers, the page takes no click, key or drop,
 *  and afterwards the focus goes back where it was. */
async function nativeDialog<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  if (nativeDialogs++ === 0) {
    focusBefore = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    document.body.inert = true;
    for (const type of BLOCKED_INPUT) window.addEventListener(type, swallow, true);
  }
  try {
    return await invoke<T>(cmd, args);
  } finally {
    if (--nativeDialogs === 0) {
      for (const type of BLOCKED_INPUT) window.removeEventListener(type, swallow, true);
      document.body.inert = false;
      if (focusBefore?.isConnected && !focusBefore.contains(document.activeElement)) focusBefore.focus();
      focusBefore = null;
    }
  }
}

export async function pickFolder(title: string): Promise<string | null> {
  return nativeDialog<string | null>('plugin:dialog|open', { title, directory: true });
}

export async function pickFile(title: string, filterName: string, extensions: string[]): Promise<string | null> {
  return nativeDialog<string | null>('plugin:dialog|open', {
    title,
    directory: false,
    filters: [{ name: filterName, extensions }],
  });
}

/** Native message box; the page never waits for it. */
export function showAlert(message: string): void {
  nativeDialog('plugin:dialog|message', { message }).catch((e) => console.error('alert failed:', e));
}

export async function askYesNo(message: string): Promise<boolean> {
  return (await nativeDialog<boolean>('plugin:dialog|ask', { message })) === true;
}

export async function isNotificationPermitted(): Promise<boolean> {
  return (await invoke<boolean>('plugin:notification|is_permission_granted')) === true;
}

export async function requestNotificationPermission(): Promise<string> {
  return String(await invoke('plugin:notification|request_permission'));
}

export async function sendNotification(title: string, body: string): Promise<void> {
  await invoke('plugin:notification|notify', { title, body });
}

export const windowOps = {
  minimize: () => invoke<void>('plugin:window|minimize'),
  toggleMaximize: () => invoke<void>('plugin:window|toggle_maximize'),
  close: () => invoke<void>('plugin:window|close'),
  startDragging: () => invoke<void>('plugin:window|start_dragging'),
};

/** The clipboard's text, '' when it has none. The shell reads it without keeping the page waiting:
 *  the web view's own reading stops the page until the clipboard's owner answers, which a stopped
 *  program never does and a terminal offering megabytes takes minutes to. */
export async function readClipboard(): Promise<string> {
  return (await invoke<string | null>('plugin:clipboard|read_text')) ?? '';
}
