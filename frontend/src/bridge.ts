// The one way the page talks to the backend.
//
// Calls: POST /bridge/call with {"method": name, "args": [...]}. The host always
// answers 200 with {"ok": true, "result": value} or {"ok": false, "error": text}.
// Events: one shared EventSource on /bridge/events; the SSE event name is the
// backend event ("vpn:snapshot", "vpn:error", "vpn:reset") and the data is the
// JSON-encoded payload.

export const CALL_PATH = '/bridge/call';
export const EVENTS_PATH = '/bridge/events';

// A closed stream (the host refused it or went away for good) is reopened after this delay.
const REOPEN_DELAY_MS = 2000;

type Handler = (payload: any) => void;

interface CallAnswer {
  ok?: unknown;
  result?: unknown;
  error?: unknown;
}

function callFailure(method: string, reason: string): Error {
  return new Error(`backend call ${method} failed: ${reason}`);
}

export async function callBackend<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  if (typeof fetch !== 'function') {
    throw new Error(`backend method ${method} is unavailable`);
  }
  let response: Response;
  try {
    response = await fetch(CALL_PATH, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ method, args }),
    });
  } catch (err) {
    const reason = err instanceof Error && err.message.trim() ? err.message : 'network error';
    throw callFailure(method, reason);
  }
  if (response.status !== 200) {
    throw callFailure(method, `HTTP ${response.status}`);
  }
  let answer: CallAnswer;
  try {
    answer = (await response.json()) as CallAnswer;
  } catch {
    throw callFailure(method, 'unreadable answer');
  }
  if (!answer || typeof answer !== 'object') {
    throw callFailure(method, 'unreadable answer');
  }
  if (answer.ok === true) {
    return (answer.result ?? null) as T;
  }
  const text = typeof answer.error === 'string' ? answer.error : '';
  // An empty text still rejects; the caller's fallback text then applies.
  throw new Error(text);
}

// ---- events ----

const handlers = new Map<string, Set<Handler>>();
let source: EventSource | null = null;
let reopenTimer: ReturnType<typeof setTimeout> | null = null;
const attached = new Map<string, (ev: Event) => void>();

function decode(data: unknown): unknown {
  if (typeof data !== 'string') return data ?? null;
  try {
    return JSON.parse(data);
  } catch {
    return data;
  }
}

function dispatcher(name: string): (ev: Event) => void {
  return (ev: Event) => {
    const payload = decode((ev as MessageEvent).data);
    for (const handler of Array.from(handlers.get(name) ?? [])) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`handler for ${name} failed`, err);
      }
    }
  };
}

function attach(name: string): void {
  if (!source || attached.has(name)) return;
  const listener = dispatcher(name);
  attached.set(name, listener);
  source.addEventListener(name, listener);
}

function closeSource(): void {
  if (reopenTimer !== null) {
    clearTimeout(reopenTimer);
    reopenTimer = null;
  }
  if (source) {
    for (const [name, listener] of attached) source.removeEventListener(name, listener);
    source.onerror = null;
    source.close();
  }
  attached.clear();
  source = null;
}

function openSource(): void {
  if (source || typeof EventSource === 'undefined') return;
  const es = new EventSource(EVENTS_PATH);
  source = es;
  es.onerror = () => {
    // The browser retries a dropped stream by itself; only a stream it gave up on
    // (readyState CLOSED) needs a new EventSource.
    if (es.readyState !== EventSource.CLOSED || source !== es) return;
    closeSource();
    if (handlers.size === 0) return;
    reopenTimer = setTimeout(() => {
      reopenTimer = null;
      openSource();
    }, REOPEN_DELAY_MS);
  };
  for (const name of handlers.keys()) attach(name);
}

/**
 * Registers a handler for a backend event. The returned action removes every
 * handler of that event name. Without an event facility nothing is registered.
 */
export function subscribe(eventName: string, handler: Handler): () => void {
  if (typeof EventSource === 'undefined') {
    return () => {};
  }
  let set = handlers.get(eventName);
  if (!set) {
    set = new Set();
    handlers.set(eventName, set);
  }
  set.add(handler);
  if (!source && reopenTimer === null) openSource();
  else attach(eventName);
  return () => {
    handlers.delete(eventName);
    const listener = attached.get(eventName);
    if (source && listener) source.removeEventListener(eventName, listener);
    attached.delete(eventName);
    if (handlers.size === 0) closeSource();
  };
}

/** Drops every handler and closes the stream (used when the page is torn down and by tests). */
export function resetBridge(): void {
  handlers.clear();
  closeSource();
}
