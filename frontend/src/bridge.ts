// The one way the page talks to the backend.
//
// Session: the page proves itself with a session token that it keeps to
// itself (in memory and in this tab's sessionStorage, never in a cookie) and
// sends as a request header. It gets the token one of two ways: the window
// hands it over (window.__quarloSession, set before this script runs), or the
// start address carries a one-time ticket (?t=...) that the page trades at
// POST /bridge/session and then removes from its address.
// Calls: POST /bridge/call with {"method": name, "args": [...]}. The host always
// answers 200 with {"ok": true, "result": value} or {"ok": false, "error": text}.
// Events: one shared EventSource on /bridge/events?t=<ticket>, each opening with
// a fresh one-time ticket from POST /bridge/events/ticket (an EventSource cannot
// send headers). The SSE event name is the backend event ("vpn:snapshot",
// "vpn:error", "vpn:reset") and the data is the JSON-encoded payload. Events
// sent while the stream was down are lost, so every reopening is announced to
// onStreamReopened handlers, which read the state again.

export const CALL_PATH = '/bridge/call';
export const EVENTS_PATH = '/bridge/events';
export const SESSION_PATH = '/bridge/session';
export const EVENTS_TICKET_PATH = '/bridge/events/ticket';
export const TOKEN_HEADER = 'X-Quarlo-Token';
export const TICKET_HEADER = 'X-Quarlo-Ticket';
const TICKET_PARAM = 't';
const HANDED_TOKEN = '__quarloSession';
const STORED_TOKEN = 'quarlo.session';

// A closed stream (the host refused it or went away) is reopened after this delay.
const REOPEN_DELAY_MS = 2000;

type Handler = (payload: any) => void;

interface CallAnswer {
  ok?: unknown;
  result?: unknown;
  error?: unknown;
}

// ---- session ----

let session: Promise<string> | null = null;

function tabStorage(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null;
  }
}

/** The start ticket in the page's address, removed from it so a reload never presents it again. */
function takeStartTicket(): string {
  if (typeof location === 'undefined' || !location.search) return '';
  const params = new URLSearchParams(location.search);
  const ticket = params.get(TICKET_PARAM) ?? '';
  if (!ticket) return '';
  params.delete(TICKET_PARAM);
  const rest = params.toString();
  try {
    history.replaceState(history.state, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
  } catch {
    // An address we cannot rewrite keeps the used ticket; the host refuses it anyway.
  }
  return ticket;
}

async function tradeTicket(ticket: string): Promise<string> {
  try {
    const response = await fetch(SESSION_PATH, {
      method: 'POST',
      credentials: 'omit',
      cache: 'no-store',
      headers: { [TICKET_HEADER]: ticket },
    });
    if (response.status !== 200) return '';
    const body = (await response.json()) as { token?: unknown };
    return typeof body?.token === 'string' ? body.token : '';
  } catch {
    return '';
  }
}

async function obtainSession(): Promise<string> {
  const handed = (globalThis as Record<string, unknown>)[HANDED_TOKEN];
  if (typeof handed === 'string' && handed) return handed;
  const ticket = takeStartTicket();
  if (ticket) {
    const token = await tradeTicket(ticket);
    if (token) {
      tabStorage()?.setItem(STORED_TOKEN, token);
      return token;
    }
  }
  return tabStorage()?.getItem(STORED_TOKEN) ?? '';
}

function sessionToken(): Promise<string> {
  if (!session) session = obtainSession();
  return session;
}

/** The host no longer knows our token: forget it, so nothing sends it again. */
function dropSession(token: string): void {
  if (!token) return;
  session = null;
  const store = tabStorage();
  if (store?.getItem(STORED_TOKEN) === token) store.removeItem(STORED_TOKEN);
}

function authHeaders(token: string): Record<string, string> {
  return token ? { [TOKEN_HEADER]: token } : {};
}

// ---- calls ----

function callFailure(method: string, reason: string): Error {
  return new Error(`backend call ${method} failed: ${reason}`);
}

export async function callBackend<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  if (typeof fetch !== 'function') {
    throw new Error(`backend method ${method} is unavailable`);
  }
  const token = await sessionToken();
  let response: Response;
  try {
    response = await fetch(CALL_PATH, {
      method: 'POST',
      credentials: 'omit',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json', ...authHeaders(token) },
      body: JSON.stringify({ method, args }),
    });
  } catch (err) {
    const reason = err instanceof Error && err.message.trim() ? err.message : 'network error';
    throw callFailure(method, reason);
  }
  if (response.status !== 200) {
    if (response.status === 403) dropSession(token);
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
const reopenHandlers = new Set<() => void>();
let source: EventSource | null = null;
let opening = false;
let openedBefore = false;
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
    source.onopen = null;
    source.close();
  }
  attached.clear();
  source = null;
}

function scheduleReopen(): void {
  if (handlers.size === 0 || reopenTimer !== null) return;
  reopenTimer = setTimeout(() => {
    reopenTimer = null;
    void openSource();
  }, REOPEN_DELAY_MS);
}

function announceReopen(): void {
  for (const handler of Array.from(reopenHandlers)) {
    try {
      handler();
    } catch (err) {
      console.error('stream reopen handler failed', err);
    }
  }
}

async function eventsTicket(): Promise<string> {
  const token = await sessionToken();
  try {
    const response = await fetch(EVENTS_TICKET_PATH, {
      method: 'POST',
      credentials: 'omit',
      cache: 'no-store',
      headers: authHeaders(token),
    });
    if (response.status === 403) dropSession(token);
    if (response.status !== 200) return '';
    const body = (await response.json()) as { ticket?: unknown };
    return typeof body?.ticket === 'string' ? body.ticket : '';
  } catch {
    return '';
  }
}

async function openSource(): Promise<void> {
  if (source || opening || typeof EventSource === 'undefined') return;
  opening = true;
  const ticket = await eventsTicket();
  opening = false;
  // Everyone unsubscribed meanwhile, or another opening won.
  if (handlers.size === 0 || source) return;
  if (!ticket) {
    scheduleReopen();
    return;
  }
  const es = new EventSource(`${EVENTS_PATH}?${TICKET_PARAM}=${encodeURIComponent(ticket)}`);
  source = es;
  es.onopen = () => {
    if (source !== es) return;
    if (openedBefore) announceReopen();
    openedBefore = true;
  };
  es.onerror = () => {
    // The browser would retry with the same address, whose ticket is used up:
    // this stream is done, and a new one gets a new ticket.
    if (source !== es) return;
    closeSource();
    scheduleReopen();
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
  if (!source && reopenTimer === null) void openSource();
  else attach(eventName);
  return () => {
    handlers.delete(eventName);
    const listener = attached.get(eventName);
    if (source && listener) source.removeEventListener(eventName, listener);
    attached.delete(eventName);
    if (handlers.size === 0) closeSource();
  };
}

/**
 * Runs `handler` each time the event stream opens again after it was down
 * (not on its first opening): the events of the gap are lost, so the page
 * reads what it shows again. The returned action removes the handler.
 */
export function onStreamReopened(handler: () => void): () => void {
  reopenHandlers.add(handler);
  return () => {
    reopenHandlers.delete(handler);
  };
}

/** Drops every handler, closes the stream and forgets the session (page teardown and tests). */
export function resetBridge(): void {
  handlers.clear();
  reopenHandlers.clear();
  closeSource();
  opening = false;
  openedBefore = false;
  session = null;
}
