import { describe, expect, it } from 'vitest';
import {
  TEXT,
  freshProgress,
  initialLife,
  isRunning,
  linksWait,
  next,
  userFetching,
  type Effect,
  type LifeEvent,
  type LifeState,
  type QueuePart,
  type ReplyTag,
} from '../src/lifecycle';
import { DEFAULT_SETTINGS, KEYS } from '../src/storage';
import type { DownloadParams, HistoryEntry, QueueItem, ResumableJob } from '../src/types';
import { videoInfo, YT, YT2 } from './fixtures';

const YT3 = 'https://youtu.be/third';
/** The link of a second stored job: the native store holds one job a link and folder. */
const YT_A = 'https://youtu.be/stored-a';
const DIR = '/home/u/Видео';

// ---- a replay harness: steps are events or replies to the oldest pending command ----

type Step =
  | LifeEvent
  | { type: 'fetchOk'; title?: string }
  | { type: 'fetchFail'; error: string }
  | { type: 'dlOk' }
  | { type: 'dlFail'; error: string }
  | { type: 'sizeOk'; size: string | null }
  | { type: 'status'; status: string; jobId?: string; total?: string; file_path?: string; file_count?: number };

interface Run {
  state: LifeState;
  effects: Effect[];
  /** get_video_info links in the order they were asked. */
  fetched: string[];
  /** download_video job ids in the order they were asked. */
  started: string[];
  notes: { title: string; body: string }[];
  /** History entries added, by the job that was current when they were added. */
  entries: Map<string, number>;
  /** Downloads whose "done" reached their card. */
  dones: number;
  /** Invariant breaks seen along the way. */
  broken: string[];
}

let ids = 0;
const link = (l: string): LifeEvent => ({ type: 'submitLink', link: l, id: `q-${++ids}`, now: 1000 });
const batch = (...links: string[]): LifeEvent => ({ type: 'submitBatch', links, ids: links.map(() => `q-${++ids}`), now: 1000 });
const card = (over: Partial<DownloadParams> = {}): LifeEvent => ({
  type: 'downloadFromCard',
  jobId: `card-${++ids}`,
  params: {
    formatId: 'f',
    outputDir: DIR,
    isAudioOnly: false,
    downloadPlaylist: false,
    subtitlesLangs: '',
    channel: 'Канал',
    formatLabel: 'MP4 · HD',
    fileSizeLabel: '≈ 10 МБ',
    title: '',
    ...over,
  },
});
const stored = (id: string, url = YT3): ResumableJob => ({
  id,
  url,
  format_id: 'f',
  output_dir: DIR,
  is_audio_only: false,
  download_playlist: false,
  subtitles_langs: '',
  title: `Сохранённое ${id}`,
  created_at: 1,
});
const queueOf = (...urls: string[]): QueueItem[] => urls.map((url, i) => ({ id: `s${i + 1}`, url, addedAt: i }));
/** Stored links the user has not started yet. */
const waiting = (...urls: string[]): QueuePart => ({ items: queueOf(...urls), armed: false, run: null, fetchSeq: null });

function fresh(over: Partial<LifeState> = {}): LifeState {
  return {
    ...initialLife({
      settings: { ...DEFAULT_SETTINGS, defaultDir: DIR },
      currentDir: DIR,
      cookiesBrowser: '',
      cookiesFile: '',
      queue: { items: [], armed: true },
      history: [],
    }),
    deps: { yt_dlp: true, ffmpeg: true, yt_dlp_path: 'y', ffmpeg_path: 'f' },
    ...over,
  };
}

function replay(steps: Step[], start: LifeState = fresh()): Run {
  const run: Run = { state: start, effects: [], fetched: [], started: [], notes: [], entries: new Map(), dones: 0, broken: [] };
  const pending: { tag: ReplyTag; cmd: string }[] = [];
  let runningJob: string | null = null;
  const removed = new Set<string>();
  const take = (cmd: string) => {
    const i = pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no pending ${cmd}`);
    return pending.splice(i, 1)[0].tag;
  };
  for (const step of steps) {
    let event: LifeEvent;
    switch (step.type) {
      case 'fetchOk':
        event = { ...(take('get_video_info') as { type: 'fetchReply'; seq: number }), result: { ok: true, value: videoInfo({ title: step.title ?? 'Видео' }) } };
        break;
      case 'fetchFail':
        event = { ...(take('get_video_info') as { type: 'fetchReply'; seq: number }), result: { ok: false, error: step.error } };
        break;
      case 'dlOk': {
        const tag = take('download_video') as Extract<ReplyTag, { type: 'downloadReply' }>;
        event = { ...tag, result: { ok: true, value: tag.jobId } };
        break;
      }
      case 'dlFail':
        event = { ...(take('download_video') as Extract<ReplyTag, { type: 'downloadReply' }>), result: { ok: false, error: step.error } };
        break;
      case 'sizeOk':
        event = { ...(take('get_file_size_label') as { type: 'sizeReply'; jobId: string }), result: { ok: true, value: step.size } };
        break;
      case 'status': {
        const { type: _, jobId, ...fields } = step;
        event = {
          type: 'progress',
          now: 5000,
          payload: { ...freshProgress(), job_id: jobId ?? runningJob ?? undefined, percent: 50, ...fields },
        };
        break;
      }
      default:
        event = step;
    }
    const before = run.state;
    if (event.type === 'queueRemove' || event.type === 'queueClear')
      before.queue.items.forEach((q) => (event.type === 'queueClear' || q.id === event.id) && removed.add(q.url));
    const out = next(before, event);
    for (const fx of out.effects) {
      run.effects.push(fx);
      if (fx.type === 'invoke' && fx.reply) pending.push({ tag: fx.reply, cmd: fx.cmd });
      if (fx.type === 'notify') run.notes.push({ title: fx.title, body: fx.body });
      if (fx.type === 'invoke' && fx.cmd === 'get_video_info') {
        run.fetched.push(String(fx.args.url));
        // Only the user's own fetch may be replaced by a newer one; the native side then ends it and
        // its late reply is stale.
        const ended = event.type === 'fetchReply' && event.seq === before.fetch.seq;
        if (before.fetch.loading && !userFetching(before) && !ended) run.broken.push(`a fetch (${fx.args.url}) over the queue's`);
        for (let i = pending.length - 1; i >= 0; i--) if (pending[i].cmd === 'get_video_info' && pending[i].tag !== fx.reply) pending.splice(i, 1);
      }
      if (fx.type === 'invoke' && fx.cmd === 'download_video') {
        run.started.push(String(fx.args.jobId));
        // The queue's own fetch ends in the step that starts its download, so look at the state after it.
        if (isRunning(before) || out.state.fetch.loading || pending.some((p) => p.cmd === 'download_video' && p.tag !== fx.reply))
          run.broken.push(`download_video ${fx.args.jobId} while a download or a fetch runs`);
        runningJob = String(fx.args.jobId);
      }
    }
    // A reply of the newest fetch is always applied: nothing ever makes it stale.
    if (event.type === 'fetchReply' && event.seq !== before.fetch.seq) run.broken.push(`fetch reply ${event.seq} dropped as stale`);
    // The running job's events always reach its card.
    if (event.type === 'progress' && event.payload.job_id === runningJob && out.state.download.progress.status !== event.payload.status)
      run.broken.push(`event ${event.payload.status} of ${runningJob} did not reach the card`);
    if (event.type === 'progress' && event.payload.status === 'done' && !before.download.completionHandled && out.state.download.completionHandled)
      run.dones++;
    const added = out.state.history.length - before.history.length;
    if (added > 0 && event.type !== 'historyRemove') {
      const job = before.download.jobId ?? '?';
      run.entries.set(job, (run.entries.get(job) ?? 0) + added);
    }
    run.state = out.state;
  }
  // Every link the user gave is fetched (its reply then shown or told, checked above), still queued, or
  // taken out of the queue by the user.
  for (const step of steps) {
    const given = step.type === 'submitLink' ? [step.link] : step.type === 'submitBatch' ? step.links : [];
    for (const l of given)
      if (!run.fetched.includes(l) && !run.state.queue.items.some((q) => q.url === l) && !removed.has(l))
        run.broken.push(`link ${l} dropped`);
  }
  // Every download that reached "done" wrote exactly one history entry.
  const total = [...run.entries.values()].reduce((x, y) => x + y, 0);
  if (!pending.some((p) => p.cmd === 'get_file_size_label') && total !== run.dones)
    run.broken.push(`${run.dones} finished downloads wrote ${total} history entries`);
  for (const [job, n] of run.entries) if (n !== 1) run.broken.push(`job ${job} wrote ${n} history entries`);
  return run;
}

// ---- the table: one row a case ----

interface Row {
  name: string;
  start?: Partial<LifeState>;
  steps: Step[];
  expect: (r: Run) => void;
}

const done = (over: Partial<Extract<Step, { type: 'status' }>> = {}): Step => ({ type: 'status', status: 'done', total: '10.0 MiB', ...over });
const finished: Step[] = [link(YT), { type: 'fetchOk' }, card(), { type: 'dlOk' }, done()];

const rows: Row[] = [
  {
    name: 'a batch after a finished download shows its first link and queues the rest',
    steps: [...finished, batch(YT2, YT3), { type: 'fetchOk', title: 'Второе' }],
    expect: (r) => {
      expect(r.state.view).toBe('info');
      expect(r.state.currentUrl).toBe(YT2);
      expect(r.state.queue.items.map((q) => q.url)).toEqual([YT3]);
      expect(r.started).toHaveLength(1);
    },
  },
  {
    name: 'the queued rest of that batch starts when the first link has been downloaded',
    steps: [...finished, batch(YT2, YT3), { type: 'fetchOk' }, card(), { type: 'dlOk' }, done(), { type: 'fetchOk', title: 'Третье' }],
    expect: (r) => {
      expect(r.fetched).toEqual([YT, YT2, YT3]);
      expect(r.started).toHaveLength(3);
      expect(r.state.currentUrl).toBe(YT3);
    },
  },
  {
    name: 'one link after a finished download with an empty queue is fetched and shown',
    steps: [...finished, link(YT2), { type: 'fetchOk' }],
    expect: (r) => {
      expect(r.state.view).toBe('info');
      expect(r.state.currentUrl).toBe(YT2);
      expect(r.state.queue.items).toEqual([]);
    },
  },
  {
    name: '«Запустить» during the user’s own fetch arms the queue and leaves the fetch to show its card',
    start: { queue: waiting(YT2) },
    steps: [link(YT), { type: 'queueStart' }, { type: 'fetchOk', title: 'Своё' }],
    expect: (r) => {
      expect(r.state.view).toBe('info');
      expect(r.state.currentUrl).toBe(YT);
      expect(r.state.queue.armed).toBe(true);
      expect(r.fetched).toEqual([YT]);
    },
  },
  {
    name: '…and the armed queue runs once the user’s download ends',
    start: { queue: waiting(YT2) },
    steps: [link(YT), { type: 'queueStart' }, { type: 'fetchOk' }, card(), { type: 'dlOk' }, done(), { type: 'fetchOk' }],
    expect: (r) => {
      expect(r.started).toEqual([expect.stringMatching(/^card-/), 's1']);
      expect(r.state.currentUrl).toBe(YT2);
    },
  },
  {
    name: '«Запустить» with nothing running starts the first stored link',
    start: { queue: waiting(YT, YT2) },
    steps: [{ type: 'queueStart' }, { type: 'fetchOk' }, { type: 'dlOk' }],
    expect: (r) => {
      expect(r.started).toEqual(['s1']);
      expect(r.state.queue.items.map((q) => q.id)).toEqual(['s2']);
    },
  },
  {
    name: 'the banner’s «Продолжить» while a download runs is refused; the stored job stays',
    start: { resumableJobs: [stored('old')] },
    steps: [link(YT), { type: 'fetchOk' }, card(), { type: 'dlOk' }, { type: 'resumeStored', job: stored('old') }],
    expect: (r) => {
      expect(r.started).toHaveLength(1);
      expect(r.state.errorText).toBe(TEXT.busyDownload);
      expect(r.state.resumableJobs.map((j) => j.id)).toEqual(['old']);
      expect(r.state.download.jobId).toBe(r.started[0]);
    },
  },
  {
    name: '…the running job’s events still reach its card, and its end writes history and notifies',
    start: { resumableJobs: [stored('old')] },
    steps: [
      link(YT),
      { type: 'fetchOk', title: 'Идёт' },
      card(),
      { type: 'dlOk' },
      { type: 'resumeStored', job: stored('old') },
      { type: 'status', status: 'downloading' },
      { type: 'status', status: 'paused' },
      { type: 'resume', jobId: 'unused' },
      { type: 'dlOk' },
      done(),
    ],
    expect: (r) => {
      expect(r.state.download.progress.status).toBe('done');
      expect(r.state.history.map((h) => h.title)).toEqual(['Идёт']);
      expect(r.notes).toEqual([{ title: 'Скачивание завершено', body: 'Идёт' }]);
      expect(r.started[1]).toBe(r.started[0]);
    },
  },
  {
    name: 'the banner’s «Продолжить» while a fetch loads is refused; the fetch then shows its card',
    start: { resumableJobs: [stored('old')] },
    steps: [link(YT), { type: 'resumeStored', job: stored('old') }, { type: 'fetchOk', title: 'Своё' }, link(YT2)],
    expect: (r) => {
      expect(r.started).toEqual([]);
      expect(r.state.view).toBe('info');
      expect(r.state.resumableJobs).toHaveLength(1);
      // Nothing runs, so a later link is fetched, not lost behind a hidden download.
      expect(r.fetched).toEqual([YT, YT2]);
    },
  },
  {
    name: 'the banner’s «Продолжить» with nothing running resumes under the stored id',
    start: { resumableJobs: [stored('a', YT_A), stored('b')] },
    steps: [{ type: 'resumeStored', job: stored('b') }, { type: 'dlOk' }, done()],
    expect: (r) => {
      expect(r.started).toEqual(['b']);
      expect(r.state.resumableJobs.map((j) => j.id)).toEqual(['a']);
      expect(r.state.history[0]).toMatchObject({ title: 'Сохранённое b', videoUrl: YT3, timestamp: 5000 });
    },
  },
  {
    name: 'a refused stored job returns to the top of the banner',
    start: { resumableJobs: [stored('a', YT_A), stored('b')] },
    steps: [{ type: 'resumeStored', job: stored('b') }, { type: 'dlFail', error: 'Папка недоступна' }],
    expect: (r) => {
      expect(r.state.resumableJobs.map((j) => j.id)).toEqual(['b', 'a']);
      expect(r.state.download.progress.status).toBe('error: Папка недоступна');
      expect(r.notes).toEqual([{ title: 'Ошибка скачивания', body: 'Сохранённое b · Папка недоступна' }]);
    },
  },
  {
    name: 'a download of a stored job’s link and folder from the card takes the job off the banner',
    start: { resumableJobs: [stored('old', YT), stored('other')] },
    steps: [link(YT), { type: 'fetchOk' }, card(), { type: 'dlOk' }],
    expect: (r) => {
      expect(r.state.resumableJobs.map((j) => j.id)).toEqual(['other']);
    },
  },
  {
    name: '…from the queue too',
    start: { resumableJobs: [stored('old', YT)], queue: waiting(YT) },
    steps: [{ type: 'queueStart' }, { type: 'fetchOk' }, { type: 'dlOk' }],
    expect: (r) => {
      expect(r.started).toEqual(['s1']);
      expect(r.state.resumableJobs).toEqual([]);
    },
  },
  {
    name: '…but not when the download is refused, nor for the same link in another folder',
    start: { resumableJobs: [stored('old', YT)] },
    steps: [link(YT), { type: 'fetchOk' }, card(), { type: 'dlFail', error: 'Папка недоступна' }, card({ outputDir: '/media/usb' }), { type: 'dlOk' }],
    expect: (r) => {
      expect(r.started).toHaveLength(2);
      expect(r.state.resumableJobs.map((j) => j.id)).toEqual(['old']);
    },
  },
  {
    name: 'a link given during a download is queued and starts after it',
    steps: [link(YT), { type: 'fetchOk' }, card(), { type: 'dlOk' }, link(YT2), done(), { type: 'fetchOk' }, { type: 'dlOk' }],
    expect: (r) => {
      expect(r.fetched).toEqual([YT, YT2]);
      expect(r.started).toHaveLength(2);
      expect(r.notes[0].title).toBe('Элемент очереди завершён');
    },
  },
  {
    name: 'the user’s newer link while their own fetch loads replaces it',
    steps: [link(YT), link(YT2), { type: 'fetchOk', title: 'Второе' }],
    expect: (r) => {
      expect(r.fetched).toEqual([YT, YT2]);
      expect(r.state.queue.items).toEqual([]);
      expect(r.state.currentUrl).toBe(YT2);
      expect(r.state.view).toBe('info');
    },
  },
  {
    name: 'the same link given twice while its fetch loads (a double-click on «Найти») is fetched once and shown',
    steps: [link(YT), link(YT), { type: 'fetchOk', title: 'Одно' }],
    expect: (r) => {
      expect(r.fetched).toEqual([YT]);
      expect(r.state.view).toBe('info');
      expect(r.state.info?.title).toBe('Одно');
      expect(r.state.queue.items).toEqual([]);
    },
  },
  {
    name: '…but once that fetch has shown its card, the same link is fetched again',
    steps: [link(YT), { type: 'fetchOk' }, link(YT), { type: 'fetchOk', title: 'Снова' }],
    expect: (r) => {
      expect(r.fetched).toEqual([YT, YT]);
      expect(r.state.info?.title).toBe('Снова');
    },
  },
  {
    name: 'a batch while the user’s own fetch loads replaces it with its first link and queues the rest',
    steps: [link(YT), batch(YT2, YT3), { type: 'fetchOk' }],
    expect: (r) => {
      expect(r.fetched).toEqual([YT, YT2]);
      expect(r.state.queue.items.map((q) => q.url)).toEqual([YT3]);
      expect(r.state.currentUrl).toBe(YT2);
    },
  },
  {
    name: 'a link given while the queue fetches its item is queued; the field and button stay the user’s',
    start: { queue: waiting(YT) },
    steps: [{ type: 'queueStart' }, link(YT2)],
    expect: (r) => {
      expect(r.fetched).toEqual([YT]);
      expect(r.state.queue.items.map((q) => q.url)).toEqual([YT, YT2]);
      expect(userFetching(r.state)).toBe(false);
      expect(linksWait(r.state)).toBe(true);
    },
  },
  {
    name: '…and that link runs after the item the queue was starting',
    start: { queue: waiting(YT) },
    steps: [{ type: 'queueStart' }, link(YT2), { type: 'fetchOk' }, { type: 'dlOk' }, done(), { type: 'fetchOk' }, { type: 'dlOk' }],
    expect: (r) => {
      expect(r.fetched).toEqual([YT, YT2]);
      expect(r.started).toEqual(['s1', expect.any(String)]);
      expect(r.state.currentUrl).toBe(YT2);
    },
  },
  {
    name: 'removing the item whose fetch runs cancels that fetch and the queue goes on with the next',
    start: { queue: waiting(YT, YT2) },
    steps: [{ type: 'queueStart' }, { type: 'queueRemove', id: 's1' }, { type: 'fetchFail', error: 'Запрос отменён' }, { type: 'fetchOk' }],
    expect: (r) => {
      expect(r.effects.some((e) => e.type === 'invoke' && e.cmd === 'cancel_fetch_info')).toBe(true);
      expect(r.fetched).toEqual([YT, YT2]);
      expect(r.started).toEqual(['s2']);
      expect(r.state.errorText).toBe('');
    },
  },
  {
    name: 'removing the only item whose fetch runs leaves nothing armed and nothing said',
    start: { queue: waiting(YT) },
    steps: [{ type: 'queueStart' }, { type: 'queueClear' }, { type: 'fetchFail', error: 'Запрос отменён' }],
    expect: (r) => {
      expect(r.state.queue.items).toEqual([]);
      expect(r.state.queue.run).toBeNull();
      expect(r.state.fetch.loading).toBe(false);
      expect(r.state.errorText).toBe('');
    },
  },
  {
    name: 'the queue’s error goes once «Запустить» runs the queue again',
    start: { queue: waiting(YT, YT2) },
    steps: [{ type: 'queueStart' }, { type: 'fetchFail', error: 'HTTP Error 404' }, { type: 'queueStart' }, { type: 'fetchOk' }, { type: 'dlOk' }, done(), { type: 'fetchOk' }, { type: 'dlOk' }, done()],
    expect: (r) => {
      expect(r.started).toEqual(['s1', 's2']);
      expect(r.state.queue.items).toEqual([]);
      expect(r.state.errorText).toBe('');
    },
  },
  {
    name: 'a refused «Продолжить» stops being said once that job is resumed',
    start: { resumableJobs: [stored('old')] },
    steps: [link(YT), { type: 'fetchOk' }, card(), { type: 'dlOk' }, { type: 'resumeStored', job: stored('old') }, done(), { type: 'resumeStored', job: stored('old') }, { type: 'dlOk' }],
    expect: (r) => {
      expect(r.started[1]).toBe('old');
      expect(r.state.errorText).toBe('');
    },
  },
  {
    name: 'a second «Продолжить» of a job already taken from the banner does nothing',
    start: { resumableJobs: [stored('a', YT_A), stored('b')] },
    steps: [{ type: 'resumeStored', job: stored('a', YT_A) }, { type: 'resumeStored', job: stored('a', YT_A) }, { type: 'dlOk' }],
    expect: (r) => {
      expect(r.started).toEqual(['a']);
      expect(r.state.errorText).toBe('');
      expect(r.state.resumableJobs.map((j) => j.id)).toEqual(['b']);
    },
  },
  {
    name: 'with the card hidden during a download, a new link waits and the end is still recorded',
    steps: [link(YT), { type: 'fetchOk', title: 'Скрытое' }, card(), { type: 'dlOk' }, { type: 'dismissCard' }, link(YT2), done(), { type: 'fetchOk' }],
    expect: (r) => {
      expect(r.fetched).toEqual([YT, YT2]);
      expect(r.state.history.map((h) => h.title)).toEqual(['Скрытое']);
      expect(r.started).toHaveLength(2);
    },
  },
  {
    name: 'the card’s «Скачать» while another link is being fetched is refused with a message',
    steps: [link(YT), { type: 'fetchOk', title: 'Первое' }, link(YT2), card()],
    expect: (r) => {
      // The card of the first link stays on screen while the second loads; a start must wait for the fetch.
      expect(r.state.view).toBe('info');
      expect(r.state.errorText).toBe(TEXT.busyFetch);
      expect(r.started).toEqual([]);
    },
  },
  {
    name: '…and once that fetch is shown its card starts normally',
    steps: [link(YT), { type: 'fetchOk' }, link(YT2), card(), { type: 'fetchOk', title: 'Второе' }, card(), { type: 'dlOk' }],
    expect: (r) => {
      expect(r.started).toHaveLength(1);
      expect(r.state.currentUrl).toBe(YT2);
      expect(r.state.download.title).toBe('Второе');
    },
  },
  {
    name: 'events of another job never reach the card',
    steps: [link(YT), { type: 'fetchOk' }, card(), { type: 'dlOk' }, { type: 'status', status: 'error: чужое', jobId: 'other' }],
    expect: (r) => {
      expect(r.state.download.progress.status).toBe('downloading');
      expect(r.notes).toEqual([]);
    },
  },
  {
    name: 'a "done" without a size waits for the file size, then writes one entry',
    steps: [link(YT), { type: 'fetchOk' }, card({ fileSizeLabel: '—' }), { type: 'dlOk' }, done({ total: '', file_path: '/v/a.mp4' }), done({ total: '' }), { type: 'sizeOk', size: '12.0 MiB' }],
    expect: (r) => {
      expect(r.state.history).toHaveLength(1);
      expect(r.state.history[0]).toMatchObject({ filePath: '/v/a.mp4', fileSize: '12.0 MiB', fileCount: 1 });
      expect(r.notes).toHaveLength(1);
    },
  },
  {
    name: 'a WebM or MKV file is recorded as what it is, not as the MP4 that was asked for',
    steps: [
      link(YT), { type: 'fetchOk' }, card({ formatLabel: 'MP4 · SD (480p)' }), { type: 'dlOk' }, done({ file_path: '/v/clip.webm' }),
      link(YT2), { type: 'fetchOk' }, card({ formatLabel: 'MP4' }), { type: 'dlOk' }, done({ file_path: '/v/Фильм.MKV' }),
      link(YT3), { type: 'fetchOk' }, card({ formatLabel: 'MP4 · HD' }), { type: 'dlOk' }, done({ file_path: '/v/a.mp4' }),
    ],
    expect: (r) => {
      expect(r.state.history.map((h) => [h.format, h.formatLabel])).toEqual([
        ['mp4', 'MP4 · HD'],
        ['mkv', 'MKV'],
        ['webm', 'WEBM · SD (480p)'],
      ]);
    },
  },
  {
    name: 'a playlist of three files writes one entry without a file path and no size look-up',
    steps: [link(YT), { type: 'fetchOk', title: 'Плейлист X' }, card({ fileSizeLabel: '' }), { type: 'dlOk' }, done({ total: '', file_count: 3 })],
    expect: (r) => {
      expect(r.state.history[0]).toMatchObject({ fileCount: 3 });
      expect(r.state.history[0].filePath).toBeUndefined();
      expect(r.effects.some((e) => e.type === 'invoke' && e.cmd === 'get_file_size_label')).toBe(false);
      expect(r.notes[0].body).toBe('Плейлист X · 3 файлов');
    },
  },
  {
    name: 'a queue item refused by download_video stays first and disarms the queue',
    start: { queue: waiting(YT, YT2) },
    steps: [{ type: 'queueStart' }, { type: 'fetchOk' }, { type: 'dlFail', error: 'Нет места' }],
    expect: (r) => {
      expect(r.state.queue.items.map((q) => q.id)).toEqual(['s1', 's2']);
      expect(r.state.queue.armed).toBe(false);
      expect(r.notes[0].title).toBe('Ошибка элемента очереди');
    },
  },
  {
    name: 'a queue item whose fetch fails shows the queue error and disarms',
    start: { queue: waiting(YT) },
    steps: [{ type: 'queueStart' }, { type: 'fetchFail', error: 'Видео удалено' }],
    expect: (r) => {
      expect(r.state.errorText).toBe('Очередь: Видео удалено');
      expect(r.state.queue.armed).toBe(false);
      expect(r.state.queue.items).toHaveLength(1);
    },
  },
  {
    name: 'a queue item whose "done" overtakes the download_video reply still lets the next one start',
    start: { queue: waiting(YT, YT2) },
    steps: [{ type: 'queueStart' }, { type: 'fetchOk' }, done({ jobId: 's1' }), { type: 'dlOk' }, { type: 'fetchOk' }],
    expect: (r) => {
      expect(r.started).toEqual(['s1', 's2']);
      expect(r.notes[0]).toEqual({ title: 'Элемент очереди завершён', body: 'Видео · осталось 1' });
    },
  },
  {
    name: 'the queue stops with the ffmpeg message when ffmpeg is missing',
    start: { queue: waiting(YT), deps: { yt_dlp: true, ffmpeg: false, yt_dlp_path: 'y', ffmpeg_path: null } },
    steps: [{ type: 'queueStart' }],
    expect: (r) => {
      expect(r.state.errorText).toBe(TEXT.queueNoFfmpeg('ffmpeg'));
      expect(r.fetched).toEqual([]);
      expect(r.state.queue.armed).toBe(false);
    },
  },
  {
    name: 'pause then cancel clears the stored job and reports the cancel once',
    steps: [link(YT), { type: 'fetchOk', title: 'П' }, card(), { type: 'dlOk' }, { type: 'status', status: 'paused' }, { type: 'cancel' }, { type: 'cancel' }],
    expect: (r) => {
      const clears = r.effects.filter((e) => e.type === 'invoke' && e.cmd === 'clear_resumable');
      expect(clears).toHaveLength(1);
      expect(r.effects.some((e) => e.type === 'invoke' && e.cmd === 'cancel_download')).toBe(false);
      expect(r.state.download.progress.status).toBe('cancelled');
      expect(r.notes).toEqual([{ title: 'Скачивание отменено', body: 'П' }]);
    },
  },
  {
    name: 'goHome during a fetch keeps it loading, so no download starts beside it',
    start: { resumableJobs: [stored('old')] },
    steps: [link(YT), { type: 'goHome' }, { type: 'resumeStored', job: stored('old') }, { type: 'fetchOk' }],
    expect: (r) => {
      expect(r.started).toEqual([]);
      expect(r.state.view).toBe('info');
    },
  },
  {
    name: 'a fetch the user cancels shows nothing',
    steps: [link(YT), { type: 'cancelFetch' }, { type: 'fetchFail', error: 'Запрос отменён' }],
    expect: (r) => {
      expect(r.state.errorText).toBe('');
      expect(r.state.fetch.loading).toBe(false);
      expect(r.effects.some((e) => e.type === 'invoke' && e.cmd === 'cancel_fetch_info')).toBe(true);
    },
  },
  {
    name: 'the queue and history stores follow their lists',
    steps: [
      ...finished,
      link(YT2),
      { type: 'fetchOk' },
      card(),
      { type: 'dlOk' },
      { type: 'submitLink', link: YT3, id: 'q-waiting', now: 1000 },
      { type: 'queueRemove', id: 'q-waiting' },
    ],
    expect: (r) => {
      const writes = r.effects.filter((e): e is Extract<Effect, { type: 'store' }> => e.type === 'store');
      expect(writes.filter((w) => w.key === KEYS.history)).toHaveLength(1);
      const queueWrites = writes.filter((w) => w.key === KEYS.queue).map((w) => w.value);
      expect(queueWrites).toEqual([JSON.stringify([{ id: 'q-waiting', url: YT3, addedAt: 1000 }]), null]);
      expect(writes.filter((w) => w.key === KEYS.lastDir).map((w) => w.value)).toEqual([DIR, DIR]);
    },
  },
];

describe('page lifecycle', () => {
  it.each(rows.map((r) => [r.name, r] as const))('%s', (_name, row) => {
    const r = replay(row.steps, fresh(row.start));
    expect(r.broken).toEqual([]);
    row.expect(r);
  });

  it('a repeated "done" or a late error after the end adds nothing', () => {
    const r = replay([...finished, done(), { type: 'status', status: 'error: поздно' }]);
    expect(r.state.history).toHaveLength(1);
    expect(r.notes).toHaveLength(1);
  });

  it('an end reported before this page started any download records nothing', () => {
    const r = replay([{ type: 'status', status: 'done', jobId: 'left-over' }]);
    expect(r.state.history).toEqual([]);
    expect(r.notes).toEqual([]);
    expect(r.state.turn).toBe('user');
  });

  it('history sizes found later are applied only to the list they were asked for', () => {
    const entry: HistoryEntry = { title: 'A', format: 'mp4', outputDir: DIR, filePath: '/a', timestamp: 1, fileCount: 1 };
    const s = fresh({ history: [entry] });
    const stale = next(s, { type: 'historySizes', basis: [entry], sizes: ['1 MiB'] });
    expect(stale.state).toBe(s);
    const applied = next(s, { type: 'historySizes', basis: s.history, sizes: ['1.0 MiB'] });
    expect(applied.state.history[0].fileSize).toBe('1.0 MiB');
    expect(applied.effects).toEqual([{ type: 'store', key: KEYS.history, value: JSON.stringify(applied.state.history) }]);
  });
});
