import { Icon } from '../icons';

export function DropOverlay({ onClose }: { onClose: () => void }) {
  return (
    <div class="drop-overlay" onClick={onClose}>
      <div class="drop-box">
        <Icon name="link" size={48} />
        <div class="drop-title">Отпустите ссылку, чтобы скачать</div>
        <div class="drop-hint">или нажмите Esc / кликните для отмены</div>
      </div>
    </div>
  );
}
