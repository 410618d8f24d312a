import { afterEach, describe, expect, it, vi } from 'vitest';
import { callBackend, resetBridge, subscribe } from '../src/bridge';
import { FakeEventSource } from './fakeHost';

function answer(body: unknown, status = 200) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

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
    expect(init.credentials).toBe('same-origin');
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

  it('fails at once naming the method without a host', async () => {
    vi.stubGlobal('fetch', undefined);
    await expect(callBackend('GetServers')).rejects.toThrow(/GetServers/);
  });
});

describe('subscribe', () => {
  function install() {
    FakeEventSource.instances = [];
    vi.stubGlobal('EventSource', FakeEventSource);
  }

  it('shares one stream and decodes JSON payloads', () => {
    install();
    const snaps: unknown[] = [];
    const errors: unknown[] = [];
    const resets: unknown[] = [];
    subscribe('vpn:snapshot', (p) => snaps.push(p));
    subscribe('vpn:error', (p) => errors.push(p));
    subscribe('vpn:reset', (p) => resets.push(p));
    expect(FakeEventSource.instances).toHaveLength(1);
    const es = FakeEventSource.instances[0];
    expect(es.url).toBe('/bridge/events');
    es.emitRaw('vpn:snapshot', JSON.stringify({ state: 'connected', totalUpload: 5 }));
    es.emitRaw('vpn:error', JSON.stringify('[E_TUN] boom'));
    es.emitRaw('vpn:reset', 'null');
    expect(snaps).toEqual([{ state: 'connected', totalUpload: 5 }]);
    expect(errors).toEqual(['[E_TUN] boom']);
    expect(resets).toEqual([null]);
  });

  it('calls every handler of an event and unsubscribing removes them all', () => {
    install();
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    const offA = subscribe('vpn:error', a);
    subscribe('vpn:error', b);
    subscribe('vpn:reset', other);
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

  it('closes the stream when nothing listens and opens a new one for the next subscriber', () => {
    install();
    const off = subscribe('vpn:snapshot', () => {});
    const first = FakeEventSource.instances[0];
    off();
    expect(first.readyState).toBe(FakeEventSource.CLOSED);
    subscribe('vpn:snapshot', () => {});
    expect(FakeEventSource.instances).toHaveLength(2);
  });

  it('keeps one handler failure from stopping the others', () => {
    install();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    subscribe('vpn:error', () => {
      throw new Error('bad handler');
    });
    subscribe('vpn:error', good);
    FakeEventSource.instances[0].emitRaw('vpn:error', '"z"');
    expect(good).toHaveBeenCalledWith('z');
    expect(spy).toHaveBeenCalled();
  });

  it('reopens a stream that the browser gave up on, but not one it is retrying', () => {
    vi.useFakeTimers();
    install();
    const handler = vi.fn();
    subscribe('vpn:snapshot', handler);
    const first = FakeEventSource.instances[0];
    first.fail(false); // the browser retries by itself
    vi.advanceTimersByTime(10_000);
    expect(FakeEventSource.instances).toHaveLength(1);
    first.fail(true);
    vi.advanceTimersByTime(1999);
    expect(FakeEventSource.instances).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeEventSource.instances).toHaveLength(2);
    FakeEventSource.instances[1].emitRaw('vpn:snapshot', '{"state":"connected"}');
    expect(handler).toHaveBeenCalledWith({ state: 'connected' });
  });

  it('does nothing without an event facility', () => {
    vi.stubGlobal('EventSource', undefined);
    const off = subscribe('vpn:snapshot', () => {});
    expect(typeof off).toBe('function');
    expect(() => off()).not.toThrow();
  });
});
