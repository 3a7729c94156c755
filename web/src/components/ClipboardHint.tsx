import { Icon } from '../icons';
import { useSettledClick } from '../hooks/useSettledClick';

interface Props {
  link: string;
  onFind: () => void;
  onHide: () => void;
}

export function ClipboardHint({ link, onFind, onHide }: Props) {
  // The hint can appear under the pointer.
  const find = useSettledClick(link);
  return (
    <div class="clip-hint glass">
      <Icon name="link" size={16} />
      <div class="clip-body">
        <div class="clip-title">В буфере ссылка</div>
        <div class="clip-url ellipsis mono" title={link}>
          {link}
        </div>
      </div>
      <button type="button" class="btn-primary btn-sm" {...find(onFind)}>
        <Icon name="search" size={14} /> Найти
      </button>
      <button type="button" class="icon-btn" aria-label="Скрыть" title="Скрыть" onClick={onHide}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}
