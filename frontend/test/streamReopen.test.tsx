import { act, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderDashboard, settle, snapshot } from './renderApp';

afterEach(() => {
  vi.useRealTimers();
});

/** Drops the page's event stream and lets the bridge open the next one. */
async function dropAndReopen(host: Awaited<ReturnType<typeof renderDashboard>>['host']) {
  const first = host.source()!;
  act(() => first.open());
  act(() => first.fail(false));
  await act(async () => {
    vi.advanceTimersByTime(2000);
  });
  await settle();
  const second = host.source()!;
  expect(second).not.toBe(first);
  act(() => second.open());
  await settle();
}

describe('after the event stream was down', () => {
  it('reads the state and the selection again, so a lost event leaves nothing stale', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { host } = await renderDashboard();
    expect(screen.getByTestId('state-label')).toHaveTextContent('Не подключено');
    const before = ['GetSnapshot', 'GetActivation', 'GetServerSelection'].map((m) => host.callsOf(m).length);

    // While the stream was down the tunnel came up and the server was pinned.
    host.methods.GetSnapshot = () => snapshot('connected', { statusText: 'Подключено' });
    host.methods.GetServerSelection = () => ({ mode: 'manual', serverId: 'nl-ams' });
    await dropAndReopen(host);

    expect(['GetSnapshot', 'GetActivation', 'GetServerSelection'].map((m) => host.callsOf(m).length)).toEqual(
      before.map((n) => n + 1),
    );
    expect(screen.getByTestId('state-label')).toHaveTextContent('Подключено');
    expect(screen.getByRole('button', { name: /Amsterdam/, pressed: true })).toBeInTheDocument();
  });

  it('shows the activation screen when a reset happened meanwhile', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { host } = await renderDashboard();
    host.methods.GetActivation = () => ({ active: false, deviceId: '', baseUrl: '', token: '' });
    await dropAndReopen(host);
    expect(await screen.findByLabelText('Ссылка конфигурации')).toBeInTheDocument();
  });
});
