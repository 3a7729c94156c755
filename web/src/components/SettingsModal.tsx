import { useEffect, useState } from 'preact/hooks';
import { Icon, Spinner } from '../icons';
import type { Codec, DependencyStatus, RuntimeConfig, UiSettings } from '../types';
import { invoke, pickFile, pickFolder, showAlert } from '../shell';
import { FRAGMENT_CHOICES } from '../storage';
import { formatLastChecked, toolName } from '../text';
import { ErrorBanner } from './Banner';
import { useDialogFocus } from './dialogFocus';

interface Props {
  open: boolean;
  settings: UiSettings;
  onClose: () => void;
  onSave: (s: UiSettings) => void;
  onShowLogs: () => void;
  appUpdatePhase?: string;
  appUpdateVersion?: string | null;
  appUpdateLastChecked?: number | null;
  appUpdateError?: string;
  onCheckAppUpdate: () => void;
}

const EMPTY_RUNTIME: RuntimeConfig = { custom_yt_dlp_path: '', custom_ffmpeg_path: '', disable_auto_update: false };
const BUSY_PHASES = ['checking', 'downloading', 'verifying', 'verified', 'installing'];

export function appUpdateStatusText(
  phase: string,
  version: string | null | undefined,
  lastChecked: number | null | undefined,
  error: string | undefined,
): string {
  switch (phase) {
    case 'checking':
      return 'Проверяем новую версию…';
    case 'available':
      return version ? `Доступна версия ${version}` : '';
    case 'downloading':
    case 'verifying':
    case 'verified':
    case 'installing':
      return 'Обновление выполняется…';
    case 'upToDate':
      return 'Установлена актуальная версия';
    case 'error':
      return error || 'Не удалось проверить обновления';
    default:
      return lastChecked ? `Последняя проверка: ${formatLastChecked(lastChecked)}` : 'Обновления ещё не проверялись';
  }
}

type ToolKey = 'custom_yt_dlp_path' | 'custom_ffmpeg_path';

/** The warning under a chosen tool: the tool check (run with the saved settings) passes over a
 *  chosen file that is not there, so a saved choice it did not find is missing. */
export function missingToolText(chosen: string, saved: string, found: string | null | undefined): string {
  const path = chosen.trim();
  if (!path || chosen !== saved || found === undefined || found === path) return '';
  return found ? `Файл не найден — используется ${found}` : 'Файл не найден';
}

export function openLogsFolder(): void {
  invoke('open_logs_folder').catch((e) => {
    console.error('Open logs failed:', e);
    showAlert(`Не удалось открыть папку логов: ${e}`);
  });
}

export function SettingsModal(p: Props) {
  const phase = p.appUpdatePhase ?? 'idle';
  const [edited, setEdited] = useState<UiSettings>(p.settings);
  const [runtime, setRuntime] = useState<RuntimeConfig>(EMPTY_RUNTIME);
  const [saved, setSaved] = useState<RuntimeConfig>(EMPTY_RUNTIME);
  const [tools, setTools] = useState<DependencyStatus | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState('');

  useEffect(() => {
    if (!p.open) return;
    let live = true;
    setEdited(p.settings);
    setLoaded(false);
    setLoadError('');
    setTools(null);
    invoke<Partial<RuntimeConfig> | null>('get_runtime_config').then(
      (cfg) => {
        if (!live) return;
        const rt = { ...EMPTY_RUNTIME, ...(cfg ?? {}) };
        setRuntime(rt);
        setSaved(rt);
        setLoaded(true);
        invoke<DependencyStatus>('check_dependencies').then(
          (d) => live && setTools(d),
          (e) => console.error('check_dependencies failed:', e),
        );
      },
      (e) => {
        if (!live) return;
        console.error('get_runtime_config failed:', e);
        setLoadError(`Не удалось загрузить системные настройки: ${e}`);
      },
    );
    return () => {
      live = false;
    };
  }, [p.open, p.settings]);

  const panel = useDialogFocus(p.open, p.onClose);

  if (!p.open) return null;

  const set = (patch: Partial<UiSettings>) => setEdited((s) => ({ ...s, ...patch }));
  const setRt = (patch: Partial<RuntimeConfig>) => setRuntime((r) => ({ ...r, ...patch }));

  const chooseDir = async () => {
    try {
      const d = await pickFolder('Папка для сохранения по умолчанию');
      if (d) set({ defaultDir: d });
    } catch (e) {
      console.error('Folder picker error:', e);
    }
  };
  const chooseExe = async (title: string, key: ToolKey) => {
    try {
      const f = await pickFile(title, 'Executable', ['exe']);
      if (f) setRt({ [key]: f });
    } catch (e) {
      console.error('Exe picker error:', e);
    }
  };

  const save = async () => {
    if (!loaded) return;
    try {
      await invoke('set_runtime_config', { config: runtime });
    } catch (e) {
      console.error('set_runtime_config failed:', e);
      showAlert(`Не удалось сохранить runtime-настройки: ${e}`);
      return;
    }
    p.onSave(edited);
    p.onClose();
  };

  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && p.onClose()}>
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="settings-title" tabIndex={-1} ref={panel}>
        <div class="modal-head">
          <Icon name="gear" size={16} />
          <h3 id="settings-title">Настройки</h3>
          <span class="spacer" />
          <button type="button" class="icon-btn" aria-label="Закрыть" onClick={p.onClose}>
            <Icon name="close" size={16} />
          </button>
        </div>
        <div class="modal-body">
          {loadError && <ErrorBanner text={loadError} />}

          <div class="field">
            <div class="field-label">Папка по умолчанию</div>
            <div class="field-row">
              <button type="button" class="btn-secondary folder-btn" onClick={chooseDir}>
                <Icon name="folder" size={14} />
                <span class="folder-text">{edited.defaultDir || 'Не выбрана — спросим при скачивании'}</span>
              </button>
              {edited.defaultDir && (
                <button type="button" class="link-btn" onClick={() => set({ defaultDir: '' })}>
                  сбросить
                </button>
              )}
            </div>
          </div>

          <div class="field">
            <div class="field-label">Кодек видео по умолчанию</div>
            <div class="field-row">
              {(
                [
                  ['h264', 'H.264'],
                  ['av1', 'AV1'],
                ] as [Codec, string][]
              ).map(([c, cap]) => (
                <button
                  type="button"
                  key={c}
                  class={edited.defaultCodec === c ? 'pill active' : 'pill'}
                  aria-pressed={edited.defaultCodec === c}
                  onClick={() => set({ defaultCodec: c })}
                >
                  {cap}
                </button>
              ))}
            </div>
            <div class="field-hint">AV1 — меньший размер на 4K. H.264 — максимальная совместимость с плеерами.</div>
          </div>

          <div class="field">
            <div class="field-label">Параллельная загрузка · {edited.concurrentFragments} фрагм.</div>
            <div class="field-row">
              {FRAGMENT_CHOICES.map((n) => (
                <button
                  type="button"
                  key={n}
                  class={edited.concurrentFragments === n ? 'pill active' : 'pill'}
                  aria-pressed={edited.concurrentFragments === n}
                  onClick={() => set({ concurrentFragments: n })}
                >
                  {n}
                </button>
              ))}
            </div>
            <div class="field-hint">Больше потоков — быстрее на широком канале, выше нагрузка на CDN.</div>
          </div>

          <div class="field">
            <label class="field-label" for="proxy-input">
              Прокси
            </label>
            <input
              id="proxy-input"
              class="text-input"
              type="text"
              placeholder="socks5://127.0.0.1:1080"
              spellcheck={false}
              value={edited.proxy}
              onInput={(e) => set({ proxy: (e.currentTarget as HTMLInputElement).value })}
            />
            <div class="field-hint">HTTP/HTTPS/SOCKS5 — при geo-block или корпоративной сети.</div>
          </div>

          {(
            [
              ['custom_yt_dlp_path', toolName(tools, 'yt-dlp'), tools?.yt_dlp_path, 'Авто (bundled или скачанный из GitHub)'],
              ['custom_ffmpeg_path', toolName(tools, 'ffmpeg'), tools?.ffmpeg_path, 'Авто (bundled рядом с приложением)'],
            ] as [ToolKey, string, string | null | undefined, string][]
          ).map(([key, name, found, auto]) => {
            const missing = missingToolText(runtime[key], saved[key], found);
            return (
              <div class="field" key={key}>
                <div class="field-label">Путь к {name}</div>
                <div class="field-row">
                  <button type="button" class="btn-secondary folder-btn" onClick={() => chooseExe(`Выберите ${name}`, key)}>
                    <Icon name="folder" size={14} />
                    <span class="folder-text">{runtime[key] || auto}</span>
                  </button>
                  {runtime[key] && (
                    <button type="button" class="link-btn" onClick={() => setRt({ [key]: '' })}>
                      сбросить
                    </button>
                  )}
                </div>
                {missing && <div class="field-hint tool-missing">{missing}</div>}
                {key === 'custom_yt_dlp_path' && (
                  <div class="field-hint">
                    Используйте свою версию yt-dlp (например, nightly или собранную из исходников). Пустое поле — берётся
                    актуальная скачанная или bundled.
                  </div>
                )}
              </div>
            );
          })}

          <div class="field">
            <label class="check">
              <input
                type="checkbox"
                checked={edited.clipboardWatcher}
                onChange={(e) => set({ clipboardWatcher: (e.currentTarget as HTMLInputElement).checked })}
              />
              Подсказывать ссылку из буфера обмена
            </label>
            <div class="field-hint">
              При возврате фокуса в окно приложение смотрит в буфер обмена и, если там новая поддерживаемая ссылка,
              ненавязчиво предлагает её скачать. Поле URL не заполняется автоматически.
            </div>
          </div>

          <div class="field">
            <label class="check">
              <input
                type="checkbox"
                checked={runtime.disable_auto_update}
                onChange={(e) => setRt({ disable_auto_update: (e.currentTarget as HTMLInputElement).checked })}
              />
              Не проверять обновления yt-dlp при запуске
            </label>
            <div class="field-hint">
              По умолчанию приложение тихо докачивает свежий yt-dlp при старте. Отключите, если предпочитаете
              контролировать версию вручную (кнопка «Обновить» в заголовке остаётся доступной).
            </div>
          </div>

          <div class="field">
            <div class="field-label">Обновление приложения</div>
            <div class="field-row">
              <span class="update-status">
                {appUpdateStatusText(phase, p.appUpdateVersion, p.appUpdateLastChecked, p.appUpdateError)}
              </span>
              <button
                type="button"
                class="btn-secondary"
                disabled={BUSY_PHASES.includes(phase)}
                onClick={p.onCheckAppUpdate}
              >
                {phase === 'checking' ? <Spinner size={14} /> : <Icon name="refresh" size={14} />} Проверить
              </button>
            </div>
            <div class="field-hint">
              Проверка выполняется в фоне не чаще одного раза в 6 часов. Установка начинается только после
              криптографической проверки загруженного файла.
            </div>
          </div>

          <div class="field">
            <div class="field-label">Диагностика</div>
            <div class="field-row">
              <button
                type="button"
                class="btn-secondary"
                onClick={() => {
                  p.onShowLogs();
                  p.onClose();
                }}
              >
                <Icon name="gear" size={14} /> Показать логи
              </button>
              <button type="button" class="btn-secondary" onClick={openLogsFolder}>
                <Icon name="folder" size={14} /> Открыть папку логов
              </button>
            </div>
          </div>
        </div>
        <div class="modal-foot">
          <button type="button" class="btn-secondary" onClick={p.onClose}>
            Отмена
          </button>
          <button type="button" class="btn-primary btn-sm" disabled={!loaded} onClick={save}>
            Сохранить
          </button>
        </div>
      </div>
    </div>
  );
}
