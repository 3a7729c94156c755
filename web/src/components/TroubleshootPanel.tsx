import { useState } from 'preact/hooks';
import { openUrl } from '../shell';
import { MAKER_SITE_URL, siteDomain } from '../config';

export function TroubleshootPanel() {
  const [open, setOpen] = useState(false);
  const openSite = () => {
    openUrl(MAKER_SITE_URL).catch((e) => console.error('Open URL failed:', e));
  };
  return (
    <div class="troubleshoot mono">
      <button type="button" class="troubleshoot-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        Что делать, если видео не скачивается
      </button>
      {open && (
        <ol class="troubleshoot-list">
          <li>
            YouTube часто меняет алгоритмы, блокирующие скачивание, поэтому важно периодически обновлять модель yt-dlp. В
            программе предусмотрена фоновая проверка и скачивание обновлений, а также ручное обновление — в правой верхней
            части экрана.
          </li>
          <li>
            Иногда для скачивания видео требуется авторизация. Для этого попробуйте использовать cookies своего браузера
            (выбрать в верхней правой части окна интерфейса).
          </li>
          <li>
            Скачайте свежие обновления программы на сайте{' '}
            <button type="button" class="link-inline" onClick={openSite}>
              {siteDomain(MAKER_SITE_URL)}
            </button>
            .
          </li>
        </ol>
      )}
    </div>
  );
}
