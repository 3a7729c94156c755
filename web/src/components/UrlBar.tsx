import { useRef, useState } from 'preact/hooks';
import { Icon } from '../icons';
import { extractLinks, fieldLinks, oneLine, SITE_NAMES } from '../links';
import { readClipboard } from '../shell';
import { ErrorBanner } from './Banner';
import { useSettledClick } from '../hooks/useSettledClick';
import { useFocusWhenLost } from '../hooks/useFocusWhenLost';

interface Props {
  onFetch: (url: string) => void;
  onBatch: (urls: string[]) => void;
  isLoading: boolean;
  onCancel: () => void;
  isBusy: boolean;
}

export function UrlBar({ onFetch, onBatch, isLoading, onCancel, isBusy }: Props) {
  const [single, setSingle] = useState('');
  const [batchText, setBatchText] = useState('');
  const [batch, setBatch] = useState(false);
  const [error, setError] = useState('');
  const inputRef = useRef<HTMLInputElement>(null);
  // The window opens with the keyboard in the link field, so Ctrl+V and Enter work at once.
  const wrap = useFocusWhenLost<HTMLDivElement>('input.url-input', 'opened');

  const text = batch ? batchText : single;
  const blank = text.trim() === '';

  const paste = async () => {
    let clip = '';
    try {
      clip = await readClipboard();
    } catch {
      return;
    }
    if (!clip) return;
    if (batch) {
      setBatchText((b) => (b.trim() ? `${b}\n${clip}` : clip));
    } else {
      setSingle(oneLine(clip));
      setError('');
    }
    inputRef.current?.focus();
  };

  const submit = () => {
    if (isLoading) return;
    if (batch) {
      const links = extractLinks(batchText);
      if (links.length === 0) {
        setError(`В тексте не найдено поддерживаемых ссылок. Поддерживаются: ${SITE_NAMES}`);
        return;
      }
      setError('');
      onBatch(links);
      setBatchText('');
      setBatch(false);
      return;
    }
    if (!single.trim()) {
      setError('Вставьте ссылку на видео');
      return;
    }
    const links = fieldLinks(single);
    if (links.length === 0) {
      setError(`Некорректная ссылка. Поддерживаются: ${SITE_NAMES}`);
      return;
    }
    setError('');
    if (links.length === 1) {
      onFetch(links[0]);
      return;
    }
    // Several links pasted into the field go as a batch does: the first now, the rest queued.
    onBatch(links);
    setSingle('');
  };

  let caption = 'Найти';
  let tip: string | undefined;
  if (batch) {
    caption = 'Добавить все';
    tip = 'Добавить все ссылки — первая сразу, остальные в очередь';
  } else if (isBusy) {
    caption = 'В очередь';
    tip = 'Добавить URL в очередь — стартует после текущей загрузки';
  }
  // The main button turns into «Отмена» under the pointer as a fetch starts.
  const main = useSettledClick(isLoading ? 'Отмена' : caption)(() => (isLoading ? onCancel() : submit()));

  return (
    <div class="urlbar-wrap" ref={wrap}>
      <div class="urlbar">
        <div class={batch ? 'url-field batch' : 'url-field'}>
          <Icon name="link" size={18} class="url-icon" />
          {batch ? (
            <textarea
              class="url-input url-textarea"
              placeholder="Несколько ссылок — по одной на строку"
              rows={3}
              spellcheck={false}
              disabled={isLoading}
              value={batchText}
              onInput={(e) => {
                setBatchText((e.currentTarget as HTMLTextAreaElement).value);
                setError('');
              }}
            />
          ) : (
            <input
              ref={inputRef}
              class="url-input"
              type="text"
              placeholder="Вставьте ссылку на видео"
              spellcheck={false}
              autocapitalize="off"
              autocorrect="off"
              autocomplete="off"
              disabled={isLoading}
              value={single}
              onInput={(e) => {
                setSingle((e.currentTarget as HTMLInputElement).value);
                setError('');
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  submit();
                }
              }}
            />
          )}
          {text !== '' ? (
            <button
              type="button"
              class="icon-btn"
              aria-label="Очистить"
              onClick={() => (batch ? setBatchText('') : setSingle(''))}
            >
              <Icon name="close" size={14} />
            </button>
          ) : (
            <button type="button" class="btn-quiet btn-paste" onClick={paste}>
              <Icon name="clipboard" size={14} />
              <span>Вставить</span>
            </button>
          )}
          <button
            type="button"
            class={batch ? 'btn-quiet btn-mode pressed' : 'btn-quiet btn-mode'}
            aria-pressed={batch}
            title={batch ? 'Один URL' : 'Несколько URL'}
            onClick={() => {
              setBatch(!batch);
              setError('');
            }}
          >
            {batch ? '1 URL' : 'Пачка'}
          </button>
        </div>
        {isLoading ? (
          <button
            type="button"
            class="btn-primary btn-main"
            title="Отменить запрос"
            {...main}
          >
            <Icon name="close" size={18} />
            <span>Отмена</span>
          </button>
        ) : (
          <button
            type="button"
            class="btn-primary btn-main"
            disabled={blank}
            title={tip}
            {...main}
          >
            <Icon name={batch || isBusy ? 'download' : 'search'} size={18} />
            <span>{caption}</span>
          </button>
        )}
      </div>
      {error && (
        <div class="urlbar-error">
          <ErrorBanner text={error} onClose={() => setError('')} />
        </div>
      )}
    </div>
  );
}
