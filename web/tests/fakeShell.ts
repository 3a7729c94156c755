// Stand-in for src/shell.ts: records every call and answers from per-command responders.
type Responder = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

const DEFAULTS: Record<string, Responder> = {
  yt_dlp_version: () => '2025.01.15',
  check_yt_dlp_update: (a) => ({ current: a.sidecarVersion, latest: a.sidecarVersion, has_update: false }),
  check_dependencies: () => ({ yt_dlp: true, ffmpeg: true, yt_dlp_path: 'y', ffmpeg_path: 'f' }),
  list_resumable: () => [],
  check_app_update: () => ({ available: false, current_version: '0.1.0', new_version: null, body: null }),
  cancel_fetch_info: () => null,
  pause_download: () => null,
  cancel_download: () => null,
  clear_resumable: () => null,
  get_file_size_label: () => null,
  get_runtime_config: () => ({ custom_yt_dlp_path: '', custom_ffmpeg_path: '', disable_auto_update: false }),
  set_runtime_config: () => null,
  tail_log: () => [],
  'plugin:notification|is_permission_granted': () => true,
  'plugin:notification|notify': () => null,
  'plugin:dialog|message': () => null,
};

export const native = {
  calls: [] as Call[],
  responders: { ...DEFAULTS } as Record<string, Responder>,
  listeners: new Map<string, Set<(p: unknown) => void>>(),
  clipboard: '',
  reset() {
    this.calls = [];
    this.responders = { ...DEFAULTS };
    this.listeners.clear();
    this.clipboard = '';
  },
  on(cmd: string, r: Responder) {
    this.responders[cmd] = r;
  },
  emit(name: string, payload: unknown) {
    this.listeners.get(name)?.forEach((h) => h(payload));
  },
  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  },
};

export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  native.calls.push({ cmd, args });
  const r = native.responders[cmd];
  if (!r) throw `Command ${cmd} not found`;
  return (await r(args)) as T;
}

export async function listen<T>(name: string, handler: (p: T) => void): Promise<() => void> {
  let set = native.listeners.get(name);
  if (!set) native.listeners.set(name, (set = new Set()));
  const h = handler as (p: unknown) => void;
  set.add(h);
  return () => set!.delete(h);
}

export const openUrl = (url: string) => invoke<void>('plugin:opener|open_url', { url });
export const pickFolder = (title: string) => invoke<string | null>('plugin:dialog|open', { title, directory: true });
export const pickFile = (title: string, name: string, extensions: string[]) =>
  invoke<string | null>('plugin:dialog|open', { title, directory: false, filters: [{ name, extensions }] });
export function showAlert(message: string): void {
  void invoke('plugin:dialog|message', { message }).catch(() => {});
}
export const askYesNo = async (message: string) => (await invoke<boolean>('plugin:dialog|ask', { message })) === true;
export const isNotificationPermitted = async () =>
  (await invoke<boolean>('plugin:notification|is_permission_granted')) === true;
export const requestNotificationPermission = async () => String(await invoke('plugin:notification|request_permission'));
export const sendNotification = (title: string, body: string) =>
  invoke<void>('plugin:notification|notify', { title, body });
export const windowOps = {
  minimize: () => invoke<void>('plugin:window|minimize'),
  toggleMaximize: () => invoke<void>('plugin:window|toggle_maximize'),
  close: () => invoke<void>('plugin:window|close'),
  startDragging: () => invoke<void>('plugin:window|start_dragging'),
};
export async function readClipboard(): Promise<string> {
  return native.clipboard;
}
