// The backend as the page uses it: one typed function per bound method, and
// the decoders that turn what the bridge delivers into the page's records.
// Every answer and event payload is decoded here, once; a malformed record
// becomes a clear fallback (the defaults below), never an exception in a
// component.
import { callBackend, onStreamReopened, subscribe } from './bridge';
import { toNumber } from './lib/format';
import type { ActivationDTO, ServerDTO, ServerSelectionDTO, SnapshotDTO } from './types';

export const INACTIVE: ActivationDTO = { active: false, deviceId: '', token: '' };

export const INITIAL_SNAPSHOT: SnapshotDTO = {
  state: 'disconnected',
  statusText: 'Не подключено',
  uploadBps: 0,
  downloadBps: 0,
  totalUpload: 0,
  totalDownload: 0,
  recovering: false,
};

export interface NetworkGuardDTO {
  holding: boolean;
  problem: string;
}

// ---- decoders ----

function isRecord(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

function text(value: unknown, fallback = ''): string {
  return typeof value === 'string' ? value : fallback;
}

/** A snapshot record; null when the payload is no record at all (the page then keeps what it shows). */
export function decodeSnapshot(value: unknown): SnapshotDTO | null {
  if (!isRecord(value)) return null;
  const snapshot: SnapshotDTO = {
    state: text(value.state, INITIAL_SNAPSHOT.state),
    // The text only feeds the toast of an "error": none is better than a made-up one.
    statusText: text(value.statusText),
    // Numbers may arrive as numeric text; anything else counts as 0.
    uploadBps: toNumber(value.uploadBps ?? 0),
    downloadBps: toNumber(value.downloadBps ?? 0),
    totalUpload: toNumber(value.totalUpload ?? 0),
    totalDownload: toNumber(value.totalDownload ?? 0),
    recovering: value.recovering === true,
  };
  if (typeof value.updatedAtUnixMs === 'number' && Number.isFinite(value.updatedAtUnixMs)) {
    snapshot.updatedAtUnixMs = value.updatedAtUnixMs;
  }
  return snapshot;
}

/** An activation record; anything but a record is no activation. */
export function decodeActivation(value: unknown): ActivationDTO {
  if (!isRecord(value)) return { ...INACTIVE };
  return {
    active: value.active === true,
    deviceId: text(value.deviceId),
    baseUrl: text(value.baseUrl),
    token: text(value.token),
  };
}

/** The service's server choice; null when the answer is no record (the page keeps its own). */
export function decodeSelection(value: unknown): ServerSelectionDTO | null {
  if (!isRecord(value)) return null;
  return { mode: text(value.mode) || 'auto', serverId: text(value.serverId) };
}

/** One server of the list; null for an entry that is no record. */
export function decodeServer(value: unknown): ServerDTO | null {
  if (!isRecord(value)) return null;
  const pingMs = value.pingMs;
  return {
    ...value,
    id: text(value.id),
    name: text(value.name),
    region: text(value.region),
    host: text(value.host),
    flag: text(value.flag),
    load: toNumber(value.load ?? 0),
    pingMs: typeof pingMs === 'number' && Number.isFinite(pingMs) ? pingMs : null,
    pingStatus: text(value.pingStatus),
    available: value.available === true,
  };
}

/** The server list; an answer that is no list is an empty one, and entries that are no records are left out. */
export function decodeServers(value: unknown): ServerDTO[] {
  if (!Array.isArray(value)) return [];
  const servers: ServerDTO[] = [];
  for (const entry of value) {
    const server = decodeServer(entry);
    if (server) servers.push(server);
  }
  return servers;
}

export function decodeNetworkGuard(value: unknown): NetworkGuardDTO {
  if (!isRecord(value)) return { holding: false, problem: '' };
  return { holding: value.holding === true, problem: text(value.problem) };
}

/** A switch's state; null when the backend did not answer with one. */
export function decodeSwitch(value: unknown): boolean | null {
  return typeof value === 'boolean' ? value : null;
}

/** The text of a "vpn:error" event. */
export function decodeErrorEvent(value: unknown): string {
  return typeof value === 'string' && value !== '' ? value : 'Неожиданная ошибка';
}

// ---- calls ----

export const api = {
  activateAccess: (link: string) => callBackend('ActivateAccess', link).then(decodeActivation),
  connect: () => callBackend('Connect').then(() => undefined),
  disconnect: () => callBackend('Disconnect').then(() => undefined),
  resetKey: () => callBackend('ResetKey').then(() => undefined),
  getActivation: () => callBackend('GetActivation').then(decodeActivation),
  getSnapshot: () => callBackend('GetSnapshot').then(decodeSnapshot),
  getNetworkGuard: () => callBackend('GetNetworkGuard').then(decodeNetworkGuard),
  getServers: () => callBackend('GetServers').then(decodeServers),
  getServerSelection: () => callBackend('GetServerSelection').then(decodeSelection),
  setServerSelection: (mode: string, serverId: string) =>
    callBackend('SetServerSelection', mode, serverId).then(() => undefined),
  // Only a true answer counts as on.
  getStartVpnWithSystem: () => callBackend('GetStartVpnWithSystem').then((v) => v === true),
  setStartVpnWithSystem: (on: boolean) => callBackend('SetStartVpnWithSystem', on).then(() => undefined),
  getLivenessChecks: () => callBackend('GetLivenessChecks').then(decodeSwitch),
  setLivenessChecks: (on: boolean) => callBackend('SetLivenessChecks', on).then(() => undefined),
  getTrafficBlocking: () => callBackend('GetTrafficBlocking').then(decodeSwitch),
  setTrafficBlocking: (on: boolean) => callBackend('SetTrafficBlocking', on).then(() => undefined),
  getAutoReconnect: () => callBackend('GetAutoReconnect').then(decodeSwitch),
  setAutoReconnect: (on: boolean) => callBackend('SetAutoReconnect', on).then(() => undefined),
};

// ---- events ----

// The bridge keeps one handler set per event name and drops all of them at
// once; several hooks listen to the same events, so they share one
// subscription per name here.
const listeners = new Map<string, { handlers: Set<(payload: unknown) => void>; off: () => void }>();

function listen(name: string, handler: (payload: unknown) => void): () => void {
  let entry = listeners.get(name);
  if (!entry) {
    const handlers = new Set<(payload: unknown) => void>();
    const off = subscribe(name, (payload) => {
      for (const h of Array.from(handlers)) {
        try {
          h(payload);
        } catch (err) {
          console.error(`handler for ${name} failed`, err);
        }
      }
    });
    entry = { handlers, off };
    listeners.set(name, entry);
  }
  const own = entry;
  own.handlers.add(handler);
  return () => {
    if (!own.handlers.delete(handler) || own.handlers.size > 0) return;
    if (listeners.get(name) === own) listeners.delete(name);
    own.off();
  };
}

export const events = {
  /** Every snapshot; payloads that are no record are dropped. */
  onSnapshot(handler: (snapshot: SnapshotDTO) => void): () => void {
    return listen('vpn:snapshot', (payload) => {
      const snapshot = decodeSnapshot(payload);
      if (snapshot) handler(snapshot);
    });
  },
  onError(handler: (text: string) => void): () => void {
    return listen('vpn:error', (payload) => handler(decodeErrorEvent(payload)));
  },
  onReset(handler: () => void): () => void {
    return listen('vpn:reset', () => handler());
  },
  /** The event stream opened again after a gap: events of the gap are lost. */
  onReopened(handler: () => void): () => void {
    return onStreamReopened(handler);
  },
};
