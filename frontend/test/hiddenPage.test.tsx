import { act, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ACTIVE, SERVERS, renderApp, renderDashboard, settle, snapshot } from './renderApp';

let hidden = false;

async function setHidden(next: boolean) {
  hidden = next;
  await act(async () => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await settle();
}

beforeEach(() => {
  hidden = false;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
});

afterEach(() => {
  delete (document as { visibilityState?: unknown }).visibilityState;
});

const traffic = () => [screen.getByTestId('traffic-down').textContent, screen.getByTestId('traffic-up').textContent];

describe('a hidden page', () => {
  it('draws no snapshot while hidden, keeps counting the traffic, and shows the latest once visible', async () => {
    const { host } = await renderDashboard();
    host.emit('vpn:snapshot', snapshot('connected', { totalDownload: 1000, totalUpload: 100 }));
    await settle();
    host.emit('vpn:snapshot', snapshot('connected', { totalDownload: 3000, totalUpload: 300 }));
    await settle();
    const shown = traffic();

    await setHidden(true);
    host.emit('vpn:snapshot', snapshot('connected', { totalDownload: 5000, totalUpload: 500 }));
    // the engine restarted: its own totals begin again, the all-time ones go on
    host.emit('vpn:snapshot', snapshot('connected', { totalDownload: 200, totalUpload: 20 }));
    await settle();
    expect(traffic()).toEqual(shown);

    await setHidden(false);
    // 2000 + 2000 + 200 bytes down, 200 + 200 + 20 up since the first snapshot
    expect(traffic()).toEqual(['4.1 КБ', '420 Б']);
  });

  it('draws the state changes it missed once shown', async () => {
    hidden = true;
    const { host } = await renderApp({ GetActivation: () => ACTIVE, GetServers: () => SERVERS });
    host.emit('vpn:snapshot', snapshot('connecting'));
    host.emit('vpn:snapshot', snapshot('connected'));
    await settle();
    await setHidden(false);
    expect(screen.getByTestId('state-label')).toHaveTextContent('Подключено');
    expect(screen.getByRole('button', { name: 'Отключить VPN' })).toBeEnabled();

    await setHidden(true);
    host.emit('vpn:snapshot', snapshot('disconnected'));
    await settle();
    expect(screen.getByTestId('state-label')).toHaveTextContent('Подключено');
    await setHidden(false);
    expect(screen.getByTestId('state-label')).toHaveTextContent('Не подключено');
    expect(screen.getByRole('button', { name: 'Подключить VPN' })).toBeEnabled();
  });
});

describe('the server refresh and the page visibility', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const advance = async (ms: number) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    await settle();
  };

  it('stops while hidden, reads at once when shown, then every 18 seconds again', async () => {
    const { host } = await renderApp({ GetActivation: () => ACTIVE, GetServers: () => SERVERS });
    const count = () => host.callsOf('GetServers').length;
    expect(count()).toBe(1);
    await setHidden(true);
    await advance(18_000 * 5);
    expect(count()).toBe(1);
    await setHidden(false);
    expect(count()).toBe(2);
    await advance(18_000);
    expect(count()).toBe(3);
  });

  it('an activation while hidden reads no list until the page is shown', async () => {
    hidden = true;
    const { host } = await renderApp({ GetActivation: () => ACTIVE, GetServers: () => SERVERS });
    await advance(18_000 * 2);
    expect(host.callsOf('GetServers')).toHaveLength(0);
    await setHidden(false);
    expect(host.callsOf('GetServers')).toHaveLength(1);
  });
});

describe('a snapshot on a visible page', () => {
  it('changes the connection hub and leaves the server panel untouched', async () => {
    const { host } = await renderDashboard();
    host.emit('vpn:snapshot', snapshot('connected', { totalDownload: 1000 }));
    await settle();
    const panel = screen.getByRole('region', { name: 'Серверы' });
    const hub = screen.getByRole('region', { name: 'Подключение' });
    const touched: Node[] = [];
    const watch = new MutationObserver((records) => records.forEach((r) => touched.push(r.target)));
    watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    for (const down of [5000, 9000, 20000]) {
      host.emit('vpn:snapshot', snapshot('connected', { totalDownload: down }));
      await settle();
    }
    await act(async () => {});
    watch.disconnect();
    expect(touched.some((n) => hub.contains(n))).toBe(true);
    expect(touched.filter((n) => panel.contains(n))).toEqual([]);
  });
});
