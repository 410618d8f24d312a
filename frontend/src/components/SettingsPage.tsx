import { ClipboardPaste, RotateCcw, Settings, X } from 'lucide-react';
import type { ReactNode } from 'react';
import { Spinner } from './Spinner';

export interface SettingsPageProps {
  open: boolean;
  busy: boolean;
  onClose: () => void;
  onPasteKey: () => void;
  resetConfirmOpen: boolean;
  setResetConfirmOpen: (open: boolean) => void;
  onReset: () => void;
  startVpnWithSystem: boolean;
  onStartVpnWithSystemChange: (on: boolean) => void;
  /** A change of the autostart switch is being saved. */
  startVpnWithSystemSaving?: boolean;
  /** Whether the tunnel's liveness checks run; null hides the switch (the backend cannot say). */
  livenessChecks?: boolean | null;
  onLivenessChecksChange?: (on: boolean) => void;
  livenessChecksSaving?: boolean;
  /** Whether traffic outside the tunnel is blocked while it is down; null hides the switch. */
  trafficBlocking?: boolean | null;
  onTrafficBlockingChange?: (on: boolean) => void;
  trafficBlockingSaving?: boolean;
  /** Whether a lost connection is brought back by itself; null hides the switch (the backend cannot say). */
  autoReconnect?: boolean | null;
  onAutoReconnectChange?: (on: boolean) => void;
  autoReconnectSaving?: boolean;
  deviceId: string;
}

export const APP_VERSION_TEXT = `v.${__QUARLO_VERSION__}`;

function Group({
  title,
  description,
  danger,
  children,
}: {
  title: string;
  description: string;
  danger?: boolean;
  children: ReactNode;
}) {
  return (
    <section className={`settings-group panel${danger ? ' settings-group--danger' : ''}`} aria-label={title}>
      <h2 className="settings-group-title">{title}</h2>
      <p className="settings-group-description">{description}</p>
      <div className="settings-items">{children}</div>
    </section>
  );
}

function Item({ title, description, children }: { title: string; description: string; children: ReactNode }) {
  return (
    <div className="settings-item">
      <div className="settings-item-text">
        <div className="settings-item-title">{title}</div>
        <div className="settings-item-description">{description}</div>
      </div>
      <div className="settings-item-control">{children}</div>
    </div>
  );
}

// A switch with its state spelled out beside it ("Включен"/"Выключен" and the like).
function Switch({
  checked,
  disabled,
  onChange,
  onText,
  offText,
  label,
}: {
  checked: boolean;
  disabled: boolean;
  onChange: (checked: boolean) => void;
  onText: string;
  offText: string;
  label?: string;
}) {
  return (
    <label className="switch">
      <input
        type="checkbox"
        aria-label={label}
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="switch-track" aria-hidden="true">
        <span className="switch-thumb" />
      </span>
      <span className="switch-label">{checked ? onText : offText}</span>
    </label>
  );
}

export function SettingsPage({
  open,
  busy,
  onClose,
  onPasteKey,
  resetConfirmOpen,
  setResetConfirmOpen,
  onReset,
  startVpnWithSystem,
  onStartVpnWithSystemChange,
  startVpnWithSystemSaving = false,
  livenessChecks = null,
  onLivenessChecksChange,
  livenessChecksSaving = false,
  trafficBlocking = null,
  onTrafficBlockingChange,
  trafficBlockingSaving = false,
  autoReconnect = null,
  onAutoReconnectChange,
  autoReconnectSaving = false,
  deviceId,
}: SettingsPageProps) {
  if (!open) return null;
  return (
    <div className="settings-page no-drag">
      <header className="settings-header">
        <div className="settings-heading">
          <h1 className="settings-title">
            <Settings size={18} aria-hidden="true" />
            <span>Настройки</span>
          </h1>
          <p className="settings-subtitle">Управление подключением и ключом доступа.</p>
        </div>
        <button type="button" className="button button--ghost" title="Вернуться" disabled={busy} onClick={onClose}>
          <X size={16} aria-hidden="true" />
          <span>Закрыть</span>
        </button>
      </header>

      <div className="settings-body">
        <Group title="Общее" description="Базовые параметры приложения на этом устройстве.">
          <Item title="ID устройства" description="Используется для привязки и поддержки.">
            <span className="settings-value settings-value--mono" title={deviceId || 'ID недоступен'}>
              {deviceId || '--'}
            </span>
          </Item>
          <Item title="Версия приложения" description="Текущая установленная сборка Quarlo Client.">
            <span className="settings-value">{APP_VERSION_TEXT}</span>
          </Item>
          <Item title="Автозапуск VPN" description="Автоматически подключать VPN после старта системы.">
            <Switch
              checked={startVpnWithSystem}
              disabled={busy || startVpnWithSystemSaving}
              onChange={onStartVpnWithSystemChange}
              onText="Включен"
              offText="Выключен"
            />
          </Item>
        </Group>

        <Group title="Сеть" description="Маршрутизация трафика.">
          <Item title="Режим трафика" description="Доступен только FullVPN: весь трафик идет через VPN-туннель.">
            <span className="settings-value settings-badge">FullVPN</span>
          </Item>
          {livenessChecks === null ? null : (
            <Item
              title="Проверка соединения"
              description="Проверять, что трафик проходит через туннель, и переподключаться, если нет."
            >
              <Switch
                label="Проверка соединения"
                checked={livenessChecks}
                disabled={busy || livenessChecksSaving}
                onChange={(checked) => onLivenessChecksChange?.(checked)}
                onText="Включена"
                offText="Выключена"
              />
            </Item>
          )}
          {autoReconnect === null ? null : (
            <Item
              title="Переподключаться автоматически"
              description="Восстанавливать соединение без вас, если оно прервалось, в том числе через другой сервер."
            >
              <Switch
                label="Переподключаться автоматически"
                checked={autoReconnect}
                disabled={busy || autoReconnectSaving}
                onChange={(checked) => onAutoReconnectChange?.(checked)}
                onText="Включено"
                offText="Выключено"
              />
            </Item>
          )}
          {trafficBlocking === null ? null : (
            <Item
              title="Блокировать трафик при обрыве VPN"
              description="Пока VPN переподключается или соединение потеряно, трафик не идет мимо туннеля."
            >
              <Switch
                label="Блокировать трафик при обрыве VPN"
                checked={trafficBlocking}
                disabled={busy || trafficBlockingSaving}
                onChange={(checked) => onTrafficBlockingChange?.(checked)}
                onText="Включено"
                offText="Выключено"
              />
            </Item>
          )}
        </Group>

        <Group title="Ключ доступа" description="Операции с активным ключом конфигурации.">
          <Item title="Вставить новый ключ" description="Ключ будет взят из буфера и применен сразу.">
            <button type="button" className="button button--ghost" disabled={busy} onClick={onPasteKey}>
              <ClipboardPaste size={16} aria-hidden="true" />
              <span>Вставить</span>
            </button>
          </Item>
        </Group>

        <Group title="Опасная зона" description="Действия ниже изменяют текущее состояние подключения." danger>
          <Item title="Сброс ключа" description="Удалит текущую конфигурацию и отключит VPN.">
            {resetConfirmOpen ? (
              <div className="reset-confirm">
                <span className="reset-question">Подтвердить сброс ключа?</span>
                <button type="button" className="button button--ghost" disabled={busy} onClick={() => setResetConfirmOpen(false)}>
                  Отмена
                </button>
                <button type="button" className="button button--danger" disabled={busy} onClick={onReset}>
                  {busy ? <Spinner /> : null}
                  <span>Подтвердить</span>
                </button>
              </div>
            ) : (
              <button type="button" className="button button--danger" disabled={busy} onClick={() => setResetConfirmOpen(true)}>
                <RotateCcw size={16} aria-hidden="true" />
                <span>Сбросить ключ</span>
              </button>
            )}
          </Item>
        </Group>
      </div>
    </div>
  );
}
