import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { useServers } from '../src/hooks/useServers';
import { deferred, installFakeHost, server } from './fakeHost';
import { settle } from './renderApp';

describe('useServers', () => {
  it('asks once for overlapping refreshes and drops an answer for the key a reset replaced', async () => {
    const first = deferred();
    let answer: () => unknown = () => first.promise;
    const host = installFakeHost({ GetServers: () => answer() });
    const { result } = renderHook(() => useServers(false));
    await settle();

    let firstDone!: Promise<void>;
    let again!: Promise<void>;
    act(() => {
      firstDone = result.current.refresh();
    });
    act(() => {
      again = result.current.refresh();
    });
    expect(again).toBe(firstDone);
    await settle();
    expect(host.callsOf('GetServers')).toHaveLength(1);
    expect(result.current.loading).toBe(true);

    // A reset: the running call belongs to the old key. The next refresh
    // asks anew and its answer stands, also when the old one comes later.
    host.emit('vpn:reset');
    expect(result.current.loading).toBe(false);
    answer = () => [server('new')];
    await act(() => result.current.refresh());
    expect(host.callsOf('GetServers')).toHaveLength(2);
    expect(result.current.servers.map((s) => s.id)).toEqual(['new']);
    await act(async () => {
      first.resolve([server('old')]);
      await firstDone;
    });
    expect(result.current.servers.map((s) => s.id)).toEqual(['new']);
    expect(result.current.loading).toBe(false);
    expect(result.current.error).toBe('');
  });

  it('shows a failure with its text or the fallback, and keeps the list it had', async () => {
    let fail: string | null = null;
    installFakeHost({
      GetServers: () => {
        if (fail !== null) throw new Error(fail);
        return [server('de-fra')];
      },
    });
    const { result } = renderHook(() => useServers(false));
    await act(() => result.current.refresh());
    expect(result.current.servers.map((s) => s.id)).toEqual(['de-fra']);
    for (const [thrown, shown] of [
      ['servers api: HTTP 502', 'servers api: HTTP 502'],
      ['', 'Не удалось получить список серверов'],
    ]) {
      fail = thrown;
      await act(() => result.current.refresh());
      expect(result.current.error).toBe(shown);
      expect(result.current.servers.map((s) => s.id)).toEqual(['de-fra']);
      expect(result.current.loading).toBe(false);
    }
  });
});
