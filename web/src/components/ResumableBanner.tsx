import { Icon } from '../icons';
import type { ResumableJob } from '../types';

interface Props {
  jobs: ResumableJob[];
  onResume: (job: ResumableJob) => void;
  onForget: (job: ResumableJob) => void;
}

export function ResumableBanner({ jobs, onResume, onForget }: Props) {
  return (
    <section class="card resumable">
      <div class="queue-head">
        <Icon name="download" size={14} />
        <span>Незавершённые загрузки прошлой сессии: {jobs.length}</span>
      </div>
      <ul class="queue-list">
        {jobs.map((j) => (
          <li key={j.id} class="queue-row">
            <span class="queue-url ellipsis" title={j.url}>
              {j.title || j.url}
            </span>
            <button type="button" class="btn-primary btn-sm" onClick={() => onResume(j)}>
              <Icon name="play" size={12} /> Продолжить
            </button>
            <button type="button" class="link-btn" onClick={() => onForget(j)}>
              забыть
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
