// An in-memory stand-in for the window host: answers /bridge/call like the
// native shell does, records every call, and pushes events through a fake
// EventSource.
import { act } from '@testing-library/react';
import { vi } from 'vitest';

export type MethodImpl = (...args: any[]) => unknown;

export interface RecordedCall {
  method: string;
  args: unknown[];
}

type Listener = (ev: MessageEvent) => void;

export class FakeEventSource {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 2;
  static instances: FakeEventSource[] = [];

  readonly url: string;
  readyState = FakeEventSource.OPEN;
  onerror: ((ev: Event) => void) | null = null;
  onopen: ((ev: Event) => void) | null = null;
  private listeners = new Map<string, Set<Listener>>();

  constructor(url: string) {
    this.url = url;
    FakeEventSource.instances.push(this);
  }

  addEventListener(name: string, listener: Listener): void {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(listener);
  }

  removeEventListener(name: string, listener: Listener): void {
    this.listeners.get(name)?.delete(listener);
  }

  close(): void {
    this.readyState = FakeEventSource.CLOSED;
  }

  listenerCount(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  /** Delivers one server-sent event with the given raw data text. */
  emitRaw(name: string, data: string): void {
    const ev = new MessageEvent(name, { data });
    for (const listener of Array.from(this.listeners.get(name) ?? [])) listener(ev);
  }

  /** The host answered: the stream is open. */
  open(): void {
    this.readyState = FakeEventSource.OPEN;
    this.onopen?.(new Event('open'));
  }

  fail(closed: boolean): void {
    if (closed) this.readyState = FakeEventSource.CLOSED;
    this.onerror?.(new Event('error'));
  }
}

export interface FakeHost {
  calls: RecordedCall[];
  methods: Record<string, MethodImpl>;
  callsOf(method: string): RecordedCall[];
  /** Emits a backend event to the page, as the host's event stream would. */
  emit(name: string, payload?: unknown): void;
  source(): FakeEventSource | undefined;
}

export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** An error as the backend reports it: the call fails with this text. */
export class BackendError extends Error {}

export const DEFAULT_METHODS: Record<string, MethodImpl> = {
  GetActivation: () => ({ active: false, deviceId: '', baseUrl: '', token: '' }),
  GetSnapshot: () => ({
    state: 'disconnected',
    statusText: 'Disconnected',
    uploadBps: 0,
    downloadBps: 0,
    totalUpload: 0,
    totalDownload: 0,
    updatedAtUnixMs: 0,
  }),
  GetStartVpnWithSystem: () => false,
  SetStartVpnWithSystem: () => null,
  GetServerSelection: () => ({ mode: 'auto', serverId: '' }),
  SetServerSelection: (mode: string, serverId: string) => ({ mode, serverId }),
  GetServers: () => [],
  Connect: () => null,
  Disconnect: () => null,
  ActivateAccess: () => ({ active: true, deviceId: 'dev-1', baseUrl: 'https://api.example', token: 't' }),
  ResetKey: () => null,
};

export function installFakeHost(overrides: Record<string, MethodImpl> = {}): FakeHost {
  const calls: RecordedCall[] = [];
  const methods: Record<string, MethodImpl> = { ...DEFAULT_METHODS, ...overrides };
  FakeEventSource.instances = [];

  const fetchStub = vi.fn(async (url: string, init?: RequestInit) => {
    if (url === '/bridge/events/ticket' && init?.method === 'POST') {
      return { status: 200, json: async () => ({ ticket: 'fake-events-ticket' }) };
    }
    if (url !== '/bridge/call' || init?.method !== 'POST') {
      return { status: 404, json: async () => ({}) };
    }
    const body = JSON.parse(String(init.body)) as { method: string; args: unknown[] };
    calls.push({ method: body.method, args: body.args });
    const impl = methods[body.method];
    let answer: unknown;
    if (!impl) {
      answer = { ok: false, error: `unknown method ${body.method}` };
    } else {
      try {
        const result = await impl(...body.args);
        answer = { ok: true, result: result === undefined ? null : result };
      } catch (err) {
        answer = { ok: false, error: err instanceof Error ? err.message : String(err) };
      }
    }
    // A minimal response: the bridge reads only the status and the JSON body.
    const text = JSON.stringify(answer);
    return { status: 200, json: async () => JSON.parse(text) };
  });
  vi.stubGlobal('fetch', fetchStub);
  vi.stubGlobal('EventSource', FakeEventSource);

  const source = () => FakeEventSource.instances.filter((s) => s.readyState !== FakeEventSource.CLOSED).at(-1);
  return {
    calls,
    methods,
    callsOf: (method) => calls.filter((c) => c.method === method),
    source,
    emit(name, payload = null) {
      const es = source();
      if (!es) throw new Error('no open event stream');
      act(() => es.emitRaw(name, JSON.stringify(payload)));
    },
  };
}

export function snapshot(state: string, extra: Record<string, unknown> = {}) {
  return {
    state,
    statusText: '',
    uploadBps: 0,
    downloadBps: 0,
    totalUpload: 0,
    totalDownload: 0,
    updatedAtUnixMs: Date.now(),
    ...extra,
  };
}

export function server(id: string, fields: Record<string, unknown> = {}) {
  return {
    id,
    name: id,
    region: '',
    host: `${id}.example.net`,
    port: 443,
    status: 'online',
    enabled: true,
    currentUsers: 0,
    capacityUsers: 0,
    load: 0,
    flag: '',
    pingMs: null,
    pingStatus: 'skipped',
    pingError: '',
    available: true,
    ...fields,
  };
}
