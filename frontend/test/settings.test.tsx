import { readFileSync } from 'node:fs';
import path from 'node:path';
import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { deferred } from './fakeHost';
import { renderDashboard, settle, snapshot } from './renderApp';

async function openSettings(overrides = {}, clipboard?: (() => Promise<string>) | null) {
  const user = userEvent.setup();
  // user-event installs a clipboard of its own; put ours in after it
  if (clipboard !== undefined) stubClipboard(clipboard ?? undefined);
  const result = await renderDashboard(overrides);
  await user.click(screen.getByRole('button', { name: 'Настройки' }));
  await screen.findByRole('heading', { name: 'Настройки' });
  return { ...result, user };
}

function stubClipboard(readText: (() => Promise<string>) | undefined) {
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: readText ? { readText } : undefined,
  });
}

const autostart = () => screen.getByRole('checkbox');

// The page shows the program's version, which is set in the CMake project.
const programVersion = /project\(QuarloTun VERSION ([0-9.]+)/.exec(
  readFileSync(path.join(__dirname, '../../CMakeLists.txt'), 'utf8'),
)![1];

describe('settings page', () => {
  it('replaces the dashboard and shows the device, version and fixed mode', async () => {
    const { host, user } = await openSettings();
    expect(document.querySelector('.settings-page')).not.toBeNull();
    expect(document.querySelector('.connection-hub')).toBeNull();
    expect(document.querySelector('.server-card')).toBeNull();
    expect(screen.getByText('Управление подключением и ключом доступа.')).toBeInTheDocument();
    for (const group of ['Общее', 'Сеть', 'Ключ доступа', 'Опасная зона']) {
      expect(screen.getByRole('heading', { name: group })).toBeInTheDocument();
    }
    expect(screen.getByText('device-42')).toHaveAttribute('title', 'device-42');
    expect(screen.getByText(`v.${programVersion}`)).toBeInTheDocument();
    expect(screen.getByText('FullVPN')).toBeInTheDocument();
    expect(screen.getByText('Выключен')).toBeInTheDocument();
    // read at page start and again on opening
    expect(host.callsOf('GetStartVpnWithSystem')).toHaveLength(2);
    await user.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(screen.getByRole('button', { name: 'Настройки' })).toBeInTheDocument();
    expect(document.querySelector('.settings-page')).toBeNull();
  });

  it('shows "--" without a device id', async () => {
    await openSettings({ GetActivation: () => ({ active: true, deviceId: '', baseUrl: '', token: 'x' }) });
    expect(screen.getByText('--')).toHaveAttribute('title', 'ID недоступен');
  });

  it('turns autostart on when the backend agrees', async () => {
    const { host, user } = await openSettings();
    await user.click(autostart());
    expect(host.callsOf('SetStartVpnWithSystem')).toEqual([{ method: 'SetStartVpnWithSystem', args: [true] }]);
    expect(autostart()).toBeChecked();
    expect(screen.getByText('Включен')).toBeInTheDocument();
  });

  it('keeps autostart off and toasts when saving fails', async () => {
    const { user } = await openSettings({
      SetStartVpnWithSystem: () => {
        throw new Error('access denied to Run key');
      },
    });
    await user.click(autostart());
    expect(await screen.findByRole('status')).toHaveTextContent('Не удалось сохранить настройку');
    expect(autostart()).not.toBeChecked();
    expect(screen.getByText('Выключен')).toBeInTheDocument();
  });

  it('takes no second click on autostart while saving runs', async () => {
    const saving = deferred();
    const { host, user } = await openSettings({ SetStartVpnWithSystem: () => saving.promise });
    await user.click(autostart());
    expect(autostart()).toBeDisabled();
    await user.click(autostart());
    expect(host.callsOf('SetStartVpnWithSystem')).toEqual([{ method: 'SetStartVpnWithSystem', args: [true] }]);
    await act(async () => saving.resolve(null));
    expect(autostart()).toBeEnabled();
    expect(autostart()).toBeChecked();
  });

  it('shows the liveness and reconnect switches only when the backend answers for them', async () => {
    await openSettings();
    expect(screen.queryByText('Проверка соединения')).not.toBeInTheDocument();
    expect(screen.queryByText('Переподключаться автоматически')).not.toBeInTheDocument();
    expect(screen.getAllByRole('checkbox')).toHaveLength(1);
  });

  it('turns the liveness checks off and on, and keeps them when saving fails', async () => {
    let stored = true;
    let refuse = false;
    const { host, user } = await openSettings({
      GetLivenessChecks: () => stored,
      SetLivenessChecks: (on: boolean) => {
        if (refuse) throw new Error('disk full');
        stored = on;
        return null;
      },
    });
    const liveness = () => screen.getByRole('checkbox', { name: 'Проверка соединения' });
    expect(liveness()).toBeChecked();
    expect(screen.getByText('Включена')).toBeInTheDocument();
    await user.click(liveness());
    expect(host.callsOf('SetLivenessChecks')).toEqual([{ method: 'SetLivenessChecks', args: [false] }]);
    expect(liveness()).not.toBeChecked();
    expect(screen.getByText('Выключена')).toBeInTheDocument();

    refuse = true;
    await user.click(liveness());
    expect(await screen.findByRole('status')).toHaveTextContent('Не удалось сохранить настройку');
    expect(liveness()).not.toBeChecked();
    expect(stored).toBe(false);
  });

  it('turns the block of traffic on a loss off and on, and keeps it when saving fails', async () => {
    let stored = true;
    let refuse = false;
    const { host, user } = await openSettings({
      GetTrafficBlocking: () => stored,
      SetTrafficBlocking: (on: boolean) => {
        if (refuse) throw new Error('disk full');
        stored = on;
        return null;
      },
    });
    const blocking = () => screen.getByRole('checkbox', { name: 'Блокировать трафик при обрыве VPN' });
    expect(screen.getByText('Блокировать трафик при обрыве VPN')).toBeInTheDocument();
    expect(blocking()).toBeChecked();
    expect(screen.getByText('Включено')).toBeInTheDocument();
    await user.click(blocking());
    expect(host.callsOf('SetTrafficBlocking')).toEqual([{ method: 'SetTrafficBlocking', args: [false] }]);
    expect(blocking()).not.toBeChecked();
    expect(screen.getByText('Выключено')).toBeInTheDocument();

    refuse = true;
    await user.click(blocking());
    expect(await screen.findByRole('status')).toHaveTextContent('Не удалось сохранить настройку');
    expect(blocking()).not.toBeChecked();
    expect(stored).toBe(false);
  });

  it('turns reconnecting by itself on, keeps it when saving fails, and reads it anew on opening', async () => {
    let stored = false;
    let refuse = false;
    const { host, user } = await openSettings({
      GetAutoReconnect: () => stored,
      SetAutoReconnect: (on: boolean) => {
        if (refuse) throw new Error('disk full');
        stored = on;
        return null;
      },
    });
    const reconnect = () => screen.getByRole('checkbox', { name: 'Переподключаться автоматически' });
    const item = () => screen.getByText('Переподключаться автоматически').closest('.settings-item') as HTMLElement;
    expect(within(screen.getByRole('region', { name: 'Сеть' })).getByText('Переподключаться автоматически')).toBeInTheDocument();
    expect(reconnect()).not.toBeChecked();
    expect(within(item()).getByText('Выключено')).toBeInTheDocument();
    await user.click(reconnect());
    expect(host.callsOf('SetAutoReconnect')).toEqual([{ method: 'SetAutoReconnect', args: [true] }]);
    expect(reconnect()).toBeChecked();
    expect(within(item()).getByText('Включено')).toBeInTheDocument();

    refuse = true;
    await user.click(reconnect());
    expect(await screen.findByRole('status')).toHaveTextContent('Не удалось сохранить настройку');
    expect(reconnect()).toBeChecked();
    expect(stored).toBe(true);

    // changed elsewhere (the settings file): the next opening shows it
    stored = false;
    await user.click(screen.getByRole('button', { name: 'Закрыть' }));
    await user.click(screen.getByRole('button', { name: 'Настройки' }));
    await act(async () => {});
    expect(reconnect()).not.toBeChecked();
    expect(host.callsOf('GetAutoReconnect').length).toBeGreaterThanOrEqual(2);
  });

  it('reads the switch anew on every opening', async () => {
    let value = false;
    const { user } = await openSettings({ GetStartVpnWithSystem: () => value });
    expect(autostart()).not.toBeChecked();
    await user.click(screen.getByRole('button', { name: 'Закрыть' }));
    value = true;
    await user.click(screen.getByRole('button', { name: 'Настройки' }));
    await act(async () => {});
    expect(autostart()).toBeChecked();
  });

  it('says the clipboard is empty and calls nothing', async () => {
    const { host, user } = await openSettings({}, async () => '   \n ');
    await user.click(screen.getByRole('button', { name: 'Вставить' }));
    expect(await screen.findByRole('status')).toHaveTextContent('Буфер обмена пуст');
    expect(host.callsOf('ActivateAccess')).toHaveLength(0);
  });

  it('activates the key from the clipboard and stays open', async () => {
    const { host, user } = await openSettings(
      { ActivateAccess: () => ({ active: true, deviceId: 'device-new', baseUrl: '', token: '' }) },
      async () => '  vless://id@host:443?security=reality#Main  ',
    );
    const before = host.callsOf('GetServers').length;
    await user.click(screen.getByRole('button', { name: 'Вставить' }));
    await screen.findByText('device-new');
    expect(host.callsOf('ActivateAccess')).toEqual([
      { method: 'ActivateAccess', args: ['vless://id@host:443?security=reality#Main'] },
    ]);
    expect(host.callsOf('GetServers').length).toBe(before + 1);
    expect(screen.getByRole('heading', { name: 'Настройки' })).toBeInTheDocument();
  });

  it('shows activation failures of a pasted key', async () => {
    const { user } = await openSettings(
      {
        ActivateAccess: () => {
          throw new Error('');
        },
      },
      async () => 'garbage',
    );
    await user.click(screen.getByRole('button', { name: 'Вставить' }));
    expect(await screen.findByRole('status')).toHaveTextContent('Ошибка импорта');
  });

  it.each([
    [undefined, 'Clipboard API недоступен'],
    [() => Promise.reject(new DOMException('Read permission denied.', 'NotAllowedError')), 'Read permission denied.'],
    [() => Promise.reject(new Error('')), 'Не удалось прочитать буфер'],
  ])('toasts clipboard read failures (%#)', async (reader, text) => {
    const { host, user } = await openSettings({}, (reader as (() => Promise<string>) | undefined) ?? null);
    await user.click(screen.getByRole('button', { name: 'Вставить' }));
    expect(await screen.findByRole('status')).toHaveTextContent(text);
    expect(host.callsOf('ActivateAccess')).toHaveLength(0);
  });

  it('asks before resetting; "Отмена" closes the question', async () => {
    const { host, user } = await openSettings();
    await user.click(screen.getByRole('button', { name: 'Сбросить ключ' }));
    expect(screen.getByText('Подтвердить сброс ключа?')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Сбросить ключ' })).not.toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Отмена' }));
    expect(screen.queryByText('Подтвердить сброс ключа?')).not.toBeInTheDocument();
    expect(host.callsOf('ResetKey')).toHaveLength(0);
  });

  it('resets the key and lands on the activation screen', async () => {
    let hostRef: { emit: (n: string, p?: unknown) => void } | null = null;
    const { host, user } = await openSettings({
      ResetKey: () => {
        // the backend announces the reset before its call returns
        hostRef!.emit('vpn:reset');
        return null;
      },
    });
    hostRef = host;
    await user.click(screen.getByRole('button', { name: 'Сбросить ключ' }));
    await user.click(screen.getByRole('button', { name: 'Подтвердить' }));
    expect(await screen.findByRole('heading', { name: 'Активация устройства' })).toBeInTheDocument();
    expect(screen.getByRole('status')).toHaveTextContent('Конфигурация сброшена');
    expect(host.callsOf('ResetKey')).toHaveLength(1);
  });

  it('disables every control while the reset runs', async () => {
    const pending = deferred();
    const { user } = await openSettings({ ResetKey: () => pending.promise });
    await user.click(screen.getByRole('button', { name: 'Сбросить ключ' }));
    await user.click(screen.getByRole('button', { name: 'Подтвердить' }));
    expect(screen.getByRole('button', { name: 'Закрыть' })).toBeDisabled();
    expect(autostart()).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Вставить' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Отмена' })).toBeDisabled();
    const confirm = screen.getByRole('button', { name: 'Подтвердить' });
    expect(confirm).toBeDisabled();
    expect(confirm.querySelector('.spinner')).not.toBeNull();
    await act(async () => pending.resolve(null));
  });

  it('closes the page after a failed reset and shows the error on the dashboard', async () => {
    const { user } = await openSettings({
      ResetKey: () => {
        throw new Error('remove settings: permission denied');
      },
    });
    await user.click(screen.getByRole('button', { name: 'Сбросить ключ' }));
    await user.click(screen.getByRole('button', { name: 'Подтвердить' }));
    expect(await screen.findByRole('status')).toHaveTextContent('remove settings: permission denied');
    expect(screen.queryByRole('heading', { name: 'Настройки' })).not.toBeInTheDocument();
    expect(document.querySelector('.connection-hub')).not.toBeNull();
    await user.click(screen.getByRole('button', { name: 'Настройки' }));
    expect(screen.getByRole('button', { name: 'Сбросить ключ' })).toBeInTheDocument();
  });

  it('falls back to "Ошибка сброса"', async () => {
    const { user } = await openSettings({
      ResetKey: () => {
        throw new Error('');
      },
    });
    await user.click(screen.getByRole('button', { name: 'Сбросить ключ' }));
    await user.click(screen.getByRole('button', { name: 'Подтвердить' }));
    expect(await screen.findByRole('status')).toHaveTextContent('Ошибка сброса');
  });

  it('goes straight to the activation screen on "vpn:reset", with an empty server list', async () => {
    const { host, user } = await openSettings();
    await user.click(screen.getByRole('button', { name: 'Сбросить ключ' }));
    host.emit('vpn:reset');
    expect(screen.getByRole('heading', { name: 'Активация устройства' })).toBeInTheDocument();
    // a new activation shows the dashboard, not the settings page, and starts with no rows
    const pending = deferred();
    host.methods.GetServers = () => pending.promise;
    await user.type(document.getElementById('activation-url')!, 'link');
    await user.click(screen.getByRole('button', { name: 'Импортировать и активировать' }));
    await screen.findByRole('button', { name: 'Настройки' });
    expect(within(screen.getByRole('list')).queryAllByRole('button')).toHaveLength(0);
    await act(async () => pending.resolve([]));
  });

  it('cannot be opened while a connection is in progress', async () => {
    const { host } = await renderDashboard();
    host.emit('vpn:snapshot', snapshot('connecting'));
    expect(screen.getByRole('button', { name: 'Настройки' })).toBeDisabled();
    // Still so once the page heard that no recovery is under way.
    await settle();
    expect(screen.getByRole('button', { name: 'Настройки' })).toBeDisabled();
  });
});
