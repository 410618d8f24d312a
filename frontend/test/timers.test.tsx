import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { vi } from 'vitest';
import { deferred } from './fakeHost';
import { ACTIVE, renderApp, server, settle, snapshot } from './renderApp';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});

afterEach(() => {
  vi.useRealTimers();
});

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await settle();
}

describe('server refresh timer', () => {
  it('reads the list at once and every 18 seconds while activated, and stops on reset', async () => {
    const { host } = await renderApp({ GetActivation: () => ACTIVE });
    const count = () => host.callsOf('GetServers').length;
    expect(count()).toBe(1);
    await advance(17_999);
    expect(count()).toBe(1);
    await advance(1);
    expect(count()).toBe(2);
    await advance(18_000 * 3);
    expect(count()).toBe(5);
    host.emit('vpn:reset');
    await settle();
    await advance(18_000 * 4);
    expect(count()).toBe(5);
  });

  it('starts no second read while one is still out, and ignores one that outlived a reset', async () => {
    let answer = deferred<unknown>();
    const { host } = await renderApp({ GetActivation: () => ACTIVE, GetServers: () => answer.promise });
    const count = () => host.callsOf('GetServers').length;
    expect(count()).toBe(1);
    await advance(18_000 * 2);
    expect(count()).toBe(1);
    await act(async () => answer.resolve([server('a', { region: 'AT Vienna' })]));
    answer = deferred<unknown>();
    await advance(18_000);
    expect(count()).toBe(2);
    // reset while that read is out: its late answer must not refill the list
    const late = answer;
    answer = deferred<unknown>();
    host.emit('vpn:reset');
    fireEvent.change(document.getElementById('activation-url')!, { target: { value: 'link' } });
    fireEvent.click(screen.getByRole('button', { name: 'Импортировать и активировать' }));
    await settle();
    expect(count()).toBe(3);
    await act(async () => late.resolve([server('b', { region: 'DE Berlin' })]));
    await settle();
    expect(screen.queryByText('Berlin')).not.toBeInTheDocument();
    await act(async () => answer.resolve([server('c', { region: 'NL Amsterdam' })]));
    await settle(10);
    expect(screen.getByText('Amsterdam')).toBeInTheDocument();
  });

  it('keeps refreshing while the settings page is open', async () => {
    const { host } = await renderApp({ GetActivation: () => ACTIVE });
    fireEvent.click(screen.getByRole('button', { name: 'Настройки' }));
    await settle();
    await advance(36_000);
    expect(host.callsOf('GetServers')).toHaveLength(3);
  });

  it('does not run without an activation', async () => {
    const { host } = await renderApp();
    await advance(60_000);
    expect(host.callsOf('GetServers')).toHaveLength(0);
  });

  it('starts after an activation from the activation screen', async () => {
    const { host } = await renderApp();
    fireEvent.change(document.getElementById('activation-url')!, { target: { value: 'link' } });
    fireEvent.click(screen.getByRole('button', { name: 'Импортировать и активировать' }));
    await settle(10);
    expect(screen.getByRole('button', { name: 'Настройки' })).toBeInTheDocument();
    const afterActivation = host.callsOf('GetServers').length;
    expect(afterActivation).toBeGreaterThanOrEqual(1);
    await advance(18_000);
    expect(host.callsOf('GetServers')).toHaveLength(afterActivation + 1);
  });
});

describe('toast timing', () => {
  it('hides the toast 3,200 ms after it was set', async () => {
    const { host } = await renderApp({ GetActivation: () => ACTIVE });
    host.emit('vpn:error', 'first');
    await advance(3_199);
    expect(screen.getByRole('status')).toHaveTextContent('first');
    await advance(1);
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });

  it('restarts the delay for a newer text, which replaces the old one', async () => {
    const { host } = await renderApp({ GetActivation: () => ACTIVE });
    host.emit('vpn:error', 'first');
    await advance(2_000);
    host.emit('vpn:snapshot', snapshot('error', { statusText: 'second' }));
    expect(screen.getAllByRole('status')).toHaveLength(1);
    expect(screen.getByRole('status')).toHaveTextContent('second');
    await advance(3_000);
    expect(screen.getByRole('status')).toHaveTextContent('second');
    await advance(200);
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });

  it('restarts the delay when the same text is set again', async () => {
    const { host } = await renderApp({ GetActivation: () => ACTIVE });
    host.emit('vpn:error', 'same');
    await advance(3_000);
    host.emit('vpn:error', 'same');
    await advance(3_000);
    expect(screen.getByRole('status')).toHaveTextContent('same');
    await advance(200);
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });
});
