const CARDS: [string, string, string][] = [
  ['01', 'Вставьте ссылку', 'YouTube, Vimeo, Rutube, VK — перетащите URL в окно'],
  ['02', 'Выберите формат', 'Видео до 4K или аудио MP3/M4A с нужным битрейтом'],
  ['03', 'Скачайте', 'Файл сохранится в выбранную папку, история — внизу'],
];

export function HowToCards() {
  return (
    <div class="howto">
      {CARDS.map(([n, t, d]) => (
        <div class="howto-card glass" key={n}>
          <span class="howto-num mono">{n}</span>
          <div class="howto-title">{t}</div>
          <div class="howto-text">{d}</div>
        </div>
      ))}
    </div>
  );
}
