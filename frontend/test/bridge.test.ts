import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { callBackend, onStreamReopened, resetBridge, subscribe } from '../src/bridge';
import { FakeEventSource } from './fakeHost';

function answer(body: unknown, status = 200) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

type Init = RequestInit & { headers?: Record<string, string> };

/** Lets the bridge's pending fetches and their continuations run. */
async function flush(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

beforeEach(() => {
  sessionStorage.clear();
  history.replaceState(null, '', '/');
  delete (globalThis as Record<string, unknown>).__quarloSession;
});

afterEach(() => {
  resetBridge();
  vi.useRealTimers();
});

describe('callBackend', () => {
  it('posts the method and positional arguments and yields the result', async () => {
    const fetchStub = vi.fn(async () => answer({ ok: true, result: { mode: 'manual', serverId: 's1' } }));
    vi.stubGlobal('fetch', fetchStub);
    await expect(callBackend('SetServerSelection', 'manual', 's1')).resolves.toEqual({ mode: 'manual', serverId: 's1' });
    expect(fetchStub).toHaveBeenCalledTimes(1);
    const [url, init] = fetchStub.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/bridge/call');
    expect(init.method).toBe('POST');
    expect(init.credentials).toBe('omit');
    expect(JSON.parse(String(init.body))).toEqual({ method: 'SetServerSelection', args: ['manual', 's1'] });
  });

  it('sends an empty argument list and yields null for a missing result', async () => {
    const fetchStub = vi.fn(async () => answer({ ok: true }));
    vi.stubGlobal('fetch', fetchStub);
    await expect(callBackend('Connect')).resolves.toBeNull();
    const [, init] = fetchStub.mock.calls[0] as unknown as [string, RequestInit];
    expect(JSON.parse(String(init.body))).toEqual({ method: 'Connect', args: [] });
  });

  it('rejects with exactly the backend error text', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => answer({ ok: false, error: 'vpn is already connected' })));
    await expect(callBackend('Connect')).rejects.toThrow(new Error('vpn is already connected'));
  });

  it('rejects with an empty message when the backend gives no text', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => answer({ ok: false })));
    const err = await callBackend('ResetKey').catch((e: Error) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe('');
  });

  it.each([
    ['a non-200 status', async () => answer('oops', 502), /Disconnect.*HTTP 502/],
    ['an unreadable body', async () => answer('<html>', 200), /Disconnect.*unreadable/],
    ['a non-object body', async () => answer('42', 200), /Disconnect.*unreadable/],
    [
      'a network failure',
      async () => {
        throw new TypeError('Failed to fetch');
      },
      /Disconnect.*Failed to fetch/,
    ],
  ])('rejects naming the method on %s', async (_name, impl, pattern) => {
    vi.stubGlobal('fetch', vi.fn(impl));
    await expect(callBackend('Disconnect')).rejects.toThrow(pattern);
  });

  it('trades the start ticket once, drops it from the address and sends the token on every call', async () => {
    history.replaceState(null, '', '/?t=start-ticket&x=1#top');
    const fetchStub = vi.fn(async (url: string, _init?: Init) =>
      url === '/bridge/session' ? answer({ token: 'session-1' }) : answer({ ok: true, result: 1 }),
    );
    vi.stubGlobal('fetch', fetchStub);
    await Promise.all([callBackend('GetSnapshot'), callBackend('GetActivation')]);
    await callBackend('GetServers');
    const calls = fetchStub.mock.calls as unknown as [string, Init][];
    expect(calls.map(([url]) => url)).toEqual(['/bridge/session', '/bridge/call', '/bridge/call', '/bridge/call']);
    expect(calls[0][1].method).toBe('POST');
    expect(calls[0][1].headers).toEqual({ 'X-Quarlo-Ticket': 'start-ticket' });
    for (const [, init] of calls.slice(1)) {
      expect(init.headers?.['X-Quarlo-Token']).toBe('session-1');
      expect(init.credentials).toBe('omit');
    }
    expect(location.search).toBe('?x=1');
    expect(location.hash).toBe('#top');
    // A reload of this tab finds the token, not the used ticket.
    expect(sessionStorage.getItem('quarlo.session')).toBe('session-1');
    resetBridge();
    await callBackend('GetSnapshot');
    expect(fetchStub.mock.calls.at(-1)?.[0]).toBe('/bridge/call');
    expect((fetchStub.mock.calls.at(-1)?.[1] as Init).headers?.['X-Quarlo-Token']).toBe('session-1');
  });

  it('uses a token the window handed over, with no trade', async () => {
    (globalThis as Record<string, unknown>).__quarloSession = 'handed';
    const fetchStub = vi.fn(async (_url: string, _init?: Init) => answer({ ok: true }));
    vi.stubGlobal('fetch', fetchStub);
    await callBackend('Connect');
    expect(fetchStub).toHaveBeenCalledTimes(1);
    expect((fetchStub.mock.calls[0][1] as Init).headers?.['X-Quarlo-Token']).toBe('handed');
  });

  it('forgets a token the host refuses', async () => {
    sessionStorage.setItem('quarlo.session', 'stale');
    const fetchStub = vi.fn(async (_url: string, _init?: Init) => answer('forbidden', 403));
    vi.stubGlobal('fetch', fetchStub);
    await expect(callBackend('GetSnapshot')).rejects.toThrow(/GetSnapshot.*HTTP 403/);
    expect(sessionStorage.getItem('quarlo.session')).toBeNull();
    await expect(callBackend('GetSnapshot')).rejects.toThrow(/HTTP 403/);
    expect((fetchStub.mock.calls[1][1] as Init).headers?.['X-Quarlo-Token']).toBeUndefined();
  });

  it('fails at once naming the method without a host', async () => {
    vi.stubGlobal('fetch', undefined);
    await expect(callBackend('GetServers')).rejects.toThrow(/GetServers/);
  });
});

describe('subscribe', () => {
  let ticketRequests: Init[] = [];
  function install() {
    FakeEventSource.instances = [];
    ticketRequests = [];
    sessionStorage.setItem('quarlo.session', 'session-1');
    let n = 0;
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init?: Init) => {
        if (url !== '/bridge/events/ticket') return answer({ ok: true, result: null });
        ticketRequests.push(init ?? {});
        return answer({ ticket: `ticket-${++n}` });
      }),
    );
    vi.stubGlobal('EventSource', FakeEventSource);
  }

  it('opens one shared stream with a ticket of its own and decodes JSON payloads', async () => {
    install();
    const snaps: unknown[] = [];
    const errors: unknown[] = [];
    const resets: unknown[] = [];
    subscribe('vpn:snapshot', (p) => snaps.push(p));
    subscribe('vpn:error', (p) => errors.push(p));
    subscribe('vpn:reset', (p) => resets.push(p));
    await flush();
    expect(FakeEventSource.instances).toHaveLength(1);
    expect(ticketRequests).toHaveLength(1);
    expect(ticketRequests[0].method).toBe('POST');
    expect(ticketRequests[0].headers).toEqual({ 'X-Quarlo-Token': 'session-1' });
    const es = FakeEventSource.instances[0];
    expect(es.url).toBe('/bridge/events?t=ticket-1');
    es.emitRaw('vpn:snapshot', JSON.stringify({ state: 'connected', totalUpload: 5 }));
    es.emitRaw('vpn:error', JSON.stringify('[E_TUN] boom'));
    es.emitRaw('vpn:reset', 'null');
    expect(snaps).toEqual([{ state: 'connected', totalUpload: 5 }]);
    expect(errors).toEqual(['[E_TUN] boom']);
    expect(resets).toEqual([null]);
  });

  it('calls every handler of an event and unsubscribing removes them all', async () => {
    install();
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    const offA = subscribe('vpn:error', a);
    subscribe('vpn:error', b);
    subscribe('vpn:reset', other);
    await flush();
    const es = FakeEventSource.instances[0];
    es.emitRaw('vpn:error', '"x"');
    expect(a).toHaveBeenCalledWith('x');
    expect(b).toHaveBeenCalledWith('x');
    offA();
    es.emitRaw('vpn:error', '"y"');
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(1);
    expect(es.listenerCount('vpn:error')).toBe(0);
    es.emitRaw('vpn:reset', 'null');
    expect(other).toHaveBeenCalledTimes(1);
  });

  it('closes the stream when nothing listens and opens a new one for the next subscriber', async () => {
    install();
    const off = subscribe('vpn:snapshot', () => {});
    await flush();
    const first = FakeEventSource.instances[0];
    off();
    expect(first.readyState).toBe(FakeEventSource.CLOSED);
    subscribe('vpn:snapshot', () => {});
    await flush();
    expect(FakeEventSource.instances).toHaveLength(2);
    expect(FakeEventSource.instances[1].url).toBe('/bridge/events?t=ticket-2');
  });

  it('keeps one handler failure from stopping the others', async () => {
    install();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    subscribe('vpn:error', () => {
      throw new Error('bad handler');
    });
    subscribe('vpn:error', good);
    await flush();
    FakeEventSource.instances[0].emitRaw('vpn:error', '"z"');
    expect(good).toHaveBeenCalledWith('z');
    expect(spy).toHaveBeenCalled();
  });

  it('replaces a failed stream with one on a new ticket and announces the reopening only', async () => {
    vi.useFakeTimers();
    install();
    const handler = vi.fn();
    const reopened = vi.fn();
    onStreamReopened(reopened);
    subscribe('vpn:snapshot', handler);
    await flush();
    const first = FakeEventSource.instances[0];
    first.open();
    expect(reopened).not.toHaveBeenCalled();
    // Any failure ends the stream: the browser's own retry would present the used ticket.
    first.fail(false);
    expect(first.readyState).toBe(FakeEventSource.CLOSED);
    vi.advanceTimersByTime(1999);
    await flush();
    expect(FakeEventSource.instances).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await flush();
    expect(FakeEventSource.instances).toHaveLength(2);
    const second = FakeEventSource.instances[1];
    expect(second.url).toBe('/bridge/events?t=ticket-2');
    expect(reopened).not.toHaveBeenCalled();
    second.open();
    expect(reopened).toHaveBeenCalledTimes(1);
    second.emitRaw('vpn:snapshot', '{"state":"connected"}');
    expect(handler).toHaveBeenCalledWith({ state: 'connected' });
    // The first stream's late events reach nobody.
    first.emitRaw('vpn:snapshot', '{"state":"error"}');
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('tries again later when no ticket is given', async () => {
    vi.useFakeTimers();
    install();
    let refuse = true;
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => (refuse ? answer('busy', 503) : answer({ ticket: 'late' }))),
    );
    subscribe('vpn:snapshot', () => {});
    await flush();
    expect(FakeEventSource.instances).toHaveLength(0);
    refuse = false;
    vi.advanceTimersByTime(2000);
    await flush();
    expect(FakeEventSource.instances.map((s) => s.url)).toEqual(['/bridge/events?t=late']);
  });

  it('does nothing without an event facility', () => {
    vi.stubGlobal('EventSource', undefined);
    const off = subscribe('vpn:snapshot', () => {});
    expect(typeof off).toBe('function');
    expect(() => off()).not.toThrow();
  });
});
