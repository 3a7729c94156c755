import { Icon } from '../icons';
import type { ResumableJob } from '../types';
import { useSettledClick } from '../hooks/useSettledClick';

interface Props {
  jobs: ResumableJob[];
  onResume: (job: ResumableJob) => void;
  onForget: (job: ResumableJob) => void;
}

export function ResumableBanner({ jobs, onResume, onForget }: Props) {
  // After a change of the list another row may sit under the pointer.
  const rows = jobs.map((j) => j.id).join(' ');
  const settled = useSettledClick(rows);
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
            <button type="button" class="btn-primary btn-sm" {...settled(() => onResume(j))}>
              <Icon name="play" size={12} /> Продолжить
            </button>
            <button type="button" class="link-btn" {...settled(() => onForget(j))}>
              забыть
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
