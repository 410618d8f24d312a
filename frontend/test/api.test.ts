import { describe, expect, it } from 'vitest';
import {
  decodeActivation,
  decodeErrorEvent,
  decodeNetworkGuard,
  decodeSelection,
  decodeServers,
  decodeSnapshot,
  decodeSwitch,
  events,
  INACTIVE,
} from '../src/api';
import { installFakeHost, server, snapshot } from './fakeHost';
import { settle } from './renderApp';

describe('decoders', () => {
  it('takes a snapshot record as it is and says when a recovery runs', () => {
    const full = snapshot('error', {
      statusText: 'Connection lost: [unknown] gone',
      uploadBps: 1.5,
      downloadBps: 2,
      totalUpload: 300,
      totalDownload: 400,
      updatedAtUnixMs: 1700000000456,
      recovering: true,
    });
    expect(decodeSnapshot(full)).toEqual(full);
    expect(decodeSnapshot(snapshot('connected'))?.recovering).toBe(false);
  });

  it.each([null, undefined, 'connected', 42, [], [snapshot('connected')]])(
    'drops a snapshot payload that is no record: %j',
    (payload) => {
      expect(decodeSnapshot(payload)).toBeNull();
    },
  );

  it('gives every ill-typed snapshot field its fallback', () => {
    expect(
      decodeSnapshot({
        state: 5,
        statusText: null,
        uploadBps: 'fast',
        downloadBps: {},
        totalUpload: '250',
        totalDownload: Number.NaN,
        updatedAtUnixMs: 'now',
        recovering: 'yes',
      }),
    ).toEqual({
      state: 'disconnected',
      statusText: '',
      uploadBps: 0,
      downloadBps: 0,
      // Totals may arrive as numeric text.
      totalUpload: 250,
      totalDownload: 0,
      recovering: false,
    });
    expect(decodeSnapshot({})).toEqual({
      state: 'disconnected',
      statusText: '',
      uploadBps: 0,
      downloadBps: 0,
      totalUpload: 0,
      totalDownload: 0,
      recovering: false,
    });
  });

  it('decodes the small records with clear fallbacks', () => {
    expect(decodeActivation({ active: true, deviceId: 'd', baseUrl: 'https://b', token: 't' })).toEqual({
      active: true,
      deviceId: 'd',
      baseUrl: 'https://b',
      token: 't',
    });
    // Only a true "active" activates; anything else is no activation.
    expect(decodeActivation({ active: 'true', deviceId: 7 })).toEqual({ ...INACTIVE, baseUrl: '' });
    expect(decodeActivation(null)).toEqual(INACTIVE);
    expect(decodeSelection({ mode: 'manual', serverId: 's1' })).toEqual({ mode: 'manual', serverId: 's1' });
    expect(decodeSelection({ mode: '', serverId: 3 })).toEqual({ mode: 'auto', serverId: '' });
    expect(decodeSelection('manual')).toBeNull();
    expect(decodeNetworkGuard({ holding: true, problem: 'нет' })).toEqual({ holding: true, problem: 'нет' });
    expect(decodeNetworkGuard({ holding: 1, problem: {} })).toEqual({ holding: false, problem: '' });
    expect(decodeNetworkGuard(undefined)).toEqual({ holding: false, problem: '' });
    expect([true, false, null, 'true', 1].map(decodeSwitch)).toEqual([true, false, null, null, null]);
    expect(['boom', '', null, { message: 'x' }].map(decodeErrorEvent)).toEqual([
      'boom',
      'Неожиданная ошибка',
      'Неожиданная ошибка',
      'Неожиданная ошибка',
    ]);
  });

  it('keeps the servers that are records and types their fields', () => {
    const good = server('de-fra', { pingMs: 42, pingStatus: 'ok' });
    const servers = decodeServers([good, null, 'fi-hel', 7, [], { id: 5, name: null, pingMs: 'fast', available: 'yes' }]);
    expect(servers).toHaveLength(2);
    expect(servers[0]).toEqual(good);
    expect(servers[1]).toMatchObject({ id: '', name: '', region: '', host: '', flag: '', pingMs: null, available: false });
    expect(decodeServers({ servers: [good] })).toEqual([]);
    expect(decodeServers(null)).toEqual([]);
  });
});

describe('events', () => {
  it('lets several listeners share an event and leave it one at a time', async () => {
    const host = installFakeHost();
    const seen: string[] = [];
    const offA = events.onSnapshot((s) => seen.push(`a:${s.state}`));
    const offB = events.onSnapshot((s) => seen.push(`b:${s.state}`));
    await settle();
    host.emit('vpn:snapshot', snapshot('connecting'));
    // A payload that is no record reaches nobody and breaks nothing.
    host.emit('vpn:snapshot', 'garbage');
    offA();
    host.emit('vpn:snapshot', snapshot('connected'));
    expect(seen).toEqual(['a:connecting', 'b:connecting', 'b:connected']);
    offB();
    expect(host.source()?.listenerCount('vpn:snapshot') ?? 0).toBe(0);
  });
});
