// The page's download lifecycle: fetch, queue and download, each decided in its own part, and who may
// start work decided in turn.ts. next(state, event) gives the next state and the effects to carry out;
// command replies come back as events. No DOM, timers or shell calls here, so every interleaving can
// be replayed in a test.
import { KEYS, historyText, queueText } from '../storage';
import type { Effect, LifeEvent, LifeState } from './state';
import { CANCEL_FETCH } from './state';
import { isStale, startUserFetch, userFetched } from './fetch';
import { arm, dropQueued, enqueue, queueFetched, queueStartReplied, runNext } from './queue';
import * as download from './download';
import { fetchesAlready, holdsCard, linksWait, passTurn, startIfFree } from './turn';

export type { Effect, FetchPart, DownloadPart, LifeEvent, LifeState, QueuePart, ReplyTag, Result, Turn } from './state';
export { TEXT, freshProgress, initialLife } from './state';
export { applyProgress } from './download';
export { isRunning, linksWait, queueWaitsForStart, userFetching } from './turn';

type Step = { state: LifeState; effects: Effect[] };

export function next(state: LifeState, event: LifeEvent): Step {
  const effects: Effect[] = [];
  const reduced = reduce(state, event, effects);
  const turn = passTurn(state, reduced, event, effects);
  const s = runNext(turn === reduced.turn ? reduced : { ...reduced, turn }, effects);
  // The queue and history stores follow every change of their lists.
  if (s.queue.items !== state.queue.items) effects.push({ type: 'store', key: KEYS.queue, value: queueText(s.queue.items) });
  if (s.history !== state.history) effects.push({ type: 'store', key: KEYS.history, value: historyText(s.history) });
  return { state: s, effects };
}

function reduce(s: LifeState, e: LifeEvent, fx: Effect[]): LifeState {
  switch (e.type) {
    case 'submitLink':
      // A newer fetch ends the running one, so only the user's own fetch may give way to their newer link.
      if (linksWait(s)) return enqueue(s, [e.link], [e.id], e.now);
      return fetchesAlready(s, e.link) ? s : startUserFetch(s, e.link, fx);
    case 'submitBatch': {
      if (e.links.length === 0) return s;
      if (linksWait(s)) return enqueue(s, e.links, e.ids, e.now);
      return enqueue(startUserFetch(s, e.links[0], fx), e.links.slice(1), e.ids.slice(1), e.now);
    }
    case 'cancelFetch':
      fx.push(CANCEL_FETCH);
      return s;
    case 'fetchReply':
      if (isStale(s, e.seq)) return s;
      return s.queue.fetchSeq === e.seq ? queueFetched(s, e.result, fx) : userFetched(s, e.result);
    case 'downloadFromCard':
      if (!s.info || !s.currentUrl) return s;
      return startIfFree(s, () => download.downloadFromCard(s, e.params, e.jobId, fx));
    case 'downloadReply':
      return download.downloadReply(queueStartReplied(s, e.jobId, e.result.ok), e, fx);
    case 'progress':
      return download.progress(s, e.payload, e.now, fx);
    case 'sizeReply':
      return download.sizeReply(s, e.jobId, e.result, fx);
    case 'pause':
      fx.push({ type: 'invoke', cmd: 'pause_download', args: {}, onError: { level: 'error', text: 'Pause failed:' } });
      return s;
    case 'resume':
      if (!s.download.resumeParams || !s.currentUrl) {
        fx.push({ type: 'log', level: 'warn', text: 'Resume без сохранённых параметров загрузки — ignore' });
        return s;
      }
      return startIfFree(s, () => download.resume(s, e.jobId, fx));
    case 'cancel':
      return download.cancel(s, fx);
    case 'queueStart':
      // During the user's own fetch or a download the queue is armed and waits for its end.
      return arm(s);
    case 'queueRemove':
      return dropQueued(s, s.queue.items.filter((q) => q.id !== e.id), fx);
    case 'queueClear':
      return s.queue.items.length ? dropQueued(s, [], fx) : s;
    case 'resumableListed':
      return { ...s, resumableJobs: e.jobs };
    case 'resumeStored':
      // A job already taken from the banner (a second click on its button) has nothing left to start.
      if (!s.resumableJobs.some((j) => j.id === e.job.id)) return s;
      return startIfFree(s, () => download.resumeStored(s, e.job, fx));
    case 'forgetStored':
      return download.forgetStored(s, e.job, fx);
    case 'goHome':
      if (holdsCard(s)) return s;
      // A fetch in flight keeps its flag: its reply still comes, and no download may start beside it.
      return { ...s, view: 'input', info: null, currentUrl: '', errorText: '', errorOf: null };
    case 'dismissCard':
      return { ...s, view: 'input' };
    case 'dismissError':
      return { ...s, errorText: '', errorOf: null };
    case 'historyRemove':
      return { ...s, history: s.history.filter((_, k) => k !== e.index) };
    case 'historyClear':
      return { ...s, history: [] };
    case 'historySizes':
      return download.historySizes(s, e.basis, e.sizes);
    case 'env': {
      const dir = e.patch.settings?.defaultDir;
      return { ...s, ...e.patch, ...(dir ? { currentDir: dir } : {}) };
    }
  }
}
