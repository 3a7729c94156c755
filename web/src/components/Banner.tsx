import type { ComponentChildren } from 'preact';
import { Icon } from '../icons';

export function ErrorBanner({ text, onClose, children }: { text: string; onClose?: () => void; children?: ComponentChildren }) {
  return (
    <div class="error-banner" role="alert">
      <Icon name="alert" size={16} />
      <span class="error-text">{text}</span>
      {children}
      {onClose && (
        <button type="button" class="icon-btn" aria-label="Закрыть" onClick={onClose}>
          <Icon name="close" size={14} />
        </button>
      )}
    </div>
  );
}
