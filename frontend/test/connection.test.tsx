import { act, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { deferred } from './fakeHost';
import { renderDashboard, settle, snapshot } from './renderApp';

const power = () => screen.getByRole('button', { name: /VPN$/ });
const stateLabel = () => screen.getByTestId('state-label');

describe('connection panel', () => {
  it('connects with the power button and follows snapshot events', async () => {
    const user = userEvent.setup();
    const pending = deferred();
    const { host } = await renderDashboard({ Connect: () => pending.promise });
    expect(stateLabel()).toHaveTextContent('Не подключено');
    expect(power()).toHaveClass('power-button--off');

    await user.click(power());
    expect(host.callsOf('Connect')).toHaveLength(1);
    expect(host.callsOf('Disconnect')).toHaveLength(0);
    expect(power()).toBeDisabled();
    expect(power().querySelector('.spinner--large')).not.toBeNull();

    host.emit('vpn:snapshot', snapshot('connecting', { statusText: 'Выстраиваем туннель...' }));
    expect(stateLabel()).toHaveTextContent('Выстраиваем туннель...');
    expect(power()).toHaveClass('power-button--transition');

    host.emit('vpn:snapshot', snapshot('connected', { statusText: 'Подключено' }));
    await act(async () => pending.resolve(null));
    expect(stateLabel()).toHaveTextContent('Подключено');
    expect(stateLabel()).toHaveClass('state-label--connected');
    expect(power()).toHaveClass('power-button--on');
    expect(power()).toBeEnabled();

    await user.click(power());
    expect(host.callsOf('Disconnect')).toHaveLength(1);
    expect(host.callsOf('Connect')).toHaveLength(1);
    host.emit('vpn:snapshot', snapshot('disconnected'));
    expect(stateLabel()).toHaveTextContent('Не подключено');
  });

  it('connects again from the error state', async () => {
    const user = userEvent.setup();
    const { host } = await renderDashboard();
    host.emit('vpn:snapshot', snapshot('error', { statusText: '' }));
    expect(stateLabel()).toHaveTextContent('Ошибка');
    await user.click(power());
    expect(host.callsOf('Connect')).toHaveLength(1);
  });

  it('shows a failing connect in the toast and enables the button again', async () => {
    const user = userEvent.setup();
    await renderDashboard({
      Connect: () => {
        throw new Error('[E_TUN] Не удалось создать TUN-адаптер');
      },
    });
    await user.click(power());
    expect(await screen.findByRole('status')).toHaveTextContent('[E_TUN] Не удалось создать TUN-адаптер');
    expect(power()).toBeEnabled();
  });

  it('falls back to "Ошибка подключения"', async () => {
    const user = userEvent.setup();
    await renderDashboard({
      Connect: () => {
        throw new Error('');
      },
    });
    await user.click(power());
    expect(await screen.findByRole('status')).toHaveTextContent('Ошибка подключения');
  });

  it('disables the button while a tray toggle runs', async () => {
    const { host } = await renderDashboard();
    host.emit('vpn:snapshot', snapshot('disconnecting'));
    expect(stateLabel()).toHaveTextContent('Отключаем...');
    expect(power()).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Настройки' })).toBeDisabled();
    host.emit('vpn:snapshot', snapshot('disconnected'));
    expect(power()).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Настройки' })).toBeEnabled();
  });

  it('shows a recovery as busy through its states, lets the user stop it and shows the tunnel back', async () => {
    const user = userEvent.setup();
    const stopping = deferred();
    const { host } = await renderDashboard({ Disconnect: () => stopping.promise });
    host.emit('vpn:snapshot', snapshot('connected', { statusText: 'Подключено' }));
    const lost = 'Connection lost: [tunnel_unreachable] Traffic no longer passes through the tunnel.';
    host.emit('vpn:snapshot', snapshot('error', { statusText: lost, recovering: true }));
    // The loss still reaches the user.
    expect(screen.getByRole('status')).toHaveTextContent('[tunnel_unreachable]');
    await settle();
    const looksRecovering = () => {
      expect(stateLabel()).toHaveTextContent('Восстанавливаем соединение...');
      expect(stateLabel()).toHaveClass('state-label--progress');
      expect(power()).toHaveClass('power-button--transition');
      expect(power().querySelector('.spinner--large')).not.toBeNull();
      expect(power()).toHaveAttribute('aria-busy', 'true');
      // Busy, yet a click stops the recovery rather than starting anything.
      expect(power()).toBeEnabled();
      expect(power()).toHaveAccessibleName('Отключить VPN');
    };
    looksRecovering();
    // Its attempts come and fail with their ordinary states and texts.
    for (const [state, statusText] of [
      ['connecting', 'Выстраиваем туннель...'],
      ['error', 'Connection failed: [timeout] Network timeout while establishing the tunnel.'],
      ['connecting', 'Выстраиваем туннель...'],
    ]) {
      host.emit('vpn:snapshot', snapshot(state, { statusText, recovering: true }));
      await settle();
      looksRecovering();
    }
    // The snapshots say it all: the page asks nothing about the recovery.
    expect(host.callsOf('GetRecovering')).toHaveLength(0);

    await user.click(power());
    expect(host.callsOf('Disconnect')).toHaveLength(1);
    expect(host.callsOf('Connect')).toHaveLength(0);
    expect(power()).toBeDisabled();
    host.emit('vpn:snapshot', snapshot('disconnecting'));
    host.emit('vpn:snapshot', snapshot('disconnected'));
    await act(async () => stopping.resolve(null));
    expect(stateLabel()).toHaveTextContent('Не подключено');
    expect(power()).toHaveAccessibleName('Подключить VPN');
    expect(power()).toBeEnabled();

    // A recovery that succeeds ends in the ordinary connected look.
    host.emit('vpn:snapshot', snapshot('error', { statusText: lost, recovering: true }));
    await settle();
    looksRecovering();
    host.emit('vpn:snapshot', snapshot('connected', { statusText: 'Подключено' }));
    await settle();
    expect(stateLabel()).toHaveTextContent('Подключено');
    expect(power()).toHaveClass('power-button--on');
    expect(power()).not.toHaveClass('power-button--transition');
    expect(power()).toBeEnabled();
  });

  it('keeps the ordinary look outside a recovery, and a recovery flag only where a recovery can be', async () => {
    const user = userEvent.setup();
    const { host } = await renderDashboard();
    // A start by hand: "connecting" that is no recovery stays disabled.
    host.emit('vpn:snapshot', snapshot('connecting', { statusText: 'Выстраиваем туннель...' }));
    await settle();
    expect(stateLabel()).toHaveTextContent('Выстраиваем туннель...');
    expect(power()).toBeDisabled();
    // A plain error: the click connects.
    host.emit('vpn:snapshot', snapshot('error', { statusText: 'Connection failed: [timeout] boom' }));
    await settle();
    expect(stateLabel()).toHaveTextContent('Ошибка');
    await user.click(power());
    expect(host.callsOf('Connect')).toHaveLength(1);
    expect(host.callsOf('Disconnect')).toHaveLength(0);

    // A connected tunnel is no recovery, whatever the flag says; nor is a
    // flag that is not a plain true.
    host.emit('vpn:snapshot', snapshot('connected', { statusText: 'Подключено', recovering: true }));
    await settle();
    expect(stateLabel()).toHaveTextContent('Подключено');
    expect(power()).not.toHaveClass('power-button--transition');
    host.emit('vpn:snapshot', snapshot('error', { statusText: 'Connection lost: [unknown] gone', recovering: 'yes' }));
    await settle();
    expect(stateLabel()).toHaveTextContent('Ошибка');
    expect(host.callsOf('GetRecovering')).toHaveLength(0);
  });

  it('shows a recovery under way at start-up from the first snapshot', async () => {
    await renderDashboard({
      GetSnapshot: () => snapshot('error', { statusText: 'Connection lost: [unknown] gone', recovering: true }),
    });
    await settle();
    expect(stateLabel()).toHaveTextContent('Восстанавливаем соединение...');
    expect(power()).toBeEnabled();
    expect(power()).toHaveAccessibleName('Отключить VPN');
  });

  it('says the traffic is blocked while the guard holds and the tunnel is down, and gives the network back', async () => {
    const user = userEvent.setup();
    let guard = { holding: true, problem: '' };
    const { host } = await renderDashboard({ GetNetworkGuard: () => guard });
    // The user's own connect: the ordinary look.
    host.emit('vpn:snapshot', snapshot('connecting', { statusText: 'Выстраиваем туннель...' }));
    await settle();
    expect(stateLabel()).toHaveTextContent('Выстраиваем туннель...');
    host.emit('vpn:snapshot', snapshot('connected', { statusText: 'Подключено' }));
    await settle();
    expect(stateLabel()).toHaveTextContent('Подключено');

    // Lost, and being brought back.
    const lost = 'Connection lost: [tunnel_unreachable] Traffic no longer passes through the tunnel.';
    host.emit('vpn:snapshot', snapshot('error', { statusText: lost, recovering: true }));
    await settle();
    expect(stateLabel()).toHaveTextContent('Восстанавливаем соединение... Трафик заблокирован до восстановления');
    expect(power()).toBeEnabled();

    // Lost with nothing bringing it back: still blocked, and the button stops it.
    host.emit('vpn:snapshot', snapshot('connecting', { statusText: 'Выстраиваем туннель...' }));
    host.emit('vpn:snapshot', snapshot('error', { statusText: lost }));
    await settle();
    expect(stateLabel()).toHaveTextContent(
      'Соединение потеряно. Трафик заблокирован, пока вы не подключитесь снова или не отключите VPN',
    );
    expect(power()).toBeEnabled();
    expect(power()).toHaveAccessibleName('Отключить VPN');
    await user.click(power());
    expect(host.callsOf('Disconnect')).toHaveLength(1);
    expect(host.callsOf('Connect')).toHaveLength(0);
    guard = { holding: false, problem: '' };
    host.emit('vpn:snapshot', snapshot('disconnecting'));
    host.emit('vpn:snapshot', snapshot('disconnected'));
    await settle();
    expect(stateLabel()).toHaveTextContent('Не подключено');

    // Without the guard an error is the plain one, and the button connects.
    host.emit('vpn:snapshot', snapshot('error', { statusText: lost }));
    await settle();
    expect(stateLabel()).toHaveTextContent('Ошибка');
    await user.click(power());
    expect(host.callsOf('Connect')).toHaveLength(1);
  });

  it('tells once that the guard could not be raised, and why', async () => {
    const problem =
      'Блокировка трафика при обрыве VPN не включилась: пока VPN переподключается, трафик может идти мимо туннеля. ' +
      'Причина: the guard helper is not installed';
    const { host } = await renderDashboard({ GetNetworkGuard: () => ({ holding: false, problem }) });
    host.emit('vpn:snapshot', snapshot('connecting', { statusText: 'Выстраиваем туннель...' }));
    await settle();
    expect(screen.getByRole('status')).toHaveTextContent(problem);
    host.emit('vpn:snapshot', snapshot('connected', { statusText: 'Подключено' }));
    await settle();
    // Something else is shown meanwhile; the same reason does not come back.
    host.emit('vpn:error', 'selected server not found');
    host.emit('vpn:snapshot', snapshot('disconnected'));
    host.emit('vpn:snapshot', snapshot('connecting', { statusText: 'Выстраиваем туннель...' }));
    await settle();
    expect(screen.getByRole('status')).toHaveTextContent('selected server not found');
    expect(host.callsOf('GetNetworkGuard').length).toBeGreaterThanOrEqual(4);
  });

  it('survives malformed records from the bridge and goes on with the next good one', async () => {
    const user = userEvent.setup();
    const { host } = await renderDashboard({
      GetSnapshot: () => 'connected',
      GetNetworkGuard: () => [true],
      GetServers: () => ({ servers: 'none' }),
    });
    expect(stateLabel()).toHaveTextContent('Не подключено');
    host.emit('vpn:snapshot', { state: 42, statusText: null, totalUpload: {}, recovering: 'yes' });
    host.emit('vpn:snapshot', [snapshot('connected')]);
    host.emit('vpn:snapshot', null);
    await settle();
    expect(stateLabel()).toHaveTextContent('Не подключено');
    expect(screen.queryByRole('status')).toBeNull();
    host.emit('vpn:snapshot', snapshot('connected', { statusText: 'Подключено' }));
    expect(stateLabel()).toHaveTextContent('Подключено');
    await user.click(power());
    expect(host.callsOf('Disconnect')).toHaveLength(1);
  });

  it('toasts error snapshots and error events', async () => {
    const { host } = await renderDashboard();
    host.emit('vpn:snapshot', snapshot('error', { statusText: 'Connection lost: [E_EXIT] engine stopped' }));
    expect(screen.getByRole('status')).toHaveTextContent('Connection lost: [E_EXIT] engine stopped');
    host.emit('vpn:error', 'selected server not found');
    expect(screen.getByRole('status')).toHaveTextContent('selected server not found');
    host.emit('vpn:error', '');
    expect(screen.getByRole('status')).toHaveTextContent('Неожиданная ошибка');
    expect(screen.getAllByRole('status')).toHaveLength(1);
    await settle();
  });

  it('does not toast a non-error snapshot status', async () => {
    const { host } = await renderDashboard();
    host.emit('vpn:snapshot', snapshot('connected', { statusText: 'Подключено' }));
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });

  it('adds up traffic across engine restarts and resets on disconnect', async () => {
    const { host } = await renderDashboard();
    const down = () => screen.getByTestId('traffic-down');
    const up = () => screen.getByTestId('traffic-up');
    expect(down()).toHaveTextContent('0 Б');
    const steps: Array<[number, string]> = [
      [100, '0 Б'],
      [250, '150 Б'],
      [40, '190 Б'],
      [90, '240 Б'],
    ];
    for (const [total, shown] of steps) {
      host.emit('vpn:snapshot', snapshot('connected', { totalDownload: total, totalUpload: total * 4096 }));
      expect(down()).toHaveTextContent(shown);
    }
    // upload: baseline 409600, then +614400, +163840, +204800 bytes
    expect(up()).toHaveTextContent('960.0 КБ');
    expect(screen.getByTitle('Входящий трафик за всё время')).toContainElement(down());
    expect(screen.getByTitle('Исходящий трафик за всё время')).toContainElement(up());
    host.emit('vpn:snapshot', snapshot('disconnected', { totalDownload: 90, totalUpload: 90 }));
    expect(down()).toHaveTextContent('0 Б');
    expect(up()).toHaveTextContent('0 Б');
  });

  it('shows neither rates nor the status text', async () => {
    const { host } = await renderDashboard();
    host.emit('vpn:snapshot', snapshot('connected', { statusText: 'Custom status', uploadBps: 4096, downloadBps: 8192 }));
    expect(screen.queryByText('Custom status')).not.toBeInTheDocument();
    expect(screen.queryByText(/4\.0 КБ|8\.0 КБ/)).not.toBeInTheDocument();
  });

  it('shows the auto mark while not connected in auto mode, the server once connected', async () => {
    const { host } = await renderDashboard();
    expect(screen.getByTestId('active-server')).toHaveTextContent('★ Авто-Выбор');
    host.emit('vpn:snapshot', snapshot('connected'));
    const footer = screen.getByTestId('active-server');
    expect(footer).toHaveTextContent('Германия (Frankfurt)');
    expect(footer.querySelector('img')).toHaveAttribute('alt', 'Германия (Frankfurt)');
  });

  it('shows "--" without a shown server in manual mode', async () => {
    await renderDashboard({ GetServerSelection: () => ({ mode: 'manual', serverId: 'missing' }) });
    expect(screen.getByTestId('active-server')).toHaveTextContent('--');
    expect(screen.getByTestId('active-server').querySelector('img')).toBeNull();
  });
});
